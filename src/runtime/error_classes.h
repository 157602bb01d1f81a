// The error classes: GenericError with its message and backtrace, and the
// classes that inherit it, each with the fields of its kind of failure.
#pragma once

struct program;

extern "C" {
extern program *generic_error_program;
extern program *index_error_program;
extern program *bad_argument_error_program;
extern program *math_error_program;
extern program *resource_error_program;
extern program *permission_error_program;
extern program *decode_error_program;
extern program *cpp_error_program;
extern program *compilation_error_program;
extern program *master_load_error_program;
extern program *module_load_error_program;

// Registers the eleven classes as class constants of the program being
// built (the module that carries them) and keeps their programs above.
void init_error_classes(void);
// Releases the kept programs.
void exit_error_classes(void);
}
