// The scanning engine: matches an input text against a scan format and
// pushes the values the format's conversions extract on the value stack,
// in format order. One template serves every pair of character widths of
// input (I) and format (F): p_wchar0, p_wchar1 or p_wchar2.
//
// Literal format characters must match the input's by code ("%%" matches
// one '%'). A directive is '%', then any of the modifiers '!' (the
// characters consumed do not count for %n), '*' (the value is dropped), '+'
// (signed bytes for %c), '-' (least significant byte first for %c, %F and
// %H) and a decimal field width, then a conversion: d x o b D i f F c H s [
// O n {.
//
// Neither the input nor the format needs a terminator: nothing is read at
// or beyond the given lengths.
#pragma once

#include <cstddef>

#include "base/global.h"

// Scans the input against the format. Answers the number of conversions
// completed (those marked '*' and %n included), with *position at the input
// position reached and *completed 1 when the whole format was processed, 0
// when a mismatch stopped the scan (the values pushed so far stay). Broken
// formats raise their errors with Vesk_error; values pushed before are then
// left for the caller's recovery to unwind. flags: SSCANF_COMPAT_SETS (sscanf_set.h).
template <class I, class F>
int scan_with_format(const I *input, ptrdiff_t input_length, const F *format, ptrdiff_t format_length,
                     ptrdiff_t *position, int *completed, int flags);
