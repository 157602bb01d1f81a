// The VeskCompiler class: the compilation record's life, the two passes with
// the delay of pass 2 while a dependency is in its pass 1, placeholders and
// targets, and the methods that route to the handlers and the environment.
#include <cstring>

#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_internal.h"
#include "compiler/compiler_messages.h"
#include "program/builtin_constants.h"
#include "compiler/compiler_modules.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/options.h"
#include "threads/compiler_lock.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "runtime/master.h"
#include "strings/format.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"

// Where the compilation record starts within this class's own part of an object's storage. It is
// set once, by register_vesk_compiler_class, and must be known before a field is mapped or an
// object made.
ptrdiff_t compilation_offset = 0;

namespace {
constexpr ptrdiff_t COMPILE_C_STACK_RESERVE = 65536;

compilation *this_compilation() { return compilation_from_frame(); }

// An object without a program has no methods to look up, so references held in the record are
// tested here before anything is called in them.
bool live(const object *o) { return o && o->prog; }

// Nulls the slot as well as releasing it, so dropping the same field twice, or one that was not
// set, does nothing.
void drop_object(object **slot) {
    if (*slot) do_free_object(*slot);
    *slot = nullptr;
}

void drop_program(program **slot) {
    if (*slot) do_free_program(*slot);
    *slot = nullptr;
}

// The reference number of method n of VeskCompiler in the object.
int own_ref(compilation *c, int n) {
    // A class that inherits VeskCompiler numbers the inherited methods from an offset: with an
    // offset of 5, method 2 is reference 7. Using n directly would call some other method of the
    // derived class.
    return int(c->self->prog->inherits[c->compilation_inherit].identifier_ref_offset) + n;
}

// Calls the compiler object's own method n with the topmost args values
// under the safe call, leaving one result.
void safe_apply_own(compilation *c, int n, int args) {
    svalue method = {T_FUNCTION, uint16_t(own_ref(c, n)), {.object = c->self}};
    safe_apply_svalue(&method, args, 1);
}

// The program of null-program clones: the least a placeholder check needs
// until the program machinery supplies __null_program.
program *null_program() {
    const svalue *v = simple_mapping_string_lookup(get_builtin_constants(), "__null_program");
    return v && v->type == T_PROGRAM ? v->u.program : nullptr;
}

// Takes its own reference, so the caller may pop the value afterwards. The old module is freed
// before the new one is read, so module must not point at c->default_module itself.
void set_default_module(compilation *c, const svalue *module) {
    free_svalue(&c->default_module);
    // An integer, whatever its value, means that no module was supplied, and the builtin constants
    // take its place.
    if (module->type == T_INT) {
        c->default_module = {T_MAPPING, 0, {.mapping = get_builtin_constants()}};
        add_ref_svalue(&c->default_module);
    } else {
        c->default_module = *module;
        add_ref_svalue(module);
    }
}

void reset_lexer_state(compilation *c) {
    drop_object(&c->compat_handler);
    drop_resolve_cache(c);
    c->current_line = 1;
    free_string(c->current_file);
    c->current_file = make_shared_string("-");
    c->attributes = nullptr;
    c->pragmas = (runtime_options & RUNTIME_STRICT_TYPES) ? int32_t(PRAGMA_STRICT_TYPES) : 0;
    const char *start = c->prog->str;
    c->pos = start;
    // The length counts characters while pos and end are byte addresses, so it is scaled by the
    // character width: 10 characters with a size_shift of 1 end 20 bytes after the start.
    c->end = start + (c->prog->len << c->prog->size_shift);
    c->current_lexer = nullptr;
}

// Needs a program pass to have begun, since it writes to the Vesk_compiler of that pass. The
// default module is pushed before the compatibility version is applied, because applying it may
// replace that first entry.
void prepare_compile_pass(compilation *c) {
    Vesk_compiler->compilation = c;
    safe_apply_own(c, COMPILER_GET_DEFAULT_MODULE_REF, 0);
    set_default_module(c, Vesk_sp() - 1);
    pop_stack();
    push_compiler_module(c, &c->default_module);
    // The version is set to 8.0 before the requested one is applied: the change method returns
    // early when the version already matches, so a request for 8.0 costs nothing and any other
    // takes full effect.
    Vesk_compiler->compat_major = 8;
    Vesk_compiler->compat_minor = 0;
    // A negative major number means create was given no version.
    if (c->compat_major >= 0) {
        push_int(c->compat_major);
        push_int(c->compat_minor);
        safe_apply_own(c, COMPILER_CHANGE_COMPATIBILITY_REF, 2);
        pop_stack();
    }
}

void run_yyparse(compilation *c) {
    // Whatever the parser leaves on the value stack is popped back to this depth. With no hook
    // installed nothing is parsed and the pass stays empty.
    ptrdiff_t depth = vesk_stack_depth();
    if (run_yyparse_hook) run_yyparse_hook(c);
    pop_n_elems(vesk_stack_depth() - depth);
}

// Gives up the placeholder after a failure. An object that already has storage is destructed; one
// without storage only loses its program, so holders of it are left with an object that has none.
// The slot ends up null, which makes a second call harmless.
void dispose_of_placeholder(compilation *c) {
    object *o = c->placeholder;
    if (!o) return;
    if (o->storage) {
        my_yyerror("Placeholder already has storage!");
        destruct_object(o, DESTRUCT_EXPLICIT);
    } else if (o->prog) {
        do_free_program(o->prog);
        o->prog = nullptr;
    }
    drop_object(&c->placeholder);
}

// Pass 1: whether pass 2 must wait for another compilation.
bool compile_pass_one(compilation *c) {
    reset_lexer_state(c);
    program *null = null_program();
    bool unsuitable = false;
    // The placeholder's program is swapped for the one being built, which is only possible while
    // it is still a clone of the null program. If that program cannot be found, the placeholder is
    // refused too.
    if (c->placeholder && (!null || c->placeholder->prog != null)) {
        my_yyerror("Placeholder object is not a null_program clone!");
        unsuitable = true;
    }
    // The target is filled in place by begin_program_pass, so it must still carry the virgin flag.
    if (c->target && !(c->target->flags & PROGRAM_VIRGIN)) {
        my_yyerror("Placeholder program is not virgin!");
        unsuitable = true;
    }
    // Both checks run before leaving, so both errors can be reported. No pass has begun here, and
    // only the chain of compilations has to be put back.
    if (unsuitable) {
        current_compilation = c->previous;
        return false;
    }
    int ref;
    drop_type_ref(begin_program_pass(c->target, 1, nullptr, 0, &ref));
    program *building = Vesk_compiler->new_program;
    c->program_in_progress = building;
    prepare_compile_pass(c);
    if (c->placeholder) {
        // Tested again because prepare_compile_pass has called methods of the compiler object
        // since the first check, and those may run other code.
        if (null && c->placeholder->prog == null) {
            // The new program gains the placeholder's reference before the old one is released.
            // From here on the placeholder is already an instance of the program being parsed.
            building->refs++;
            do_free_program(c->placeholder->prog);
            c->placeholder->prog = building;
        } else {
            my_yyerror("Placeholder argument is not a null_program clone!");
            drop_object(&c->placeholder);
        }
    }
    run_yyparse(c);
    bool wait = false;
    // The parse may have set depends_on, which compile cleared beforehand. This compilation then
    // goes to the head of the awaited one's list, and the extra reference keeps the object alive
    // while the list points into its storage.
    if (compilation *awaited = c->depends_on) {
        c->next_dependant = awaited->dependants;
        awaited->dependants = c;
        c->self->refs++;
        wait = true;
    }
    current_compilation = c->previous;
    c->p = finish_program_pass(FINISH_PASS_1);
    drop_resolve_cache(c);
    // The storage size is known only once pass 1 has finished, so the placeholder gets its zeroed
    // storage here and its C initializers run. Script initializers wait until the program is
    // finished. A size of 0 needs neither step.
    if (object *o = c->placeholder) {
        if (!c->p || o->storage) {
            dispose_of_placeholder(c);
        } else if (c->p->storage_size) {
            o->storage = static_cast<char *>(debug_xcalloc(1, size_t(c->p->storage_size)));
            call_c_initializers(o);
        }
    }
    return wait;
}

// Parses the whole text again into the program from pass 1. Without such a program there is
// nothing to continue, and the compilation is only marked as done.
void compile_pass_two(compilation *c) {
    if (!c->p) {
        c->flags = (c->flags | COMPILATION_DONE) & ~COMPILATION_IN_USE;
        return;
    }
    reset_lexer_state(c);
    int ref;
    drop_type_ref(begin_program_pass(c->p, 2, nullptr, 0, &ref));
    drop_program(&c->p); // the pass holds it
    prepare_compile_pass(c);
    run_yyparse(c);
    c->p = finish_program_pass(FINISH_PROGRAM);
    drop_resolve_cache(c);
}

// A throw from an initializer is caught here, reported as a compile exception, and costs only the
// placeholder; the compiled program in c->p stays. Both ways out must leave the recovery point
// with UNSETJMP.
void run_placeholder_initializers(compilation *c) {
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        handle_compile_exception(nullptr);
        dispose_of_placeholder(c);
        return;
    }
    run_script_initializers(c->placeholder, 0);
    UNSETJMP(r);
}

