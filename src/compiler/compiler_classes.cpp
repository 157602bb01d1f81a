// The script-visible compiler classes other than VeskCompiler:
// CompilerEnvironment with its lock class, Reporter, and the one
// environment DefaultCompilerEnvironment; their start-up and shutdown.
#include <cstdio>

#include "compiler/compilation.h"
#include "compiler/compiler_internal.h"
#include "compiler/compiler_messages.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/compiler_lock.h"
#include "types/vesk_types.h"
#include "runtime/master.h"
#include "strings/format.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

program *compiler_environment_program = nullptr;
program *vesk_compiler_program = nullptr;
program *compiler_state_program = nullptr;
program *reporter_program = nullptr;
program *compiler_lock_program = nullptr;
object *default_compiler_environment = nullptr;

namespace {
// The method of the master by name, or -1 (also without a master).
int master_method_ref(object *master, const char *name) {
    return master && master->prog ? find_identifier(name, master->prog) : -1;
}

// Calls the master's method with the topmost args values; without a master
// the result is UNDEFINED.
void apply_master_by_name(const char *name, int args) {
    object *master = get_master();
    if (!master) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    int ref = master_method_ref(master, name);
    // A missing master and a missing method differ: the first answers UNDEFINED, the second raises
    // an error.
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\" in master.\n", name);
    mega_apply(APPLY_LOW, args, master, ref);
}

// Clones a VeskCompiler with this environment as its parent. The arguments go to the clone;
// compile itself is then called with none.
void f_environment_compile(int args) {
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    object *o = parent_clone_object(vesk_compiler_program, self, VESK_COMPILER_CLASS_REF, args);
    if (!o) Vesk_error("Bad return value from VeskCompiler().\n");
    svalue compiler = {T_OBJECT, 0, {.object = o}};
    // The stack holds the compiler object while compile runs, so its storage, and the compilation
    // record in it, outlasts the call.
    move_svalue_to_stack(&compiler);
    mega_apply(APPLY_LOW, 0, o, COMPILER_COMPILE_REF);
    // The result lies above the compiler object. It is lifted off, the object is popped and the
    // result goes back, so [compiler, program] becomes [program].
    svalue result = *--Vesk_sp();
    pop_stack();
    move_svalue_to_stack(&result);
}

// The resolutions in progress, per thread: a nested one of the same pair is
// a recursion.
struct resolution {
    resolution *outer;
    const void *thread;
    vesk_string *identifier;
    vesk_string *file;
};
// Head of a list with the innermost resolution first. The entries are local variables of
// f_environment_resolv, so each must be unlinked before its call ends, by return or by error.
resolution *resolutions = nullptr;

// Error handler: makes the entry outside the given one the head, which also drops entries linked
// further in.
void unlink_resolution(void *arg) { resolutions = static_cast<resolution *>(arg)->outer; }

void f_environment_resolv(int args) {
    svalue *argv = Vesk_sp() - args;
    if (args < 2) wrong_number_of_args_error("resolv", args, 2);
    vesk_string *identifier = argv[0].type == T_STRING ? argv[0].u.string : nullptr;
    vesk_string *file = argv[1].type == T_STRING ? argv[1].u.string : nullptr;
    const void *thread = Vesk_interpreter_pointer;
    for (resolution *r = resolutions; r; r = r->outer) {
        // The strings are compared by pointer, as equal shared strings are one object. Resolving
        // Foo for file a, which leads back to Foo for file a on the same thread, is reported; a
        // nested Foo for file b is not, and goes on to the master.
        if (r->thread == thread && r->identifier == identifier && r->file == file) {
            my_yyerror("Recursive module dependency in %S.", identifier);
            pop_n_elems(args);
            push_undefined();
            return;
        }
    }
    resolution entry = {resolutions, thread, identifier, file};
    resolutions = &entry;
    onerror_entry undo;
    // An error in the master leaves this function without reaching the lines below. Without the
    // handler, resolutions would go on pointing into a stack frame that no longer exists.
    set_onerror(&undo, unlink_resolution, &entry);
    apply_master_by_name("resolv", args);
    unset_onerror(&undo);
    resolutions = entry.outer;
}

void f_environment_get_compilation_handler(int args) { apply_master_by_name("get_compilation_handler", args); }
void f_environment_get_default_module(int args) { apply_master_by_name("get_default_module", args); }
void f_environment_handle_inherit(int args) { apply_master_by_name("handle_inherit", args); }

// Ties the compiler lock to the life of an object of the lock class: the init event takes it, the
// exit event gives it back. Holding the object is holding the lock.
void lock_event(int event) {
    if (event == PROG_EVENT_INIT) lock_vesk_compiler();
    if (event == PROG_EVENT_EXIT) unlock_vesk_compiler();
}

void add_method(const char *name, identifier_native_function *function, const char *type) {
    vesk_add_function2(name, function, type, 0, 36);
}

const char REPORT_TYPE[] = "function(int(0..3), string, int(0..), string, string, mixed...: void)";

// The reference number leads to an identifier whose offset picks the constant that holds the
// class. This works while the outer program is still being built, as it is taken from
// Vesk_compiler. The caller gets a reference of its own, dropped in exit_compiler_classes.
program *nested_class(int ref) {
    program *outer = Vesk_compiler->new_program;
    identifier *id = ID_FROM_INT(outer, ref);
    program *p = outer->constants[id->func.offset].sval.u.program;
    p->refs++;
    return p;
}
} // namespace

