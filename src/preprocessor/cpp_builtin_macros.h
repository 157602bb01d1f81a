// The computed macros (__LINE__, __FILE__, defined, _Pragma and the rest),
// the plain built-in macros, and the macros that the handler chain's
// evaluate_define computes.
#pragma once

#include "preprocessor/cpp_define.h"

extern "C" {
// The process-wide record of the built-in test "defined", found only in
// expression mode; made by init_cpp_builtin_macros.
extern cpp_define *cpp_defined_record;
void init_cpp_builtin_macros(void);
// Defines the computed and then the plain built-in macros of a run.
void cpp_define_builtin_macros(cpp_state *state);
// Adds a predefine computed by evaluate_define: object-like, or, when the
// name ends in "()", function-like with one parameter taking all arguments.
void cpp_add_evaluated_define(cpp_state *state, vesk_string *key);
// The computed macros whose expansions keep their newlines.
bool cpp_magic_keeps_newlines(cpp_magic_function *magic);
}
