// The decimal text of an int, written without the C library's formatter.
#pragma once

#include <cstddef>

#include "base/global.h"

// The longest text: "-2147483648".
constexpr size_t INT_TEXT_SIZE = 11;

extern "C" {
// Writes the text of i as "%d" writes it ('-' for negative values, "0" for
// zero, no terminator) into at least INT_TEXT_SIZE bytes; returns its length.
int write_int_text(char *to, INT_TYPE i);
// The length of the text write_int_text writes for i.
int int_text_length(INT_TYPE i);
}
