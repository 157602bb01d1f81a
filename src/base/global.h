// Basic widths and records shared by every component.
#pragma once

#include <cstddef>
#include <cstdint>

// Script-visible arithmetic: 32-bit integers, single-precision floats.
using INT_TYPE = int32_t;
using UNSIGNED_INT_TYPE = uint32_t;
using FLOAT_TYPE = float;
using INT64 = int64_t;
// The bounds of a script integer.
constexpr INT_TYPE MAX_INT_TYPE = INT32_MAX;
constexpr INT_TYPE MIN_INT_TYPE = INT32_MIN;

// Characters of any width: a pointer and its width shift (0, 1 or 2 for
// 8-, 16- and 32-bit characters). Passed by value.
struct CHARSPAN {
    void *ptr;
    int shift;
};

// Marks a raising function that never returns.
#define VESK_NORETURN [[noreturn]]
