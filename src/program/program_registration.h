// Registration of native classes and the definition functions that build a
// program's identifiers: starting and ending a program, storage, native
// fields as variables, native methods, constants, nested classes and event
// handlers. Definition conflicts are compile diagnostics: every definition
// returns a reference number and the failure shows when the program ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "program/callable.h"
#include "program/program.h"
#include "program/program_inherit.h"

struct object;

typedef void native_event_handler(object *o);

// The file number of a definition made without a file: past any strings.
constexpr uint32_t NO_DEFINITION_FILE = UINT32_MAX;

extern "C" {
// The position that a definition made now records: the compilation's
// current file and line while one runs, else the compiler state's (native
// classes). The file is an index into the strings of the program being
// built, where it is added when absent; NO_DEFINITION_FILE for none.
void current_definition_position(uint32_t *file, int32_t *line);
// Starts a program in pass 1 of a new compilation nested in the current one
// (taking the compiler lock); the registering code may then give it a fixed
// id below 65536.
void debug_start_new_program(int line, const char *file);
// Finishes the current program and releases the compiler lock: the fixed and
// packed program (a new reference), or null when errors were reported for it.
// A native class has no initialiser code: a method named __INIT is not run
// at cloning (the init event is the native initialiser).
program *debug_end_program(void);
// Ends a nested program and adds it to the enclosing program as a constant.
// A class that cannot be finished is fatal.
int debug_end_class(const char *name, ptrdiff_t length, int flags);

// Reserves size bytes at the smallest offset not below storage_size that is
// congruent to modulo modulo alignment (a power of two up to 128, else
// fatal); size 0 gives the current storage_size.
ptrdiff_t low_add_storage(ptrdiff_t size, ptrdiff_t alignment, ptrdiff_t modulo);
// Reserves size bytes by the same rule in the front area, ahead of every
// inherit; when it then reaches into the program's own storage, every
// inherit and the storage size move up by the overlap rounded up to the
// largest alignment.
ptrdiff_t reserve_front_storage(ptrdiff_t alignment, ptrdiff_t size, ptrdiff_t modulo);

void vesk_set_prog_event_callback(program_event_callback *handler);
void vesk_set_prog_optimize_callback(program_optimize_callback *hook);
void empty_event_callback(int event);
// Handlers of the events in the class's event table.
void set_init_callback(native_event_handler *handler);
void set_exit_callback(native_event_handler *handler);
void set_gc_recurse_callback(native_event_handler *handler);
void set_gc_check_callback(native_event_handler *handler);

// Declares a native storage field as a variable with the given run-time type
// (VESK_T_MIXED a full value, another tag a typed short slot).
int quick_map_variable(const char *name, ptrdiff_t name_length, ptrdiff_t offset,
                       const char *type, ptrdiff_t type_length, int run_time_type, int flags);
// The same with the type as a type text.
int map_variable(const char *name, const char *type, int flags, ptrdiff_t offset, int run_time_type);
// Appends an identifier of kind variable and a reference to it; takes over
// the name's and the type's references. -1 when an area limit dropped it.
int add_identifier_and_reference(vesk_string *name, vesk_type *type, int flags, ptrdiff_t offset,
                                 int run_time_type);
// Defines a variable with storage reserved here (none for an extern one) by
// the definition rules: a redefined inherited variable becomes an alias of
// its storage. Takes over the type's reference.
int define_variable(vesk_string *name, vesk_type *type, int flags);
int simple_add_variable(const char *name, const char *type, int flags);
// Defines name as standing for reference ref of the program levels
// compilations out (0 the program being built); a null name or type takes
// the aliased identifier's. Takes over the type's reference. A reference
// that does not exist is fatal.
int define_alias(vesk_string *name, vesk_type *type, int flags, int levels, int ref);

// Adds a named constant (value null: a constant without a value); the value
// is copied.
int add_constant(vesk_string *name, const svalue *value, int flags);
int simple_add_constant(const char *name, const svalue *value, int flags);
int add_integer_constant(const char *name, INT_TYPE value, int flags);
int low_add_integer_constant(vesk_string *name, INT_TYPE value, int flags);
int quick_add_integer_constant(const char *name, ptrdiff_t length, INT_TYPE value, int flags);
int add_float_constant(const char *name, double value, int flags);
int quick_add_float_constant(const char *name, ptrdiff_t length, double value, int flags);
int add_string_constant(const char *name, const char *value, int flags);
int add_program_constant(const char *name, program *value, int flags);
int add_object_constant(const char *name, object *value, int flags);
// A native function as a constant: a callable of the type text with the
// optimiser flags.
int add_function_constant(const char *name, vesk_native_function *function, const char *type,
                          int opt_flags);

// Defines a native method with a compact type, or with a type text.
int quick_add_function(const char *name, ptrdiff_t name_length, identifier_native_function *function,
                       const char *type, ptrdiff_t type_length, int flags, int opt_flags);
int vesk_add_function2(const char *name, identifier_native_function *function, const char *type,
                       int flags, int opt_flags);
// Defines a function; kind_and_flags holds the identifier kind (native or
// compiled) and identifier flags; func points at the native address or code
// offset, or is null for a prototype. Takes over the type's reference. The
// type of an overloadable method is checked against the one it is called
// with, and a getter's or setter's against the form of its kind.
int define_function_identifier(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                               const identifier_func *func, int opt_flags);
// The variable that a getter or setter name stands for: `->x or `x (a
// character above 255 or an 8-bit letter or digit after the backquote) names
// x, a trailing '=' after at least one character of it a setter. A new
// reference, or null for another name.
vesk_string *getter_setter_variable(vesk_string *name, bool *setter);
}
