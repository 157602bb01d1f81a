/*
 * Loads shared libraries that each register one class, and keeps a table of named pointers that
 * native modules share. f_load_module first searches dynamic_module_list; for a new name it opens
 * the library, starts a native program, links a record and runs the library's init under an error
 * guard. Ending the program then gives either the class, which the record keeps, or null, which
 * undoes the load. The pointer table works apart from this list: an import that misses asks the
 * master to resolve a module, whose init may export the name, and then looks again.
 */
#include "main/dynamic_module.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "runtime/error.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"

dynamic_module *dynamic_module_list = nullptr;
uint16_t callable_registration_flags = 0;
void (*resolv_module_in_master)(vesk_string *module_name) = nullptr;

namespace {
// Names longer than this are left out of the load error's message.
constexpr ptrdiff_t LONGEST_NAME_IN_MESSAGE = 1023;

// Name to pointer, as the pointer payload of an integer value; made on the
// first export.
mapping *exported_symbols = nullptr;

// Walks the links themselves rather than the records, so removing the head needs no special case.
// The record is only taken out of the list; the caller still has to free it and its name.
void unlink_module(dynamic_module *m) {
    for (dynamic_module **at = &dynamic_module_list; *at; at = &(*at)->next) {
        if (*at == m) {
            *at = m->next;
            return;
        }
    }
}

// The reason text of a failed load: the loader's message, or the fixed
// text when it found no file (its message then ends with the system's text
// for a missing file, also for a library the module needs).
vesk_string *load_failure_reason() {
    const char *message = dlerror();
    if (!message) message = "";
    size_t length = strlen(message);
    if (length && message[length - 1] == '\n') length--;
    const char *missing = strerror(ENOENT);
    size_t missing_length = strlen(missing);
    // For example, "x.so: cannot open shared object file: No such file or directory" ends with the
    // ENOENT text, so the fixed sentence replaces all of it.
    if (length >= missing_length && !memcmp(message + length - missing_length, missing, missing_length))
        return make_shared_string("The specified module could not be found.");
    return make_shared_binary_string(message, ptrdiff_t(length));
}

// The slot's address is the object's storage, plus the offset of the inherit that defines the
// variable, plus the variable's offset there: offsets 16 and 8 give storage + 24.
void set_string_variable(object *o, const char *name, vesk_string *value) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    if (ref < 0) Vesk_fatal("ModuleLoadError lacks the variable %s.\n", name);
    identifier *id = ID_FROM_INT(o->prog, ref);
    char *slot = o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset;
    svalue v = {T_STRING, 0, {.string = value}};
    assign_to_short_svalue(reinterpret_cast<short_svalue *>(slot), id->run_time_type, &v);
}

// Both ways of raising keep the reason's text alive until the message is formatted: the stack owns
// it in the first, the error object in the second. Each format has its own call because the
// unnamed one takes one argument less.
[[noreturn]] void raise_load_failure(vesk_string *name, svalue *args, int nargs) {
    vesk_string *reason = load_failure_reason();
    const bool named = name->len <= LONGEST_NAME_IN_MESSAGE;
    const char *format = named ? "load_module(\"%s\") failed: %s\n" : "load_module() failed: %s\n";
    if (!module_load_error_program) {
        // Before the error classes exist: the error array.
        svalue held = {T_STRING, 0, {.string = reason}};
        move_svalue_to_stack(&held); // released when the throw unwinds the stack
        if (named) generic_error("load_module", args, nargs, format, name->str, reason->str);
        generic_error("load_module", args, nargs, format, reason->str);
    }
    object *o = fast_clone_object(module_load_error_program);
    set_string_variable(o, "path", name);
    set_string_variable(o, "reason", reason);
    free_string(reason); // the object holds it
    if (named) throw_error_object(o, "load_module", args, nargs, format, name->str, reason->str);
    throw_error_object(o, "load_module", args, nargs, format, reason->str);
}

// The entry point by its name, else by the name with a leading '_'.
vesk_module_entry *find_entry(void *library, const char *underscored_name) {
    // Skipping the first character turns "_vesk_module_init" into "vesk_module_init", so one
    // literal serves both lookups.
    void *entry = dlsym(library, underscored_name + 1);
    if (!entry) entry = dlsym(library, underscored_name);
    return reinterpret_cast<vesk_module_entry *>(entry);
}

// What a throw out of a module's init leaves to undo: the compilations it
// left open and the module's own program, and the record.
struct init_guard {
    dynamic_module *module;
    compiler_state *compilation;
};

