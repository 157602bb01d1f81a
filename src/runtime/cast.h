// The casts of the value on the stack top to int and to string, the two
// commonest targets of a cast, and the routines of "cast_to_int" and
// "cast_to_string". An object is asked through its cast method (with the
// target's name) and its answer checked; a destructed object casts to 0 or
// "0".
#pragma once

extern "C" {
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
