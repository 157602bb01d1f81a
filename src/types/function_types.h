// Questions about callable types: what a call returns, what the next
// argument must be, the type of argument n, and how many arguments a
// function takes and requires. Arrays of functions are called element by
// element, attributes, negations, ands and ors are looked through.
// Every type result is a new reference, or null for "none". These need the
// literal types and use the marker tables.
#pragma once

#include "base/global.h"

struct vesk_type;

// Flag of get_first_arg_type.
enum : int {
    MORE_ARGUMENTS_FOLLOW = 2, // the argument asked for is not the last one
};

extern "C" {
// The type of a call that passes no further arguments: null when the type
// still requires an argument or cannot be called. Arrays of callables give
// arrays of results; free markers in the result become zero. The flags are
// passed on to the recursive calls only.
vesk_type *get_return_type(vesk_type *t, int flags);
// The type that the next argument must have, without assign nodes and a
// top-level void; null when no argument is accepted. Without
// MORE_ARGUMENTS_FOLLOW, null also when a second argument is required.
vesk_type *get_first_arg_type(vesk_type *t, int flags);
// The type of argument n (from 0): zero for a type that is not callable.
vesk_type *get_argument_type(vesk_type *t, int n);
// The function type with its return type replaced by r (array levels
// dropped); mixed becomes function(void | mixed ... : r). Null when t is no
// function type.
vesk_type *function_type_with_return(vesk_type *t, vesk_type *r);
// n, the number of declared arguments, for a function without further
// arguments; ~n when it also takes further arguments; MAX_INT_TYPE for a type
// that is not a function.
INT_TYPE count_function_arguments(vesk_type *t);
// The number of leading arguments that do not accept void.
INT_TYPE count_required_arguments(vesk_type *t);
// An argument type without assign nodes and without a top-level void (null
// when nothing else is left). Flag bit 0 marks a nested call, in which void
// stays and a type without markers is returned as it is.
vesk_type *strip_argument_type(vesk_type *t, int flags);
}