// Runs when the init throws. It ends nested compilations until the module's own is current, then
// ends that one too, so that the code around the load does not go on registering into an abandoned
// program. The record goes last, as it is needed until it is unlinked.
void abandon_module_init(void *arg) {
    init_guard *g = static_cast<init_guard *>(arg);
    while (Vesk_compiler != g->compilation) {
        if (program *nested = debug_end_program()) do_free_program(nested);
    }
    if (program *p = debug_end_program()) do_free_program(p);
    unlink_module(g->module);
    free_string(g->module->name);
    dlfree(g->module);
}

// Gives null both for an absent name and for one exported with a null pointer. is_exported tells
// the two apart, so the second case does not send a request to the master.
void *exported_symbol(vesk_string *name) {
    if (!exported_symbols) return nullptr;
    const svalue *v = low_mapping_string_lookup(exported_symbols, name);
    return v ? v->u.ptr : nullptr;
}

bool is_exported(vesk_string *name) {
    return exported_symbols && low_mapping_string_lookup(exported_symbols, name);
}
} // namespace

extern "C" {

void f_load_module(int args) {
    svalue *argv = Vesk_sp() - args;
    // The name goes to dlopen as a C string, which a NUL inside would cut short, and wide
    // characters could not be passed at all.
    if (args < 1 || argv[0].type != T_STRING || argv[0].u.string->size_shift ||
        memchr(argv[0].u.string->str, 0, size_t(argv[0].u.string->len)))
        Vesk_error("Bad argument 1 to load_module()\n");
    vesk_string *name = argv[0].u.string;
    for (dynamic_module *m = dynamic_module_list; m; m = m->next) {
        // Shared strings with equal text are one object, so comparing pointers is enough. A record
        // whose init is still running has no program yet and is passed over.
        if (m->name == name && m->module_prog) {
            program *p = m->module_prog;
            p->refs++;
            pop_n_elems(args);
            svalue v = {T_PROGRAM, 0, {.program = p}};
            move_svalue_to_stack(&v);
            return;
        }
    }

    // RTLD_NOW binds every symbol here, so an unresolved function fails the load with a reason
    // instead of failing at its first call.
    void *library = dlopen(name->str, RTLD_NOW);
    if (!library) raise_load_failure(name, argv, args);
    vesk_module_entry *init_entry = find_entry(library, "_vesk_module_init");
    vesk_module_entry *exit_entry = find_entry(library, "_vesk_module_exit");
    if (!init_entry || !exit_entry) {
        dlclose(library);
        Vesk_error(init_entry ? "vesk_module_exit missing in dynamic module \"%S\".\n"
                        : "vesk_module_init missing in dynamic module \"%S\".\n",
                   name);
    }

    debug_start_new_program(0, name->str);
    dynamic_module *m = static_cast<dynamic_module *>(debug_xalloc(sizeof(dynamic_module)));
    name->refs++;
    *m = {dynamic_module_list, library, name, nullptr, init_entry, exit_entry};
    dynamic_module_list = m;
    // Set before the init runs, so that the callables it registers already carry the bit.
    callable_registration_flags |= CALLABLE_AFTER_DYNAMIC_MODULE;
    // Vesk_compiler is read after the new program was started, so it marks the module's own level,
    // the one at which abandon_module_init stops its loop.
    init_guard guard_state = {m, Vesk_compiler};
    onerror_entry guard;
    set_onerror(&guard, abandon_module_init, &guard_state);
    init_entry();
    unset_onerror(&guard);
    program *p = debug_end_program();

    if (!p) {
        // The order matters: the exit and the destruction of waiting objects may run code from the
        // library, so both come before dlclose unmaps it.
        exit_entry();
        destruct_objects_to_destruct();
        dlclose(library);
        unlink_module(m);
        free_string(m->name); // the argument still holds the name for the message
        dlfree(m);
        Vesk_error("Failed to initialize dynamic module \"%S\".\n", name);
    }
    m->module_prog = p;
    // The record keeps the reference that debug_end_program gave; this second one belongs to the
    // value left on the stack.
    p->refs++;
    pop_n_elems(args);
    svalue v = {T_PROGRAM, 0, {.program = p}};
    move_svalue_to_stack(&v);
}

void vesk_module_export_symbol(const char *name, ptrdiff_t length, void *ptr) {
    if (!exported_symbols) exported_symbols = allocate_mapping(10);
    vesk_string *n = make_shared_binary_string(name, length);
    svalue v = {T_INT, 0, {.ptr = ptr}};
    mapping_string_insert(exported_symbols, n, &v);
    free_string(n);
}

void *vesk_module_import_symbol(const char *name, ptrdiff_t length, const char *module_name,
                                ptrdiff_t module_name_length) {
    vesk_string *n = make_shared_binary_string(name, length);
    if (!is_exported(n) && resolv_module_in_master) {
        vesk_string *module = make_shared_binary_string(module_name, module_name_length);
        resolv_module_in_master(module);
        free_string(module);
    }
    void *ptr = exported_symbol(n);
    free_string(n);
    return ptr;
}
}
