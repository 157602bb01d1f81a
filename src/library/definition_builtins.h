// What a program inherits (inherit_list) and where things are defined, as
// "file:line" (the file alone for line 0, 0 when there is no file):
// program_identifier_defined and function_defined; functions of the
// Builtin module.
#pragma once

extern "C" {
// inherit_list(object|program): the programs a program (an object's
// program) inherits directly, in order; for one that uses its parent the
// function value naming the class in the parent where it can be found.
void f_inherit_list(int args);
// program_identifier_defined(program, name): where the identifier's code,
// or the program a constant holds, is defined; where the program is
// defined for other identifiers and for a name it does not have.
void f_program_identifier_defined(int args);
// function_defined(function): the same for the function's identifier; 0
// for a native function or one of a destructed object. A closure of a
// nested function answers for the nested function.
void f_function_defined(int args);
}
