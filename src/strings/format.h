// The internal formatter behind error messages and other texts: printf-like
// directives appended to a string builder.
#pragma once

#include <cstdarg>

#include "strings/string_builder.h"

extern "C" {
// Appends fmt with its directives replaced. Flags '+', '-' and '0', a width
// and a '.' precision work as in printf. Integers: 'd' signed, 'u', 'o',
// 'x', 'X' and 'b' (binary) unsigned; 'h' reads the argument as 16 bits,
// 'l', 'w', 't' and 'z' as 64 bits, and without them it is an int. 'c' is a
// character of any width, 's' a zero-terminated text (8-bit; 16-bit with
// 'l', 32-bit with 'll'), 'S' a shared string, 'O' the description of an
// svalue pointer, 'T' that of a type; 'e', 'E', 'f', 'g', 'G' and 'a' take
// a double ("nan", "inf" and "-inf" for the special values); "%%" is '%'.
// Any other directive is fatal.
void string_builder_vsprintf(string_builder *sb, const char *fmt, va_list args);
void string_builder_sprintf(string_builder *sb, const char *fmt, ...);
}