// Undoes a failed target: its constants are released, the master object is told through its
// unregister method if it has one, and only then is the reference dropped, since the call still
// needs the program.
void unregister_target(compilation *c) {
    program *t = c->target;
    for (uint16_t i = 0; i < t->num_constants; i++) {
        free_svalue(&t->constants[i].sval);
        // Overwritten with zero because the program is still in use after this, and freeing it
        // later must not release the same value twice.
        t->constants[i].sval = svalue_int_zero;
    }
    if (object *master = get_master()) {
        vesk_string *name = make_shared_string("unregister");
        int ref = find_reference_by_name(master->prog, name);
        free_string(name);
        if (ref >= 0) {
            svalue prog = {T_PROGRAM, 0, {.program = t}};
            push_svalue(&prog);
            svalue method = {T_FUNCTION, uint16_t(ref), {.object = master}};
            safe_apply_svalue(&method, 1, 1);
            pop_stack();
        }
    }
    drop_program(&c->target);
}

// Common end of direct and delayed compilations. It gives back the lock level that compile took,
// so it must run exactly once for each compile that got past taking the lock without a throw.
void end_compilation(compilation *c, bool unregister) {
    unlock_vesk_compiler();
    if (!c->p) {
        dispose_of_placeholder(c);
        if (unregister && c->target) unregister_target(c);
    } else if (c->placeholder) {
        // Pass 2 may have been skipped, leaving a program from pass 1 that is not finished; its
        // script initializers cannot run, so the placeholder is given up instead.
        if (c->p->flags & PROGRAM_FINISHED)
            run_placeholder_initializers(c);
        else
            dispose_of_placeholder(c);
    }
    // From now on compile answers with the stored result instead of compiling, until create clears
    // the done flag.
    c->flags = (c->flags | COMPILATION_DONE) & ~COMPILATION_IN_USE;
}

