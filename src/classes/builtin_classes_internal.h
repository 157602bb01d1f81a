// What the classes of the Builtin module share with their table: the rows
// that create them and the records that their methods reach.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/builtin_classes.h"

struct program;

// One class of the module. Creation runs the rows in table order: start the
// program, give it the fixed id (0: the id counter assigns one), reserve the
// storage, run define (variables, event handler, methods, nested classes),
// set the program flags and add the finished class as a constant.
struct builtin_class_row {
    int local_number; // the class's number in this module's type strings
    const char *name;
    int32_t fixed_id;
    size_t storage_size; // 0: no storage
    size_t storage_alignment;
    void (*define)(void);
    uint16_t program_flags;
    int constant_flags;
};

// Creates the class of the row as a constant of the program being built:
// the module's classes in table order, and classes nested in them from
// their define functions.
void create_builtin_class(const builtin_class_row &row);

// Every class method registers with these optimiser flags.
constexpr int BUILTIN_METHOD_OPT_FLAGS = 0x24;

// The program of local class n from the start of its building on (not
// counted), or null.
program *builtin_class_program(int local_number);
// The storage offset of local class n in its own program.
ptrdiff_t builtin_class_storage_offset(int local_number);
// The storage record of local class n in the running method's object.
void *builtin_class_this_storage(int local_number);
// Registers the rows in order: each into the global constants or as a
// public method of the program being built, a method's identifier number
// stored where the row says.
void add_builtin_module_functions(const builtin_module_function_row *rows, size_t count);

// Registers rows as methods of the class being built, the rows' flags being
// identifier flags.
void add_builtin_methods(const builtin_function_row *rows, size_t count);
