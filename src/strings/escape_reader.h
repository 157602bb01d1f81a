// The reader of backslash escapes, shared by string literals, character
// constants and the string constants of type texts. It recognises one escape
// and reports a status; each caller decides what a status means for it.
#pragma once

#include <cstddef>

#include "strings/stralloc.h"

// Statuses of the escape reader.
enum escape_status : int {
    ESCAPE_OK = 0,              // value and length written
    ESCAPE_CARRIAGE_RETURN = 1, // a carriage return follows the backslash
    ESCAPE_NEWLINE = 2,         // a newline follows the backslash
    ESCAPE_END_OF_TEXT = 3,     // the terminating 0 follows the backslash
    ESCAPE_OCTAL_TOO_LARGE = 4, // length written: up to where the digits end
    ESCAPE_HEX_TOO_LARGE = 5,
    ESCAPE_DECIMAL_TOO_LARGE = 6,
    ESCAPE_SHORT_U = 7,         // fewer than 4 hex digits after \u; length up to the offender
    ESCAPE_SHORT_BIG_U = 8,     // fewer than 8 hex digits after \U
};

extern "C" {
// Given the character right after a backslash (text of 8, 16 or 32 bits that
// ends with a 0 character), the status; on ESCAPE_OK *value is the code the
// escape stands for and *length the characters it takes after the backslash.
// "\8" and "\9" stand for the digit itself and warn in the first pass of a
// compilation.
int parse_escape0(const p_wchar0 *s, p_wchar2 *value, ptrdiff_t *length);
int parse_escape1(const p_wchar1 *s, p_wchar2 *value, ptrdiff_t *length);
int parse_escape2(const p_wchar2 *s, p_wchar2 *value, ptrdiff_t *length);
// The reader of the width shift (0, 1 or 2).
int parse_escape_by_width(const void *s, int shift, p_wchar2 *value, ptrdiff_t *length);
}