// Pushes a frame inside the compiler object.
void enter_compiler_frame(compilation *c) {
    // The frame must point at the VeskCompiler part of the object, not at its start, or code that
    // finds the record through the frame would read other data: if that part begins at byte 32,
    // current_storage is o->storage + 32.
    object *o = c->self;
    vesk_frame *f = push_native_frame(o, o->prog);
    f->context = &o->prog->inherits[c->compilation_inherit];
    f->current_storage = o->storage + f->context->storage_offset;
}

// Resumes a compilation that returned from compile while still waiting. A status of 0 means that
// pass 2 is skipped, but the lock, the flags and the placeholder are settled all the same. Returns
// nonzero only if there is a program in the end.
int finish_delayed_compilation(void *data, int status) {
    compilation *c = static_cast<compilation *>(data);
    // Holds the object until the result has been read, as the record lives in its storage;
    // released as the last step below.
    c->self->refs++;
    enter_compiler_frame(c);
    if (status && c->p) compile_pass_two(c);
    end_compilation(c, true);
    pop_vesk_frame();
    int result = c->p ? status : 0;
    do_free_object(c->self);
    return result;
}

// What a throw through compile leaves to undo: the program passes it began,
// the chain of compilations, the compilations waiting for it, and its own
// level of the compiler lock.
struct compile_guard {
    compilation *c;
    compiler_state *state; // Vesk_compiler when compile began
    // Set once the waiting compilations have been told, so that a later throw does not tell them a
    // second time.
    bool dependants_called;
};

// Puts things back in the reverse order of compile: passes first, then the chain, the waiting
// compilations with status 0, and the lock. Only the in-use flag is cleared, not the done flag
// set, so compile may be tried again.
void unwind_compile(void *arg) {
    compile_guard *g = static_cast<compile_guard *>(arg);
    compilation *c = g->c;
    // Ends passes until the state from before compile is current again; two passes left open take
    // two rounds. Each program handed back carries a reference that nobody else will release.
    while (Vesk_compiler && Vesk_compiler != g->state) {
        if (program *p = finish_program_pass(FINISH_PASS_1)) do_free_program(p);
    }
    if (current_compilation == c) current_compilation = c->previous;
    if (!g->dependants_called) call_compile_dependants(c, 0);
    unlock_vesk_compiler();
    c->flags &= ~COMPILATION_IN_USE;
}

void push_result(compilation *c) {
    if (c->p) {
        svalue v = {T_PROGRAM, 0, {.program = c->p}};
        push_svalue(&v);
    } else {
        push_int(0);
    }
}

