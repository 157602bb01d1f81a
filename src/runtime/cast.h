// The casts of the value on the stack top to int and to string, the two
// commonest targets of a cast, and the routines of "cast_to_int" and
// "cast_to_string". An object is asked through its cast method (with the
// target's name) and its answer checked; a destructed object casts to 0 or
// "0".
#pragma once

struct svalue;
struct vesk_type;

extern "C" {
// Replaces the top value by its cast to the type t, whose run-time tag
// (the tag all its values share, or mixed) is tag: numbers, strings and
// containers convert between kinds, objects answer through their cast
// method, and the elements of arrays, mappings and multisets are cast to
// the element types of t. What cannot be cast raises "Cannot cast %s to
// ...", and a conversion that does not give the kind raises "Cast failed,
// wanted %s, got %s\n".
void o_cast(vesk_type *t, int tag);
// "cast": a type value and above it the value; the value is cast to the
// type and the type value removed from beneath it.
void f_cast(void);
// "soft cast": a type value and above it the value; with run-time type
// checks on, check_soft_cast of the value; the type value is removed.
void instr_soft_cast(void);
// Nonzero when the value belongs to the type; otherwise raises
// "%s(): Soft cast failed.\n%S" (the running function's name and a
// description of the mismatch) as a bad argument error.
int check_soft_cast(svalue *value, vesk_type *t);

// int stays; a float truncates toward zero (a big integer outside 32
// bits); a string is read as a decimal integer (leading white space and a
// sign allowed, reading stops at the first non-digit, 0 when no digit
// comes; a big integer when it does not fit). Anything else raises
// "Cannot cast %s to int.\n".
void o_cast_to_int(void);
// string stays; an int or a float becomes its text; an array of ints the
// string of those character codes, as narrow as holds them. Anything else
// raises "Cannot cast %s to string.\n".
void o_cast_to_string(void);
}
