// The table of global functions: each native function registered under its
// name with its type, optimiser flags and compiler hooks.
#pragma once

#include <cstddef>

#include "program/callable.h"

// One registration: the type is a compact type string made at build time
// from the type text of the table's data file; the flags are optimiser
// flags (identifier flags for the master's prototypes).
struct builtin_function_row {
    const char *name;
    ptrdiff_t name_length;
    vesk_native_function *function;
    const char *type;
    ptrdiff_t type_length;
    unsigned flags;
    callable_optimize_function *optimize;
    callable_docode_function *docode;
};

extern "C" {
// The rows in registration order.
extern const builtin_function_row builtin_function_rows[];
extern const size_t num_builtin_function_rows;

// Registers every row in the global constants (quick_add_efun), in order.
void init_builtin_efuns(void);
}