// Runs pass 1, lets the compilations that waited for it go on, then runs pass 2, unless this one
// has to wait itself. The order matters: two programs that refer to each other both need only the
// other's pass 1.
void f_compiler_compile(int args) {
    compilation *c = this_compilation();
    if (c->flags & COMPILATION_IN_USE) Vesk_error("VeskCompiler in use.\n");
    if (args) wrong_number_of_args_error("compile", args, 0);
    check_c_stack(COMPILE_C_STACK_RESERVE);
    // A finished record gives the same program again, or 0 if it failed, without compiling.
    if (c->flags & COMPILATION_DONE) {
        push_result(c);
        return;
    }
    // With no source text the program is begun and finished at once, into the target if there is
    // one, and the parser is not run.
    if (!c->prog) {
        int ref;
        drop_type_ref(begin_program_pass(c->target, 1, nullptr, 0, &ref));
        c->p = finish_program_pass(FINISH_PROGRAM);
        c->flags |= COMPILATION_DONE;
        push_result(c);
        return;
    }
    // Set before anything else can run, so that a call of compile or create on the same object in
    // the meantime raises an error instead of changing the record.
    c->flags |= COMPILATION_IN_USE;
    lock_vesk_compiler();
    c->lock_depth = compiler_lock_depth;
    c->previous = current_compilation;
    c->depends_on = c->dependants = c->next_dependant = nullptr;
    c->program_in_progress = nullptr;
    c->resume_callback = finish_delayed_compilation;
    c->resume_data = c;
    current_compilation = c;

    // The guard notes the compiler state before the first pass begins, as everything opened after
    // that point is what a throw has to close.
    compile_guard guard = {c, Vesk_compiler, false};
    onerror_entry undo;
    set_onerror(&undo, unwind_compile, &guard);
    bool wait = compile_pass_one(c);
    // Told right after pass 1, with 0 if it gave no program, because that is all the others wait
    // for.
    int dependants_ok = call_compile_dependants(c, c->p != nullptr);
    guard.dependants_called = true;
    // Returns the program from pass 1, not yet finished. The lock level and the in-use flag are
    // kept on purpose: finish_delayed_compilation gives them back through end_compilation.
    if (wait) {
        unset_onerror(&undo);
        push_result(c);
        return;
    }
    compile_pass_two(c);
    // The guard must go before end_compilation, which unlocks; a throw after that would otherwise
    // unlock a second time.
    unset_onerror(&undo);
    end_compilation(c, false);
    // A failure among the waiting compilations also makes this one throw, even if its own program
    // came out well. Without an error class to clone, or a clone of it, a plain error is raised.
    if (!dependants_ok || !c->p) {
        object *error = compilation_error_program ? fast_clone_object(compilation_error_program) : nullptr;
        if (!error) Vesk_error("Compilation failed.\n");
        throw_error_object(error, nullptr, nullptr, 0, "Compilation failed.\n");
    }
    push_result(c);
}

// Fills the record for the next compile and drops the previous result, so one object can be set up
// and used again. Arguments that are missing or of another type count as not given.
void f_compiler_create(int args) {
    compilation *c = this_compilation();
    if (c->flags & COMPILATION_IN_USE) Vesk_error("VeskCompiler object is in use.\n");
    svalue *argv = Vesk_sp() - args;
    // The compatibility version is a pair, so a major number without its minor is refused.
    if (args == 3)
        bad_arg_error("create", argv, args, 4, "int", nullptr, "Bad argument %d to %s(). Expected %s.\n", 4,
                      "create", "int");
    check_c_stack(COMPILE_C_STACK_RESERVE);
    auto object_arg = [&](int i) -> object * {
        return args > i && argv[i].type == T_OBJECT ? argv[i].u.object : nullptr;
    };
    // The old value is freed first, which is fine even when the same string is passed again, since
    // the argument on the stack still holds it.
    if (c->prog) free_string(c->prog);
    c->prog = args > 0 && argv[0].type == T_STRING ? add_ref(argv[0].u.string) : nullptr;
    drop_object(&c->handler);
    if ((c->handler = object_arg(1))) c->handler->refs++;
    INT_TYPE major = args > 2 && argv[2].type == T_INT ? argv[2].u.integer : -1;
    INT_TYPE minor = args > 3 && argv[3].type == T_INT ? argv[3].u.integer : -1;
    // Zero is stored as -1, just like a missing number, and so asks for no particular version.
    c->compat_major = major ? int32_t(major) : -1;
    c->compat_minor = minor ? int32_t(minor) : -1;
    drop_program(&c->target);
    if (args > 4 && argv[4].type == T_PROGRAM) (c->target = argv[4].u.program)->refs++;
    drop_object(&c->placeholder);
    if ((c->placeholder = object_arg(5))) c->placeholder->refs++;
    c->flags &= ~COMPILATION_DONE;
    drop_program(&c->p);
    pop_n_elems(args);
    push_int(0);
}

// Calls method name in the live handler, else the live compatibility
// handler; 1 when one had it (its result left on the stack).
int call_in_handlers(compilation *c, const char *name, int args) {
    // The order is the priority: the handler comes before the compatibility handler. Those without
    // a program are left out.
    object *candidates[] = {live(c->handler) ? c->handler : nullptr,
                            live(c->compat_handler) ? c->compat_handler : nullptr};
    vesk_string *n = make_shared_string(name);
    for (object *o : candidates) {
        if (!o) continue;
        int ref = find_reference_by_name(o->prog, n);
        if (ref < 0) continue;
        // The name is freed before the call, because the reference number is all that is needed
        // and a throw through mega_apply would leak it.
        free_string(n);
        mega_apply(APPLY_LOW, args, o, ref);
        return 1;
    }
    free_string(n);
    // The arguments are still on the stack here, ready for the caller's fallback.
    return 0;
}

