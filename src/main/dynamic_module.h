// Dynamic modules: shared libraries, written against the executable's
// exported interface, that the script function load_module loads and lets
// register one class; and the table through which native modules exchange
// pointers by name.
//
// A module library exports two functions without arguments:
// "vesk_module_init" (or "_vesk_module_init"), called while a new native
// program is being built, registers the module's class into it (storage,
// variables, methods, constants, nested classes, as any native class);
// "vesk_module_exit" (or "_vesk_module_exit") undoes what init did outside
// that program. A loaded library stays loaded for the life of the process,
// and its exit is called only when its init produced no program.
#pragma once

#include <cstddef>
#include <cstdint>

struct program;
struct vesk_string;

typedef void vesk_module_entry(void);

// A loaded module, in the list of all of them, newest first.
struct dynamic_module {
    dynamic_module *next;
    void *module;          // the library's handle
    vesk_string *name;     // counted: the name it was loaded by
    program *module_prog;  // counted; null until the module's class is finished
    vesk_module_entry *init;
    vesk_module_entry *exit;
};

// The bit of callable_registration_flags set once a dynamic module's init
// has been called.
constexpr uint16_t CALLABLE_AFTER_DYNAMIC_MODULE = 1;

extern "C" {
extern dynamic_module *dynamic_module_list;

// Flags that each callable registered from now on copies into its
// internal_flags; bits are set, never cleared.
extern uint16_t callable_registration_flags;

// Calls the master's resolv with a module's name through the safe apply (an
// error is reported and ignored) and drops its result; set by the master's
// interface, null while there is no master.
extern void (*resolv_module_in_master)(vesk_string *module_name);

// The script function load_module(string name): the program of the module
// the library of that name holds; a second load of the same name returns
// the same program without calling the library again. Raises:
//   "Bad argument 1 to load_module()\n" for anything but an 8-bit string
//   without NUL characters;
//   a ModuleLoadError, with path the name and reason the loader's message
//   ("The specified module could not be found." when the loader found no
//   file), as "load_module(\"%s\") failed: %s\n" (or "load_module() failed:
//   %s\n" for a name longer than 1023 characters) when the library cannot
//   be loaded;
//   "vesk_module_init missing in dynamic module \"%S\".\n" (or the
//   vesk_module_exit form) for a library without an entry point, which is
//   unloaded again;
//   "Failed to initialize dynamic module \"%S\".\n" when its init ends with
//   errors reported for the program, after calling its exit and unloading it.
// An error thrown by the init passes on; the program being built is
// released, the module is not recorded and the library stays loaded.
void f_load_module(int args);

// Stores the pointer under the name (length bytes), replacing an earlier one.
void vesk_module_export_symbol(const char *name, ptrdiff_t length, void *ptr);
// The pointer stored under the name, or null. When the name is absent the
// master is asked to resolve the module of that name (which may export it)
// and the name is looked up again.
void *vesk_module_import_symbol(const char *name, ptrdiff_t length, const char *module_name,
                                ptrdiff_t module_name_length);
}
