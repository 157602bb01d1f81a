// bootstring, the Builtin module's generic Bootstring coder: an object made
// with the nine parameters of a Bootstring instance converts strings of any
// code points to strings of basic code points (encode) and back (decode).
#pragma once

#include <cstdint>

struct vesk_string;

struct bootstring_storage {
    int32_t base, tmin, tmax, skew, damp, initial_bias;
    int32_t initial_n; // every code point below it is basic
    int32_t delim;
    vesk_string *digits; // variable `digits`: the code point of digit value d at index d
};

// Declares the class's variable and methods (its row in the class table
// reserves the storage).
void define_bootstring_class(void);