// A master with a report method gets the arguments as they came, and its result is the answer.
// Otherwise warnings and errors go to the master's compile_warning or compile_error, or to
// standard error when there is no master, and the answer is 0.
void f_environment_report(int args) {
    object *master = get_master();
    int ref = master_method_ref(master, "report");
    if (ref >= 0) {
        mega_apply(APPLY_LOW, args, master, ref);
        return;
    }
    reduce_report_arguments(&args);
    // The reduction can change both args and the top of the stack, so argv is computed after it.
    // From here the order is severity, file, line, system, message.
    svalue *argv = Vesk_sp() - args;
    INT_TYPE severity = args > 0 && argv[0].type == T_INT ? argv[0].u.integer : 0;
    // A first argument that is not an integer counts as severity 0. Calls with fewer than five
    // arguments end here, whatever their severity, because argv[4] is read below.
    if (severity <= REPORT_NOTICE || args < 5) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    if (master) {
        const char *name = severity == REPORT_WARNING ? "compile_warning" : "compile_error";
        int method = master_method_ref(master, name);
        if (method < 0) Vesk_error("Cannot call undefined function \"%s\" in master.\n", name);
        // The older methods of the master take file, line and message; severity is expressed by
        // the choice of method, and the system is left out.
        svalue call[3] = {argv[1], argv[2], argv[4]};
        for (svalue &v : call) push_svalue(&v);
        mega_apply(APPLY_LOW, 3, master, method);
        pop_stack();
    } else {
        string_builder sb;
        init_string_builder(&sb, 0);
        if (argv[1].type == T_STRING) string_builder_shared_strcat(&sb, argv[1].u.string);
        string_builder_sprintf(&sb, ":%d: ", argv[2].type == T_INT ? argv[2].u.integer : 0);
        if (severity == REPORT_WARNING) string_builder_strcat(&sb, "Warning: ");
        if (argv[4].type == T_STRING) string_builder_shared_strcat(&sb, argv[4].u.string);
        string_builder_putchar(&sb, '\n');
        vesk_string *text = finish_string_builder(&sb);
        write_diagnostic_text(text);
        free_string(text);
        fflush(stderr);
    }
    pop_n_elems(args);
    push_int(0);
}

extern "C" {

void init_compiler_classes(void) {
    // Reporter is finished first because CompilerEnvironment inherits it further down.
    debug_start_new_program(__LINE__, __FILE__);
    add_method("report", f_environment_report, REPORT_TYPE);
    push_type_mark();
    push_int_range_type(0, 3);
    vesk_string *name = make_shared_string("SeverityLevel");
    push_name_type_node(name);
    free_string(name);
    svalue level = {T_TYPE, 0, {.type = pop_unfinished_type()}};
    simple_add_constant("SeverityLevel", &level, 0);
    free_svalue(&level);
    add_integer_constant("NOTICE", REPORT_NOTICE, 0);
    add_integer_constant("WARNING", REPORT_WARNING, 0);
    add_integer_constant("ERROR", REPORT_ERROR, 0);
    add_integer_constant("FATAL", REPORT_FATAL, 0);
    reporter_program = debug_end_program();

    debug_start_new_program(__LINE__, __FILE__);
    // The order of these registrations gives the reference numbers in compiler_internal.h: report
    // is 0, compile 1, resolv 2, the VeskCompiler class 3, and the three methods after it 4 to 6.
    // A method added or moved among them would make mega_apply and parent_clone_object reach the
    // wrong one. The inherit and the lock class therefore come after them.
    add_method("report", f_environment_report, REPORT_TYPE);
    add_method("compile", f_environment_compile,
               "function(string|void, object|void, int|void, int|void, program|void, object|void: program)");
    add_method("resolv", f_environment_resolv, "function(string, string, object|void: mixed)");
    register_vesk_compiler_class();
    vesk_compiler_program = nested_class(VESK_COMPILER_CLASS_REF);
    {
        // VeskCompiler is already finished here, so nested_class, which reads the program being
        // built, cannot find its CompilerState; it is looked up by name instead.
        int ref = find_identifier("CompilerState", vesk_compiler_program);
        identifier *id = ID_FROM_INT(vesk_compiler_program, ref);
        compiler_state_program = vesk_compiler_program->constants[id->func.offset].sval.u.program;
        compiler_state_program->refs++;
    }
    add_method("get_compilation_handler", f_environment_get_compilation_handler, "function(int, int: object)");
    add_method("get_default_module", f_environment_get_default_module,
               "function(: mapping(string:mixed)|object)");
    add_method("handle_inherit", f_environment_handle_inherit,
               "function(string, string, object|void: program)");
    low_inherit(reporter_program, nullptr, -1, 0, 0, nullptr);
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    vesk_set_prog_event_callback(lock_event);
    int lock_ref = debug_end_class("lock", 4, 0);
    compiler_lock_program = nested_class(lock_ref);
    compiler_environment_program = debug_end_program();

    add_global_program("CompilerEnvironment", compiler_environment_program);
    add_global_program("Reporter", reporter_program);
    // This one object is the parent of the compilers that enter_compiler clones, so enter_compiler
    // can be used from here on.
    default_compiler_environment = debug_clone_object(compiler_environment_program, 0);
    svalue env = {T_OBJECT, 0, {.object = default_compiler_environment}};
    add_builtin_constant("DefaultCompilerEnvironment", &env);
}

void exit_compiler_classes(void) {
    add_builtin_constant("DefaultCompilerEnvironment", nullptr);
    add_builtin_constant("CompilerEnvironment", nullptr);
    add_builtin_constant("Reporter", nullptr);
    if (default_compiler_environment) do_free_object(default_compiler_environment);
    default_compiler_environment = nullptr;
    program **kept[] = {&compiler_environment_program, &vesk_compiler_program, &compiler_state_program,
                        &reporter_program, &compiler_lock_program};
    // The pointers become null once released, so a second shutdown releases nothing and
    // compilation_from_frame answers null.
    for (program **p : kept) {
        if (*p) do_free_program(*p);
        *p = nullptr;
    }
}
}
