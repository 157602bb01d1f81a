// String widths and conversions, comparisons in code-point order, the cached
// character range of a string, concatenation, resizing and single-character
// edits, slicing, searching and replacing, wide-character views, and the
// scanners over runs of characters of any width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/global.h"
#include "strings/stralloc.h"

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

// Views of a string's characters in one width, for system calls. The view is
// the string's own characters (*to_free set to null) or, for a narrower
// string, a widened heap copy of len + 1 characters with the terminator
// (*to_free set to it; the caller frees it with dlfree). Null when the
// string is wider than the view.
const p_wchar0 *require_wstring0(const vesk_string *s, void **to_free);
const p_wchar1 *require_wstring1(const vesk_string *s, void **to_free);
const p_wchar2 *require_wstring2(const vesk_string *s, void **to_free);

// Comparisons in code-point order.
// a - b at the first differing pair of n characters of the widths named
// (first a, then b), or 0.
INT64 compare_chars_1_0(const p_wchar1 *a, const p_wchar0 *b, ptrdiff_t n);
INT64 compare_chars_2_0(const p_wchar2 *a, const p_wchar0 *b, ptrdiff_t n);
INT64 compare_chars_0_1(const p_wchar0 *a, const p_wchar1 *b, ptrdiff_t n);
INT64 compare_chars_2_1(const p_wchar2 *a, const p_wchar1 *b, ptrdiff_t n);
INT64 compare_chars_0_2(const p_wchar0 *a, const p_wchar2 *b, ptrdiff_t n);
INT64 compare_chars_1_2(const p_wchar1 *a, const p_wchar2 *b, ptrdiff_t n);
// 0 when the runs are equal; ~i when a is smaller at the first difference
// i, i + 1 when it is larger; ~len_a when a is a proper prefix of b, and
// len_b + 1 when b is a proper prefix of a.
ptrdiff_t charspan_mismatch(const void *a, ptrdiff_t len_a, int shift_a, const void *b,
                            ptrdiff_t len_b, int shift_b);
// True when s is 8-bit, of length n and has exactly these bytes.
int c_compare_string(const vesk_string *s, const char *bytes, ptrdiff_t n);
// Order by character values, a proper prefix first: negative, 0, positive.
int my_quick_strcmp(const vesk_string *a, const vesk_string *b);
// Order by the locale's collation (strcoll): negative, 0, positive.
int my_strcmp(const vesk_string *a, const vesk_string *b);

// Character ranges.
// The smallest and largest character of s (either output may be null).
// With loose set, or with a cached range when s is 8-bit or only the
// smallest is asked for, the cached range is read back (an uncached range
// reads as the width's full range); otherwise the characters are scanned,
// the range is cached and, for 8-bit strings, the case flags are set. An
// empty string scans as min MAX_INT_TYPE and max MIN_INT_TYPE.
void check_string_range(vesk_string *s, int loose, INT_TYPE *min, INT_TYPE *max);
// Whether ch lies in s's range as read back.
int string_range_contains(const vesk_string *s, INT_TYPE ch);
// Whether needle's characters may occur in haystack as far as the ranges
// tell; false is a sure rejection.
int string_range_contains_string(const vesk_string *haystack, const vesk_string *needle);

// Concatenation and resizing.
// a + b, both references kept.
vesk_string *add_shared_strings(const vesk_string *a, const vesk_string *b);
// a + b, consuming both references.
vesk_string *add_and_free_shared_strings(vesk_string *a, vesk_string *b);
// a + b, finished, consuming the reference to a: a itself grown in place,
// with room for more, when unshared. b must stay valid while a grows (when
// b is a, the caller holds a reference of its own).
vesk_string *append_to_shared_string(vesk_string *a, const vesk_string *b);
// Sets the range and case flags of r = a + b from those of a and b.
void set_flags_for_add(vesk_string *r, const vesk_string *a, const vesk_string *b);
// The same for a target grown in place by appending s.
void update_flags_for_add(vesk_string *target, const vesk_string *s);
// An unfinished string resized to len characters (possibly another record;
// s is then freed), terminator written.
vesk_string *resize_unlinked_string(vesk_string *s, ptrdiff_t len);
// An unfinished string of len >= s's length characters beginning with s's
// characters, consuming the reference to s: s itself when it is unshared.
vesk_string *resize_shared_string(vesk_string *s, ptrdiff_t len);
// The same at the given width; the width never becomes narrower than s's.
vesk_string *resize_shared_string_to_shift(vesk_string *s, ptrdiff_t len, int shift);

// Single-character edits.
// Stores ch at i of an unfinished string in its own width.
void low_set_shared_string_char(vesk_string *s, ptrdiff_t i, INT_TYPE ch);
// The finished string with character i replaced by ch, consuming the
// reference to s; widened or narrowed as ch needs, edited in place when s
// is unshared.
vesk_string *set_shared_string_char(vesk_string *s, ptrdiff_t i, INT_TYPE ch);

// The n characters of s from start, as a string with a new reference.
vesk_string *string_slice(vesk_string *s, ptrdiff_t start, ptrdiff_t n);
// The position of the first occurrence of needle at or after start, or -1.
ptrdiff_t string_search(const vesk_string *haystack, const vesk_string *needle, ptrdiff_t start);
// s with every non-overlapping occurrence of from, left to right, replaced
// by to (an empty from: to between every two characters), new reference.
vesk_string *string_replace(vesk_string *s, const vesk_string *from, const vesk_string *to);

// Scanners over runs of any width.
// The first occurrence of ch among n characters, or a null pointer.
CHARSPAN MEMCHR_CHARSPAN(CHARSPAN p, INT_TYPE ch, ptrdiff_t n);
// strtol for a signed 32-bit result; *end (when not null) is set after the
// number, or to p when there is none. Overflow gives MAX_INT_TYPE or MIN_INT_TYPE
// with errno ERANGE.
INT_TYPE STRTOL_CHARSPAN(CHARSPAN p, CHARSPAN *end, int base);
// A decimal floating-point reader; *end (when not null) as for
// STRTOL_CHARSPAN. Out-of-range values give 0 or +-HUGE_VAL with ERANGE.
double STRTOD_CHARSPAN(CHARSPAN p, CHARSPAN *end);
}

// Copies n bytes between runs that do not overlap; runs of up to 16 bytes,
// the usual words and keys, by overlapping word moves without a call.
inline void copy_bytes(char *to, const char *from, size_t n) {
    if (n > 16) {
        memcpy(to, from, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}
