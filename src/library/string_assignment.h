// The unpublished class through which compiled code assigns single
// characters of a string held in a variable: an object remembers the
// lvalue pair the string was read through and the string, and its `[] and
// `[]= read and replace characters, storing the new string back through
// the lvalue.
#pragma once

#include "values/svalue.h"

struct object;
struct program;
struct vesk_string;

extern "C" {
// The class, with one reference kept from init_string_assignment_program
// until exit_string_assignment_program; null outside that time.
extern program *string_assignment_program;
void init_string_assignment_program(void);
void exit_string_assignment_program(void);
// A new object of the class holding copies of the lvalue pair and a new
// reference to the string read through it.
object *make_string_assignment(const svalue *lval, vesk_string *s);
}
