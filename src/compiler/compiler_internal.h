// What the files of the compiler classes share: the layout of their
// programs and the steps of a compilation.
#pragma once

#include <cstddef>

#include "compiler/compilation.h"

// Reference numbers in CompilerEnvironment.
enum : int {
    ENVIRONMENT_REPORT_REF = 0,
    ENVIRONMENT_COMPILE_REF = 1,
    ENVIRONMENT_RESOLV_REF = 2,
    VESK_COMPILER_CLASS_REF = 3,
    ENVIRONMENT_GET_COMPILATION_HANDLER_REF = 4,
    ENVIRONMENT_GET_DEFAULT_MODULE_REF = 5,
    ENVIRONMENT_HANDLE_INHERIT_REF = 6,
};

// Reference numbers in VeskCompiler.
enum : int {
    COMPILER_REPORT_REF = 0,
    COMPILER_COMPILE_REF = 1,
    COMPILER_RESOLV_REF = 2,
    COMPILER_CREATE_REF = 3,
    COMPILER_GET_COMPILATION_HANDLER_REF = 4,
    COMPILER_GET_DEFAULT_MODULE_REF = 5,
    COMPILER_CHANGE_COMPATIBILITY_REF = 6,
    COMPILER_HANDLE_INHERIT_REF = 7,
};

// Offset of the compilation record in the storage of VeskCompiler.
extern ptrdiff_t compilation_offset;

// Drops the record's resolve cache.
void drop_resolve_cache(compilation *c);
// The compiler environment a compiler object was cloned in, or null.
object *environment_of(compilation *c);

// Registration of the VeskCompiler class (nested in the program being built)
// and of its methods.
void register_vesk_compiler_class(void);
// The report method of the environment (and of Reporter).
void f_environment_report(int args);
// Reduces the arguments of a report above five to five: the message
// formatted with the extra values (each %O, %s, %d or %c takes the next).
void reduce_report_arguments(int *args);
// Writes the text to standard error, wide characters in UTF-8.
void write_diagnostic_text(const vesk_string *text);
