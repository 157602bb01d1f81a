// The modules carried in the executable: started at start-up from one table,
// each becoming a class of the global constant _static_modules, and shut
// down at exit in reverse order.
#pragma once

struct static_module_entry {
    const char *name;
    void (*init)(void); // run while the module's class is being built
    void (*exit)(void);
    int semidynamic;    // started on demand: skipped at start and at exit
};

// The id of the program that holds the modules' classes.
constexpr int STATIC_MODULES_PROGRAM_ID = 9;

extern "C" {
// Builtin, Gmp, _Stdio, _math, _system.
extern const static_module_entry static_module_table[];
extern const int num_static_modules;

// Builds each module's class under its own recovery point inside the
// container program, then makes a clone of the container the global constant
// _static_modules. A module whose init throws is left out and its error
// reported through call_handle_error.
void init_static_modules(void);
// Runs each module's exit, last module first, each under its own recovery
// point; an error is reported through call_handle_error.
void exit_static_modules(void);
}
