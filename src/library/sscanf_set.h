// The character sets of scan formats: the text between '[' and ']' read
// into a membership table for the characters 0 to 255 and sorted ranges for
// the others, shared by the scanning engine and the format typer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

// Engine flag: '^' first always negates, also before a range.
constexpr int SSCANF_COMPAT_SETS = 1;

// An inclusive range of characters outside 0 to 255.
struct sscanf_range {
    INT_TYPE low, high;
};

struct sscanf_set {
    bool negated;
    bool table[256];
    sscanf_range *ranges; // sorted, disjoint; null when there are none
    ptrdiff_t range_count;
};

// Reads the set whose text starts at format[start] (after '[') and ends
// before format[length]. Answers null with *set filled and *close at the
// closing ']', or the error message (a format for Vesk_error, without
// arguments except for the inverted range, whose two characters are stored
// in inverted[0] and inverted[1]) with nothing left to release. flags as
// for the engine.
template <class F>
const char *read_sscanf_set(const F *format, ptrdiff_t start, ptrdiff_t length, int flags,
                            sscanf_set *set, ptrdiff_t *close, INT_TYPE inverted[2]);

// Releases the ranges of a set read successfully.
void free_sscanf_set(sscanf_set *set);

// The character belongs to the set (negation applied). A set read from an
// 8-bit format has no ranges, so no character above 255 is a member.
bool sscanf_set_matches(const sscanf_set *set, INT_TYPE ch);