// The handler's method, else the compatibility handler's, else the
// environment's method env_ref.
void route(const char *name, int env_ref, int args) {
    compilation *c = this_compilation();
    if (call_in_handlers(c, name, args)) return;
    object *env = environment_of(c);
    // With no live environment the arguments are still taken off and one value is left, as a
    // method call must do.
    if (!env) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    mega_apply(APPLY_LOW, args, env, env_ref);
}

bool has_method(object *o, const char *name) {
    if (!live(o)) return false;
    return find_identifier(name, o->prog) >= 0;
}

// Tries each handler in turn: its report method first, then the older compile_error or
// compile_warning. If neither handler has a fitting method, the environment's report is called, or
// its native function directly when there is no live environment object.
void f_compiler_report(int args) {
    compilation *c = this_compilation();
    object *candidates[] = {c->handler, c->compat_handler};
    for (object *o : candidates) {
        if (!live(o)) continue;
        if (has_method(o, "report")) {
            int ref = find_identifier("report", o->prog);
            mega_apply(APPLY_LOW, args, o, ref);
            return;
        }
        INT_TYPE severity = Vesk_sp()[-args].type == T_INT ? Vesk_sp()[-args].u.integer : 0;
        const char *method = severity >= REPORT_ERROR ? "compile_error" : "compile_warning";
        if (!has_method(o, method)) continue;
        // The older methods know only errors and warnings, so a notice ends here silently.
        if (severity <= REPORT_NOTICE) {
            pop_n_elems(args);
            push_int(0);
            return;
        }
        reduce_report_arguments(&args);
        // file, line and message
        svalue *argv = Vesk_sp() - 5;
        // Turns the five values into the three the older methods take by moving them within the
        // stack: (2, "a", 7, "s", "m") becomes ("a", 7, "m"). Moved values keep their references,
        // so only the two left out are freed, and the stack top is lowered without freeing the
        // slots above.
        free_svalue(&argv[0]);
        free_svalue(&argv[3]);
        argv[0] = argv[1];
        argv[1] = argv[2];
        argv[2] = argv[4];
        Vesk_sp() -= 2;
        mega_apply(APPLY_LOW, 3, o, find_identifier(method, o->prog));
        return;
    }
    object *env = environment_of(c);
    if (!env) {
        f_environment_report(args);
        return;
    }
    mega_apply(APPLY_LOW, args, env, ENVIRONMENT_REPORT_REF);
}

void f_compiler_resolv(int args) { route("resolv", ENVIRONMENT_RESOLV_REF, args); }
void f_compiler_get_compilation_handler(int args) {
    route("get_compilation_handler", ENVIRONMENT_GET_COMPILATION_HANDLER_REF, args);
}
void f_compiler_get_default_module(int args) {
    route("get_default_module", ENVIRONMENT_GET_DEFAULT_MODULE_REF, args);
}

// Keeps only the first argument and adds the current file and, if live, the handler.
// handle_inherit("x") thus reaches the handlers or the environment with two or three arguments.
void f_compiler_handle_inherit(int args) {
    compilation *c = this_compilation();
    if (args < 1) wrong_number_of_args_error("handle_inherit", args, 1);
    pop_n_elems(args - 1);
    push_string(add_ref(c->current_file));
    int n = 2;
    if (live(c->handler)) {
        svalue h = {T_OBJECT, 0, {.object = c->handler}};
        push_svalue(&h);
        n = 3;
    }
    route("handle_inherit", ENVIRONMENT_HANDLE_INHERIT_REF, n);
}

