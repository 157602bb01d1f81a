// String widths and conversions, comparisons in code-point order, the cached
// character range of a string, concatenation, resizing and single-character
// edits, slicing, searching and replacing, wide-character views, and the
// scanners over runs of characters of any width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global.h"
#include "stralloc.h"

extern "C" {
// Widths.
// 1 when a 16-bit run holds a character above 255, else 0.
int needed_shift_16(const p_wchar1 *chars, ptrdiff_t n);
// The narrowest width of a 32-bit run: 0, 1 or 2 (negative characters need 2).
int needed_shift_32(const p_wchar2 *chars, ptrdiff_t n);
// The width of one character: 0 below 256, 1 below 65536, else 2.
int char_shift(INT_TYPE ch);

// Copies n characters into a wider run, zero-extended.
void widen_chars_0_to_1(p_wchar1 *to, const p_wchar0 *from, ptrdiff_t n);
void widen_chars_0_to_2(p_wchar2 *to, const p_wchar0 *from, ptrdiff_t n);
void widen_chars_1_to_2(p_wchar2 *to, const p_wchar1 *from, ptrdiff_t n);
// Copies n characters into a narrower run, keeping the low bits unchecked.
void narrow_chars_1_to_0(p_wchar0 *to, const p_wchar1 *from, ptrdiff_t n);
void narrow_chars_2_to_0(p_wchar0 *to, const p_wchar2 *from, ptrdiff_t n);
void narrow_chars_2_to_1(p_wchar1 *to, const p_wchar2 *from, ptrdiff_t n);
// Copies n characters between runs of any widths (overlap allowed when the
// widths are equal).
void charspan_memcpy(void *to, int to_shift, const void *from, int from_shift, ptrdiff_t n);
// Copies all of a string's characters into a run of the given width.
void vesk_string_cpy(void *to, int to_shift, const vesk_string *s);
}
