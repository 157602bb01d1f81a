// The global constants and global native functions: one mapping from name to
// value, where the compiler and the scripts find them.
#pragma once

#include <cstddef>

#include "program/callable.h"

struct mapping;
struct program;
struct svalue;
struct vesk_string;

extern "C" {
// Makes the mapping (room for 325 entries); done once at start-up.
void init_builtin_constants(void);
// Releases the mapping at shutdown.
void exit_builtin_constants(void);
mapping *get_builtin_constants(void);

// Stores the value under the name, replacing an old value; null removes the
// name (an absent name stays absent).
void low_add_builtin_constant(vesk_string *name, const svalue *value);
void add_builtin_constant(const char *name, const svalue *value);
void add_builtin_string_constant(const char *name, const char *bytes, size_t length);
void add_global_program(const char *name, program *p);

// Register a native function under the name as a function value of a
// callable, replacing an old value: the type given as a type text
// (parse_type), or as a compact type string.
void add_efun2(const char *name, vesk_native_function *function, const char *type, unsigned flags,
               callable_optimize_function *optimize, callable_docode_function *docode);
void add_efun(const char *name, vesk_native_function *function, const char *type, unsigned flags);
void quick_add_efun(const char *name, ptrdiff_t name_length, vesk_native_function *function,
                    const char *type, ptrdiff_t type_length, unsigned flags,
                    callable_optimize_function *optimize, callable_docode_function *docode);
}
