// Case mapping of strings and character codes: lower_case and upper_case.
// Codes up to 180 follow the ASCII rule; codes from 181 to U+EFFFF the
// simple case mappings of the Unicode character database, kept as a table
// of code-point ranges made at build time; larger and negative codes never
// change.
#pragma once

#include "base/global.h"

extern "C" {
// The lower-case and upper-case forms of one character code.
INT_TYPE lower_case_code(INT_TYPE k);
INT_TYPE upper_case_code(INT_TYPE k);
// lower_case(string|int) and upper_case(string|int). A string result is
// flagged STR_NO_UPPER (lower_case) or STR_NO_LOWER (upper_case), and a
// string already flagged so is returned itself. upper_case of an 8-bit
// string holding µ or ÿ is a 16-bit string.
void f_lower_case(int args);
void f_upper_case(int args);
}