// Switches the version of the running pass and the handler that goes with it. The default module
// is looked up again only when the compatibility handler has changed, since the lookup goes
// through that handler; the other paths return early.
void f_compiler_change_compiler_compatibility(int args) {
    compilation *c = this_compilation();
    if (args != 2) wrong_number_of_args_error("change_compiler_compatibility", args, 2);
    svalue *argv = Vesk_sp() - 2;
    INT_TYPE major = argv[0].type == T_INT ? argv[0].u.integer : -1;
    INT_TYPE minor = argv[1].type == T_INT ? argv[1].u.integer : -1;
    // Two values of -1, or two that are not integers, ask for the current version, 8.0.
    if (major == -1 && minor == -1) major = 8, minor = 0;
    compiler_state *state = Vesk_compiler;
    // Nothing to switch when no pass is running or the version is already in force.
    if (!state || (state->compat_major == major && state->compat_minor == minor)) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    state->compat_major = int32_t(major);
    state->compat_minor = int32_t(minor);
    if (major != 8 || minor != 0) {
        // Uses up both arguments and leaves the handler for that version, or another value if
        // there is none, on top of the stack.
        safe_apply_own(c, COMPILER_GET_COMPILATION_HANDLER_REF, 2);
        svalue *h = Vesk_sp() - 1;
        if (h->type == T_OBJECT && live(h->u.object)) {
            if (h->subtype) Vesk_error("Subtyped compat handlers are not supported yet.\n");
            if (h->u.object == c->compat_handler) {
                pop_stack();
                push_int(0);
                return;
            }
            // The old handler can be dropped first because the stack still holds the new one.
            drop_object(&c->compat_handler);
            (c->compat_handler = h->u.object)->refs++;
            pop_stack();
        } else {
            pop_stack();
            if (!c->compat_handler) {
                push_int(0);
                return;
            }
            drop_object(&c->compat_handler);
        }
    } else {
        pop_n_elems(args);
        if (!c->compat_handler) {
            push_int(0);
            return;
        }
        drop_object(&c->compat_handler);
    }
    safe_apply_own(c, COMPILER_GET_DEFAULT_MODULE_REF, 0);
    set_default_module(c, Vesk_sp() - 1);
    pop_stack();
    // The default module sits in the first slot, so it is replaced there and the modules after it
    // keep their places. The slot takes a reference of its own, separate from that of
    // c->default_module.
    if (c->num_used_modules) {
        free_svalue(&c->used_modules[0]);
        c->used_modules[0] = c->default_module;
        add_ref_svalue(&c->default_module);
    } else {
        push_compiler_module(c, &c->default_module);
    }
    push_int(0);
}

// The deprecation warnings of the type attribute methods: whether to warn.
bool deprecation_applies(compilation *c, const svalue *attribute) {
    // Warns in pass 2 only, or a program parsed twice would give each warning twice.
    if (!Vesk_compiler || Vesk_compiler->compiler_pass != 2) return false;
    if (c->pragmas & PRAGMA_NO_DEPRECATION_WARNINGS) return false;
    // Width and length are compared before the bytes, so memcmp reads exactly the 10 characters of
    // a narrow string.
    return attribute->type == T_STRING && attribute->u.string->size_shift == 0 &&
           attribute->u.string->len == 10 && !memcmp(attribute->u.string->str, "deprecated", 10);
}

void warn_deprecated_value(const svalue *type) {
    push_svalue(type);
    yyreport(REPORT_WARNING, type_check_system_string, 1, "Using deprecated %O value.");
}

// The attribute does not make the type check fail: the answer is 1 whatever it is, and
// "deprecated" only adds a warning. The warning comes before the pop, as argv points into the
// stack.
void f_compiler_pop_type_attribute(int args) {
    compilation *c = this_compilation();
    svalue *argv = Vesk_sp() - args;
    if (args >= 2 && deprecation_applies(c, &argv[0])) warn_deprecated_value(&argv[1]);
    pop_n_elems(args);
    push_int(1);
}

void f_compiler_push_type_attribute(int args) {
    compilation *c = this_compilation();
    svalue *argv = Vesk_sp() - args;
    // A value whose type is that of zero gives no warning, so a plain 0 may be used with a
    // deprecated type.
    if (args >= 3 && deprecation_applies(c, &argv[0]) &&
        !(argv[1].type == T_TYPE && argv[1].u.type == zero_type_string))
        warn_deprecated_value(&argv[2]);
    pop_n_elems(args);
    push_int(1);
}

void f_compiler_apply_type_attribute(int args) {
    compilation *c = this_compilation();
    svalue *argv = Vesk_sp() - args;
    // A third argument that is missing or undefined means that the call as such is being checked,
    // not one of its arguments; only then is the called value itself reported.
    bool no_b = args < 3 || (argv[2].type == T_INT && argv[2].subtype == 1);
    if (args >= 1 && deprecation_applies(c, &argv[0]) && no_b)
        yyreport(REPORT_WARNING, type_check_system_string, 0, "Calling a deprecated value.");
    pop_n_elems(args);
    push_int(1);
}

// The global function that refines a call's type from a constant format
// passed to a parameter with this attribute, or null.
const char *format_checker_for(const vesk_string *attribute) {
    if (c_compare_string(attribute, "sprintf_format", 14) || c_compare_string(attribute, "strict_sprintf_format", 21))
        return "__handle_sprintf_format";
    if (c_compare_string(attribute, "sscanf_format", 13) || c_compare_string(attribute, "sscanf_76_format", 16))
        return "__handle_sscanf_format";
    return nullptr;
}

