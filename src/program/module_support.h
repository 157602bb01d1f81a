// Argument checking for native functions. A native function finds its
// `args` arguments on top of the value stack; it checks and unpacks them
// with a format (get_all_args, get_args) or checks their kinds against a
// list of masks (check_all_args, check_args).
//
// A format is a sequence of '%' and a letter per argument, in order; one '.'
// may stand between two of them, and the arguments after the first '.' are
// optional. Each letter takes the address of one native variable:
//
//   letter    accepts                                   stores (variable type)
//   d i       integer                                   INT_TYPE
//   l         integer, or a big integer that fits 64    INT64
//             bits
//   +         integer of 0 or more                      INT_TYPE
//   D I       integer; float (truncated toward 0);      INT_TYPE
//             anything that the cast to int turns into
//             an integer
//   f         float                                     FLOAT_TYPE
//   F         float; integer; anything through the      FLOAT_TYPE
//             cast to float
//   c s       8-bit string without a NUL character      char * (its characters)
//   C         the same, or a false value (null)         char *
//   n S       8-bit string                              vesk_string *
//   N         the same, or a false value (null)         vesk_string *
//   t W       string of any width                       vesk_string *
//   T         the same, or a false value (null)         vesk_string *
//   a / A     array / or a false value (null)           array *
//   m / G     mapping / or a false value (null)         mapping *
//   u M / U   multiset / or a false value (null)        multiset *
//   o / O     object seen through subtype 0 / or a      object *
//             false value (null)
//   p / P     program, or a function naming a class /   program *
//             or a false value (null)
//   *         any value                                 svalue * (the stack slot)
//
// A false value is an integer 0 or a destructed object or function. Stored
// pointers are borrowed from the stack: they stay valid until the arguments
// are popped. An optional argument that is UNDEFINED leaves its variable
// untouched. Arguments beyond the format are ignored. A character of the
// format that is neither '%' and a letter nor '.' is a fatal error.
#pragma once

#include <cstdint>

#include "values/svalue.h"

// Flags of a check_all_args mask, besides bit 1 << tag for each accepted
// value kind (tags 0 to 15).
constexpr uint32_t BIT_ZERO = 1u << T_ZERO;  // accepts the integer 0
constexpr uint32_t BIT_VOID = 1u << T_VOID;  // this and the later arguments may be missing
constexpr uint32_t BIT_MANY = 1u << 17;      // this mask applies to all further arguments

extern "C" {
// Checks the args arguments on the stack against the format and stores
// them. Raises (bad_arg_error, naming the function fname and its arguments):
//   "Bad argument %d to %s(). Expected %s.\n" for a value a letter refuses;
//   "Bad argument %d to %s(). NUL in string.\n" for a NUL in a c, s or C string;
//   "Subtyped objects are not supported.\n" for an object seen through an inherit;
//   "Too few arguments to %s(). Expected %d arguments, got %d.\nThe type of
//   the next argument is expected to be %s.\n" when a required argument is missing.
// The casts of D, I and F raise their own errors (an object is asked through
// its cast method), and "Cast to int failed.\n" or "Cast to float failed.\n"
// when the cast gives no number of the kind.
void get_all_args(const char *fname, int args, const char *format, ...);
// The same parse of num_args values from s without the argument errors:
// returns how many arguments were accepted (an UNDEFINED optional one
// counts), stopping at the first one refused or missing.
int get_args(svalue *s, int num_args, const char *format, ...);

// Checks the args arguments on the stack against the masks (unsigned int,
// one per argument, ended by 0). Raises "Too many arguments.\n" and "Too few
// arguments.\n" (new_error) and "Bad argument %d to %s(), (expecting %s, got
// %s)\n" (bad_arg_error) with the accepted kinds, as in "int or float".
void check_all_args(const char *fnname, int args, ...);
// The same check without raising: 0 when the arguments fit, else the
// position (from 1) of the first argument that does not fit, has no mask
// (too many) or is missing (too few: args + 1).
int check_args(int args, ...);
}
