/*
 * Finds the narrowest width that holds given characters and copies runs between widths. A width is
 * a shift of 0, 1 or 2, the power of two of the bytes per character. Narrowing does not check its
 * input, so a caller must already know that the characters fit, for instance from the needed_shift
 * functions.
 */
#include "string_ops.h"

#include <cstring>

#include "error.h"
#include "heap.h"
#include "vesk_memory.h"

namespace {
// Narrowing drops high bits: 0x141 becomes 0x41 in 8 bits.
template <class To, class From> void convert_chars(To *to, const From *from, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; i++) to[i] = To(from[i]);
}
} // namespace

extern "C" {

int needed_shift_16(const p_wchar1 *chars, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; i++)
        if (chars[i] > 255) return 1;
    return 0;
}

int needed_shift_32(const p_wchar2 *chars, ptrdiff_t n) {
    ptrdiff_t i = 0;
    while (i < n && uint32_t(chars[i]) <= 255) i++;
    if (i == n) return 0;
    // The characters before i are known to fit 8 bits, so the search goes on from there: 65, 300,
    // 70000 stops the first loop at index 1 and returns 2 at index 2.
    for (; i < n; i++)
        if (uint32_t(chars[i]) > 65535) return 2;
    return 1;
}

int char_shift(INT_TYPE ch) {
    // As unsigned, a negative character becomes a very large one, so -1 gives 2.
    if (uint32_t(ch) <= 255) return 0;
    if (uint32_t(ch) <= 65535) return 1;
    return 2;
}

void widen_chars_0_to_1(p_wchar1 *to, const p_wchar0 *from, ptrdiff_t n) { convert_chars(to, from, n); }
void widen_chars_0_to_2(p_wchar2 *to, const p_wchar0 *from, ptrdiff_t n) { convert_chars(to, from, n); }
void widen_chars_1_to_2(p_wchar2 *to, const p_wchar1 *from, ptrdiff_t n) { convert_chars(to, from, n); }
void narrow_chars_1_to_0(p_wchar0 *to, const p_wchar1 *from, ptrdiff_t n) { convert_chars(to, from, n); }
void narrow_chars_2_to_0(p_wchar0 *to, const p_wchar2 *from, ptrdiff_t n) { convert_chars(to, from, n); }
void narrow_chars_2_to_1(p_wchar1 *to, const p_wchar2 *from, ptrdiff_t n) { convert_chars(to, from, n); }

void charspan_memcpy(void *to, int to_shift, const void *from, int from_shift, ptrdiff_t n) {
    if (n <= 0) return;
    if (to_shift == from_shift) {
        memmove(to, from, size_t(n) << to_shift);
        return;
    }
    // The key is unique for shifts 0 to 2: widening 8 bits to 32 gives 2 * 3 + 0 = 6. Keys 0, 4
    // and 8 are equal widths, handled above.
    switch (to_shift * 3 + from_shift) {
        case 1: return narrow_chars_1_to_0(static_cast<p_wchar0 *>(to), static_cast<const p_wchar1 *>(from), n);
        case 2: return narrow_chars_2_to_0(static_cast<p_wchar0 *>(to), static_cast<const p_wchar2 *>(from), n);
        case 3: return widen_chars_0_to_1(static_cast<p_wchar1 *>(to), static_cast<const p_wchar0 *>(from), n);
        case 5: return narrow_chars_2_to_1(static_cast<p_wchar1 *>(to), static_cast<const p_wchar2 *>(from), n);
        case 6: return widen_chars_0_to_2(static_cast<p_wchar2 *>(to), static_cast<const p_wchar0 *>(from), n);
        case 7: return widen_chars_1_to_2(static_cast<p_wchar2 *>(to), static_cast<const p_wchar1 *>(from), n);
        default: Vesk_fatal("Invalid character width shifts %d and %d.\n", to_shift, from_shift);
    }
}

// The target needs room for s->len characters of the new width; no terminating 0 is added.
void vesk_string_cpy(void *to, int to_shift, const vesk_string *s) {
    charspan_memcpy(to, to_shift, s->str, s->size_shift, s->len);
}
}