void f_compiler_apply_attribute_constant(int args) {
    svalue *argv = Vesk_sp() - args;
    const char *checker = nullptr;
    // A constant of 0 is not a format, so no checker is chosen for it.
    if (args >= 2 && argv[0].type == T_STRING && !(argv[1].type == T_INT && argv[1].u.integer == 0))
        checker = format_checker_for(argv[0].u.string);
    svalue *function = checker ? simple_mapping_string_lookup(get_builtin_constants(), checker) : nullptr;
    // Covers an unknown attribute as well as a checker missing from the builtin constants: the
    // result is undefined, which gives no refined type.
    if (!function) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    // The arguments are still in place and go to the checker unchanged.
    apply_svalue(function, args);
}

void f_compiler_sprintf(int args) {
    compilation *c = this_compilation();
    pop_n_elems(args);
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_strcat(&sb, "VeskCompiler(");
    string_builder_strcat(&sb, c->prog ? "\"\", " : "UNDEFINED, ");
    if (c->handler) {
        svalue h = {T_OBJECT, 0, {.object = c->handler}};
        string_builder_sprintf(&sb, "%O, ", &h);
    } else {
        string_builder_strcat(&sb, "UNDEFINED, ");
    }
    string_builder_sprintf(&sb, "%d, %d, %s, %s)", c->compat_major, c->compat_minor,
                           c->target ? "target" : "UNDEFINED", c->placeholder ? "placeholder" : "UNDEFINED");
    push_string(finish_string_builder(&sb));
}

// Sets up the record when an object is made and releases what the mapped variables do not cover
// when it goes. It finds the record through the frame, as the class may be only one part of the
// object.
void compiler_event(int event) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    compilation *c = reinterpret_cast<compilation *>(f->current_storage + compilation_offset);
    if (event == PROG_EVENT_INIT) {
        // Zeroed first because the drop helpers and the null tests elsewhere take a null field to
        // mean that nothing is held.
        memset(c, 0, sizeof *c);
        // Not a counted reference: the record is part of this object, and counting it would keep
        // the object alive for good.
        c->self = f->current_object;
        // The index of this class among the object's inherits, kept so that own_ref and
        // enter_compiler_frame can find its methods and storage in a derived class.
        c->compilation_inherit = int32_t(f->context - f->current_object->prog->inherits);
        c->default_module = {T_MAPPING, 0, {.mapping = get_builtin_constants()}};
        add_ref_svalue(&c->default_module);
        c->compat_major = c->compat_minor = -1;
        c->current_line = 1;
        c->current_file = make_shared_string("-");
        c->class_depth = -1;
    } else if (event == PROG_EVENT_EXIT) {
        // The mapped fields are released with the object's variables.
        for (int32_t i = 0; i < c->num_used_modules; i++) free_svalue(&c->used_modules[i]);
        debug_xfree(c->used_modules);
        c->used_modules = nullptr;
        c->num_used_modules = c->used_modules_capacity = 0;
        c->attributes = nullptr;
        drop_resolve_cache(c);
        // A compilation that goes away while waiting is taken out of the awaited one's list, which
        // would otherwise point into freed storage. Walking the links themselves treats the first
        // entry like any other.
        if (compilation *awaited = c->depends_on) {
            for (compilation **at = &awaited->dependants; *at; at = &(*at)->next_dependant)
                if (*at == c) {
                    *at = c->next_dependant;
                    break;
                }
        }
    }
}

void compiler_state_event(int) {}

// Makes a field of the record a variable of the class, sharing the same memory. The run-time type
// must therefore match the field's C type, and the field must not be freed again in the exit
// event.
void map_field(const char *name, ptrdiff_t offset, const char *type, int run_time_type, int flags) {
    map_variable(name, type, flags, compilation_offset + offset, run_time_type);
}

void add_method(const char *name, identifier_native_function *function, const char *type, int flags = 0) {
    vesk_add_function2(name, function, type, flags, 36);
}
} // namespace

void drop_resolve_cache(compilation *c) {
    if (c->resolve_cache) free_mapping(c->resolve_cache);
    c->resolve_cache = nullptr;
}

// The environment is the parent object, found through the parent info in the compiler object's
// storage. Null when the program keeps no parent or the parent has lost its program, so callers
// need a fallback.
object *environment_of(compilation *c) {
    program *p = c->self->prog;
    if (!p || !(p->flags & PROGRAM_USES_PARENT) || p->parent_info_offset < 0) return nullptr;
    object *parent = reinterpret_cast<parent_info *>(c->self->storage + p->parent_info_offset)->parent;
    return live(parent) ? parent : nullptr;
}

// Formats a message with more than five arguments down to five.
void reduce_report_arguments(int *args) {
    if (*args <= 5) return;
    svalue *message = Vesk_sp() - *args + 4;
    // A message that is not a string is left alone, and *args then stays above five.
    if (message->type != T_STRING) return;
    // Each %O, %s, %d or %c takes the next extra value.
    string_builder out;
    init_string_builder(&out, 0);
    const vesk_string *fmt = message->u.string;
    const svalue *next = message + 1;
    // Builds the text by hand: "%s: %d" with "x" and 3 gives "x: 3". Once the extra values run
    // out, a remaining directive is copied as it stands.
    for (ptrdiff_t i = 0; i < fmt->len; i++) {
        INT_TYPE ch = index_shared_string(fmt, i);
        // Zero at the end of the format, so a single % in last place is copied like any other
        // character.
        INT_TYPE d = i + 1 < fmt->len ? index_shared_string(fmt, i + 1) : 0;
        if (ch == '%' && d == '%') {
            string_builder_putchar(&out, '%');
            i++;
        } else if (ch == '%' && next < Vesk_sp() && d) {
            // A directive that does not fit its value, or is not known, still consumes that value
            // and prints it in the general %O form.
            if (next->type == T_STRING && d == 's')
                string_builder_shared_strcat(&out, next->u.string);
            else if (next->type == T_INT && (d == 'd' || d == 'c'))
                d == 'd' ? string_builder_sprintf(&out, "%d", next->u.integer)
                         : string_builder_putchar(&out, next->u.integer);
            else
                string_builder_sprintf(&out, "%O", next);
            next++;
            i++;
        } else {
            string_builder_putchar(&out, ch);
        }
    }
    vesk_string *text = finish_string_builder(&out);
    // The extra values may go only now, since the loop was reading them from the stack.
    pop_n_elems(*args - 5);
    free_svalue(Vesk_sp() - 1);
    Vesk_sp()[-1] = {T_STRING, 0, {.string = text}};
    *args = 5;
}

// The order of steps counts: the storage is added before compilation_offset is used, and
// CompilerState is opened and closed before the fields are mapped, so that they and the event
// callback belong to VeskCompiler.
void register_vesk_compiler_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    // environment_of finds a parent only in programs that carry this flag.
    Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
    compilation_offset = low_add_storage(sizeof(compilation), alignof(compilation), 0);
    const char *report_type = "function(int(0..3), string, int(0..), string, string, mixed...: void)";
    // own_ref counts methods from the start of the class, so these calls must keep the order that
    // the COMPILER_ reference constants expect; a method put in between would shift the later
    // ones.
    add_method("report", f_compiler_report, report_type);
    add_method("compile", f_compiler_compile, "function(: program)");
    add_method("resolv", f_compiler_resolv, "function(string, string, object|void: mixed)");
    add_method("create", f_compiler_create,
               "function(string|void, object|void, int|void, int|void, program|void, object|void: void)",
               ID_PROTECTED);
    add_method("get_compilation_handler", f_compiler_get_compilation_handler, "function(int, int: object)");
    add_method("get_default_module", f_compiler_get_default_module,
               "function(: mapping(string:mixed)|object)");
    add_method("change_compiler_compatibility", f_compiler_change_compiler_compatibility,
               "function(int, int: void)");
    add_method("handle_inherit", f_compiler_handle_inherit, "function(string: program)");
    add_method("pop_type_attribute", f_compiler_pop_type_attribute,
               "function(string, type, type: int(0..1))");
    add_method("push_type_attribute", f_compiler_push_type_attribute,
               "function(string, type, type: int(0..1))");
    add_method("apply_type_attribute", f_compiler_apply_type_attribute,
               "function(string, type, type|void: int(0..1))");
    add_method("apply_attribute_constant", f_compiler_apply_attribute_constant,
               "function(string, mixed, type, type: type)");
    add_method("_sprintf", f_compiler_sprintf, "function(int, mapping(string:mixed)|void: string)",
               ID_PROTECTED);

    debug_start_new_program(__LINE__, __FILE__);
    low_add_storage(sizeof(compiler_state), alignof(compiler_state), 0);
    vesk_set_prog_event_callback(compiler_state_event);
    debug_end_class("CompilerState", 13, 0);

    constexpr int USED = ID_USED, USED_HIDDEN = ID_USED | ID_HIDDEN;
    map_field("prog", offsetof(compilation, prog), "string", T_STRING, USED_HIDDEN);
    map_field("handler", offsetof(compilation, handler), "object", T_OBJECT, USED);
    map_field("compat_handler", offsetof(compilation, compat_handler), "object", T_OBJECT, USED);
    map_field("target", offsetof(compilation, target), "program", T_PROGRAM, USED_HIDDEN);
    map_field("placeholder", offsetof(compilation, placeholder), "object", T_OBJECT, USED_HIDDEN);
    map_field("p", offsetof(compilation, p), "program", T_PROGRAM, USED_HIDDEN);
    map_field("current_file", offsetof(compilation, current_file), "string", T_STRING, USED_HIDDEN);
    map_field("default_module", offsetof(compilation, default_module), "mixed", VESK_T_MIXED, USED);
    vesk_set_prog_event_callback(compiler_event);
    debug_end_class("VeskCompiler", 12, 0);
}
