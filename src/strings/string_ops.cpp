/*
 * Compares, converts, joins, edits, searches and parses strings whose characters take 1, 2 or 4
 * bytes, given by a shift of 0, 1 or 2. Most operations dispatch on that shift and run a loop for
 * the widths concerned. Cached range and case flags allow quick answers without a scan, so code
 * that changes characters must merge, copy or clear them. Functions that alter a string take over
 * the caller's reference and return the string to use from then on. New or changed strings stay
 * unfinished until low_end_shared_string or end_shared_string is called on them.
 */
#include "strings/string_ops.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "strings/vesk_search.h"

namespace {
template <class To, class From> void convert_chars(To *to, const From *from, ptrdiff_t n) {
    // Narrowing keeps the low bits only, so 0x141 would become 0x41; callers make sure beforehand
    // that the characters fit.
    for (ptrdiff_t i = 0; i < n; i++) to[i] = To(from[i]);
}
} // namespace

extern "C" {

int needed_shift_16(const p_wchar1 *chars, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; i++)
        if (chars[i] > 255) return 1;
    // An empty run also gets here and needs the narrowest width.
    return 0;
}

int needed_shift_32(const p_wchar2 *chars, ptrdiff_t n) {
    // Skips the narrow characters at the front, so that the second loop looks just for one that
    // needs 32 bits. The unsigned comparison makes a negative character count as very large, which
    // gives shift 2.
    ptrdiff_t i = 0;
    while (i < n && uint32_t(chars[i]) <= 255) i++;
    if (i == n) return 0;
    for (; i < n; i++)
        if (uint32_t(chars[i]) > 65535) return 2;
    return 1;
}

int char_shift(INT_TYPE ch) {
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
    // A count of zero or less copies nothing, so callers can pass lengths they computed without
    // testing them.
    if (n <= 0) return;
    if (to_shift == from_shift) {
        // memmove lets source and target overlap when the widths are equal; the converting loops
        // below make no such promise.
        memmove(to, from, size_t(n) << to_shift);
        return;
    }
    // The two shifts are folded into one number: to 2 from 1 gives 2 * 3 + 1 = 7. The equal pairs
    // 0, 4 and 8 were handled above.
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

// Copies s->len characters without a terminator; the caller provides the room and the ending.
void vesk_string_cpy(void *to, int to_shift, const vesk_string *s) {
    charspan_memcpy(to, to_shift, s->str, s->size_shift, s->len);
}
}

namespace {
template <class A, class B> ptrdiff_t first_difference(const A *a, const B *b, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; i++)
        if (a[i] != b[i]) return i;
    return n;
}

template <class A, class B> INT64 compare_run(const A *a, const B *b, ptrdiff_t n) {
    ptrdiff_t i = first_difference(a, b, n);
    // The difference is taken in 64 bits because two 32-bit characters can lie further apart than
    // 32 bits can express.
    return i < n ? INT64(a[i]) - INT64(b[i]) : 0;
}

// Calls f with the two runs as pointers to characters of their widths.
template <class F> auto with_two_widths(const void *a, int shift_a, const void *b, int shift_b, F f) {
    auto c0 = [](const void *p) { return static_cast<const p_wchar0 *>(p); };
    auto c1 = [](const void *p) { return static_cast<const p_wchar1 *>(p); };
    auto c2 = [](const void *p) { return static_cast<const p_wchar2 *>(p); };
    switch (shift_a * 3 + shift_b) {
        case 0: return f(c0(a), c0(b));
        case 1: return f(c0(a), c1(b));
        case 2: return f(c0(a), c2(b));
        case 3: return f(c1(a), c0(b));
        case 4: return f(c1(a), c1(b));
        case 5: return f(c1(a), c2(b));
        case 6: return f(c2(a), c0(b));
        case 7: return f(c2(a), c1(b));
        case 8: return f(c2(a), c2(b));
        default: Vesk_fatal("Invalid character width shifts %d and %d.\n", shift_a, shift_b);
    }
}
} // namespace

extern "C" {

// The require functions return characters of exactly the asked width, or null when s is wider than
// that. If a copy had to be made, to_free receives it and the caller must free it; otherwise
// to_free is null and the result points into s, valid as long as s is.
const p_wchar0 *require_wstring0(const vesk_string *s, void **to_free) {
    *to_free = nullptr;
    return s->size_shift == 0 ? STR0(s) : nullptr;
}

const p_wchar1 *require_wstring1(const vesk_string *s, void **to_free) {
    *to_free = nullptr;
    if (s->size_shift == 1) return STR1(s);
    if (s->size_shift == 2) return nullptr;
    p_wchar1 *copy = static_cast<p_wchar1 *>(debug_xalloc((size_t(s->len) + 1) * sizeof(p_wchar1)));
    // One more than the length takes the terminator along, so the copy can be read up to its zero
    // as well.
    widen_chars_0_to_1(copy, STR0(s), s->len + 1);
    *to_free = copy;
    return copy;
}

const p_wchar2 *require_wstring2(const vesk_string *s, void **to_free) {
    *to_free = nullptr;
    if (s->size_shift == 2) return STR2(s);
    p_wchar2 *copy = static_cast<p_wchar2 *>(debug_xalloc((size_t(s->len) + 1) * sizeof(p_wchar2)));
    charspan_memcpy(copy, 2, s->str, s->size_shift, s->len + 1);
    *to_free = copy;
    return copy;
}

INT64 compare_chars_1_0(const p_wchar1 *a, const p_wchar0 *b, ptrdiff_t n) { return compare_run(a, b, n); }
INT64 compare_chars_2_0(const p_wchar2 *a, const p_wchar0 *b, ptrdiff_t n) { return compare_run(a, b, n); }
INT64 compare_chars_0_1(const p_wchar0 *a, const p_wchar1 *b, ptrdiff_t n) { return compare_run(a, b, n); }
INT64 compare_chars_2_1(const p_wchar2 *a, const p_wchar1 *b, ptrdiff_t n) { return compare_run(a, b, n); }
INT64 compare_chars_0_2(const p_wchar0 *a, const p_wchar2 *b, ptrdiff_t n) { return compare_run(a, b, n); }
INT64 compare_chars_1_2(const p_wchar1 *a, const p_wchar2 *b, ptrdiff_t n) { return compare_run(a, b, n); }

// Packs order and position into one number: 0 means equal, a negative result r means a sorts first
// with the difference at ~r, and a positive one means b sorts first with the difference at r - 1.
// "abc" against "abd" gives ~2 = -3, the other way round 3. Using ~i rather than -i keeps a
// difference at index 0 apart from equality.
ptrdiff_t charspan_mismatch(const void *a, ptrdiff_t len_a, int shift_a, const void *b, ptrdiff_t len_b,
                            int shift_b) {
    ptrdiff_t n = len_a < len_b ? len_a : len_b;
    return with_two_widths(a, shift_a, b, shift_b, [&](auto *x, auto *y) -> ptrdiff_t {
        ptrdiff_t i = first_difference(x, y, n);
        if (i < n) return x[i] < y[i] ? ~i : i + 1;
        // With equal characters up to the shorter end, the shorter run sorts first and its length
        // is the position: "ab" against "abc" gives ~2.
        if (len_a < len_b) return ~len_a;
        if (len_a > len_b) return len_b + 1;
        return 0;
    });
}

// Returns 1 for equal and 0 for different, unlike the ordering functions around it. With n of 0
// memcmp is not called, so bytes is not read.
int c_compare_string(const vesk_string *s, const char *bytes, ptrdiff_t n) {
    return s->size_shift == 0 && s->len == n && (!n || !memcmp(s->str, bytes, size_t(n)));
}

// Orders by character value, independent of the locale; my_strcmp is the one that follows the
// collation rules. When one string is the start of the other, the difference of the lengths
// decides.
int my_quick_strcmp(const vesk_string *a, const vesk_string *b) {
    if (a == b) return 0;
    ptrdiff_t n = a->len < b->len ? a->len : b->len;
    if (a->size_shift == 0 && b->size_shift == 0) {
        if (int r = memcmp(a->str, b->str, size_t(n))) return r;
    } else {
        int r = with_two_widths(a->str, a->size_shift, b->str, b->size_shift, [&](auto *x, auto *y) {
            ptrdiff_t i = first_difference(x, y, n);
            return i < n ? (x[i] < y[i] ? -1 : 1) : 0;
        });
        if (r) return r;
    }
    return a->len - b->len;
}
}

namespace {
// strcoll over two 8-bit runs, segment by segment: each segment ends at a NUL.
int collate_8bit_runs(const char *a, ptrdiff_t len_a, const char *b, ptrdiff_t len_b) {
    ptrdiff_t at = 0;
    while (at < len_a && at < len_b) {
        if (int r = strcoll(a + at, b + at)) return r;
        // Steps over the segment and its NUL: for "a\0b" and "a\0c" the first segments are equal,
        // at becomes 2, and "b" is compared with "c". Both runs must have a NUL after their last
        // character, since strcoll reads up to it.
        at += ptrdiff_t(strlen(a + at)) + 1;
    }
    return (len_a > len_b) - (len_a < len_b);
}
} // namespace

extern "C" {

int my_strcmp(const vesk_string *a, const vesk_string *b) {
    if (a == b) return 0;
    if (a->size_shift == 0 && b->size_shift == 0) return collate_8bit_runs(a->str, a->len, b->str, b->len);
    ptrdiff_t n = a->len < b->len ? a->len : b->len;
    for (ptrdiff_t i = 0; i < n; i++) {
        INT_TYPE x = index_shared_string(a, i), y = index_shared_string(b, i);
        // strcoll takes bytes, so just pairs of characters below 256 are collated, each as a
        // string of its own. Pairs that collate equal but differ, and pairs with a wide character,
        // are ordered by value below.
        if (uint32_t(x) < 256 && uint32_t(y) < 256) {
            char one_x[2] = {char(x), 0}, one_y[2] = {char(y), 0};
            if (int r = strcoll(one_x, one_y)) return r;
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return a->len - b->len;
}
}

namespace {
// The range of s as its flags tell it, without a scan: the cached range read
// back (high bytes widened to whole character ranges for wide strings), or
// the full range of the width.
void read_back_range(const vesk_string *s, INT_TYPE *min, INT_TYPE *max) {
    uint32_t lo = s->range_min, hi = s->range_max;
    bool cached = s->flags & STR_RANGE_CACHED;
    switch (s->size_shift) {
        case 0:
            *min = cached ? INT_TYPE(lo) : 0;
            *max = cached ? INT_TYPE(hi) : 255;
            break;
        case 1:
            *min = cached ? INT_TYPE(lo << 8) : 0;
            *max = cached ? INT_TYPE((hi << 8) | 0xff) : 65535;
            break;
        default:
            *min = cached ? INT_TYPE(lo << 24) : MIN_INT_TYPE;
            *max = cached ? INT_TYPE((hi << 24) | 0xffffff) : MAX_INT_TYPE;
            break;
    }
}

template <class T> void scan_range(const T *p, ptrdiff_t n, INT_TYPE &min, INT_TYPE &max) {
    for (ptrdiff_t i = 0; i < n; i++) {
        INT_TYPE c = INT_TYPE(p[i]);
        if (c < min) min = c;
        if (c > max) max = c;
    }
}

uint8_t ascii_case_flags(const p_wchar0 *p, ptrdiff_t n) {
    bool upper = false, lower = false;
    for (ptrdiff_t i = 0; i < n; i++) {
        upper |= p[i] >= 'A' && p[i] <= 'Z';
        lower |= p[i] >= 'a' && p[i] <= 'z';
    }
    // Each flag states an absence, so an empty run gets both.
    return uint8_t((upper ? 0 : STR_NO_UPPER) | (lower ? 0 : STR_NO_LOWER));
}

// The range and case flags of r = a + b, with a given by its flags, range
// and width (so that r may be a itself, grown in place).
void merge_add_flags(vesk_string *r, uint8_t a_flags, uint8_t a_min, uint8_t a_max, int a_shift,
                     const vesk_string *b) {
    constexpr uint8_t kept = STR_RANGE_CACHED | STR_NO_UPPER | STR_NO_LOWER;
    r->flags &= uint8_t(~kept);
    // Nothing was added, so what was known of a still holds.
    if (!b->len) {
        r->flags |= a_flags & kept;
        r->range_min = a_min;
        r->range_max = a_max;
        return;
    }
    // The range bytes mean plain values at 8 bits but high bytes at the wider widths, so they can
    // be merged just when both parts have the width of the result. An empty 8-bit a cached as 255
    // and 0 drops out of the minimum and maximum and leaves b's range.
    if ((a_flags & b->flags & STR_RANGE_CACHED) && a_shift == r->size_shift && b->size_shift == r->size_shift) {
        r->flags |= STR_RANGE_CACHED;
        r->range_min = a_min < b->range_min ? a_min : b->range_min;
        r->range_max = a_max > b->range_max ? a_max : b->range_max;
    }
    // The sum lacks upper or lower case letters only if both parts are known to lack them.
    r->flags |= a_flags & b->flags & (STR_NO_UPPER | STR_NO_LOWER);
}

char *char_at(vesk_string *s, ptrdiff_t i) { return s->str + (i << s->size_shift); }
const char *char_at(const vesk_string *s, ptrdiff_t i) { return s->str + (i << s->size_shift); }
} // namespace

extern "C" {

void check_string_range(vesk_string *s, int loose, INT_TYPE *min, INT_TYPE *max) {
    INT_TYPE lo, hi;
    // At 8 bits the cached bytes are the exact range. For wide strings they hold the high bytes,
    // so a call that asks for max scans the characters again unless loose is set.
    if (loose || ((s->flags & STR_RANGE_CACHED) && (s->size_shift == 0 || !max))) {
        read_back_range(s, &lo, &hi);
    } else {
        // The bounds start inverted so that the first character replaces both; an empty string
        // returns with min above max.
        lo = MAX_INT_TYPE;
        hi = MIN_INT_TYPE;
        switch (s->size_shift) {
            case 0: scan_range(STR0(s), s->len, lo, hi); break;
            case 1: scan_range(STR1(s), s->len, lo, hi); break;
            default: scan_range(STR2(s), s->len, lo, hi); break;
        }
        if (!s->len) {
            // The inverted pair makes the cached range of an empty 8-bit string contain no
            // character.
            s->range_min = 255;
            s->range_max = 0;
        } else if (s->size_shift == 0) {
            s->range_min = uint8_t(lo);
            s->range_max = uint8_t(hi);
        } else if (s->size_shift == 1) {
            s->range_min = uint8_t(lo / 256);
            s->range_max = uint8_t(hi / 256);
        } else {
            // The top byte is taken from the unsigned value, so -1 is cached as 255, and shifting
            // it back up in read_back_range gives a negative lower bound again.
            s->range_min = uint8_t(uint32_t(lo) >> 24);
            s->range_max = uint8_t(uint32_t(hi) >> 24);
        }
        s->flags |= STR_RANGE_CACHED;
        // The case flags speak of ASCII letters, so they are set just when no character is 128 or
        // above.
        if (s->size_shift == 0 && (!s->len || hi < 128)) s->flags |= ascii_case_flags(STR0(s), s->len);
    }
    if (min) *min = lo;
    if (max) *max = hi;
}

// Never scans: 0 means that ch does not occur in s, 1 that it may.
int string_range_contains(const vesk_string *s, INT_TYPE ch) {
    INT_TYPE min, max;
    read_back_range(s, &min, &max);
    return ch >= min && ch <= max;
}

// Answers whether needle may occur in haystack; 0 rules it out and 1 still calls for a search. An
// empty needle may occur anywhere.
int string_range_contains_string(const vesk_string *haystack, const vesk_string *needle) {
    if (!needle->len) return 1;
    INT_TYPE h_min, h_max, n_min, n_max;
    read_back_range(haystack, &h_min, &h_max);
    read_back_range(needle, &n_min, &n_max);
    if (n_min >= h_min && n_max <= h_max) return 1;
    // With one range cached and the other not, a full range is compared with a narrow one, and
    // failing to fit proves nothing. The answer then rests on the widths: an uncached 8-bit needle
    // still may occur in a cached 8-bit haystack, but a needle of a wider width is ruled out.
    bool one_cached = (haystack->flags ^ needle->flags) & STR_RANGE_CACHED;
    return one_cached && haystack->size_shift >= needle->size_shift;
}

void set_flags_for_add(vesk_string *r, const vesk_string *a, const vesk_string *b) {
    merge_add_flags(r, a->flags, a->range_min, a->range_max, a->size_shift, b);
}

void update_flags_for_add(vesk_string *target, const vesk_string *s) {
    // The target's flags and range are passed by value before the merge clears them, since target
    // is both the first part and the result.
    merge_add_flags(target, target->flags, target->range_min, target->range_max, target->size_shift, s);
}

// Leaves the references to a and b with the caller. The result takes the wider of the two widths,
// which a finished operand already needed, so no scan for a narrower one follows.
vesk_string *add_shared_strings(const vesk_string *a, const vesk_string *b) {
    int shift = a->size_shift > b->size_shift ? a->size_shift : b->size_shift;
    // The sum is formed in ptrdiff_t, so two long strings do not wrap it round before the length
    // is judged.
    vesk_string *r = debug_begin_wide_shared_string(ptrdiff_t(a->len) + b->len, shift);
    charspan_memcpy(r->str, shift, a->str, a->size_shift, a->len);
    charspan_memcpy(char_at(r, a->len), shift, b->str, b->size_shift, b->len);
    set_flags_for_add(r, a, b);
    return low_end_shared_string(r);
}

vesk_string *append_to_shared_string(vesk_string *a, const vesk_string *b) {
    int shift = a->size_shift > b->size_shift ? a->size_shift : b->size_shift;
    // The old length is read before the resize, which changes len and may free or move a; it is
    // where the characters of b go.
    ptrdiff_t at = a->len;
    // The hash covers the first hash_prefix characters of the width: when a
    // is finished, holds them all and keeps its width, the result's hash is
    // a's. Nothing is interned between here and the end, so the table's
    // seed and prefix stay.
    bool same_hash = !(a->flags & (STR_NOT_HASHED | STR_NOT_SHARED)) && shift == a->size_shift &&
                     size_t(at) >= shared_string_table.hash_prefix;
    uint32_t hval = a->hval;
    vesk_string *r = resize_shared_string_to_shift(a, at + b->len, shift);
    if (b->size_shift == shift)
        copy_bytes(r->str + (at << shift), b->str, size_t(b->len) << shift);
    else
        charspan_memcpy(r->str + (at << shift), shift, b->str, b->size_shift, b->len);
    update_flags_for_add(r, b);
    if (same_hash) {
        r->hval = hval;
        r->flags &= uint8_t(~STR_NOT_HASHED);
    }
    return low_end_shared_string(r);
}

// Takes over the references to both a and b. With equal widths a is grown, which saves copying it
// when it has no other holder; otherwise a new string is made and both are freed.
vesk_string *add_and_free_shared_strings(vesk_string *a, vesk_string *b) {
    ptrdiff_t a_len = a->len, len = a_len + b->len;
    if (a->size_shift != b->size_shift || len > INT32_MAX) {
        vesk_string *r = add_shared_strings(a, b);
        free_string(a);
        free_string(b);
        return r;
    }
    a = resize_shared_string(a, len);
    update_flags_for_add(a, b);
    memcpy(char_at(a, a_len), b->str, size_t(b->len) << b->size_shift);
    // b is freed last because its flags and characters are read up to here. If a and b are the
    // same string, its two references make the resize copy it, so b is still whole.
    free_string(b);
    return low_end_shared_string(a);
}

// s must not be in the table of shared strings, and the caller must use the returned pointer,
// since the string may have moved. Growing leaves the added characters unset up to the terminator,
// and flags are carried over as they were, so whoever fills the new part has to update them.
vesk_string *resize_unlinked_string(vesk_string *s, ptrdiff_t len) {
    int shift = s->size_shift;
    if (len < 0) Vesk_fatal("Negative string length %ld.\n", long(len));
    bool in_place = false;
    // A short string stays in its block as long as the new length also fits one; growing past that
    // takes a new string, because dlrealloc is used for long strings alone.
    if (s->flags & STR_IS_SHORT) {
        in_place = string_fits_short_block(len, shift);
    } else if (len <= INT32_MAX && !(s->flags & STR_WIPE_ON_FREE)) {
        // The extra character is the terminator. At 8 bits, growing from 1000 to 1001 characters
        // needs the header plus 1002 bytes, and 500 more are asked for as reserve, so the next
        // appends can pass the usable size test without a call to dlrealloc.
        size_t bytes = VESK_STRING_HEADER + ((size_t(len) + 1) << shift);
        bool grows = len > s->len;
        if (grows && bytes <= dlmalloc_usable_size(s)) {
            in_place = true;
        } else {
            // A growth asks for room for half the old length more, so that
            // a run of appends moves the characters a logarithmic number
            // of times. A failed reallocation leaves s as it was; a new
            // string is tried.
            size_t room = grows ? (size_t(s->len) << shift) / 2 : 0;
            if (void *p = dlrealloc(s, bytes + room)) {
                s = static_cast<vesk_string *>(p);
                in_place = true;
            }
        }
    }
    if (!in_place) {
        vesk_string *t = debug_begin_wide_shared_string(len, shift);
        // Strings to be wiped come through here because dlrealloc could move them and leave the
        // old characters behind. The flag goes along so that the new string is wiped too.
        t->flags |= s->flags & (STR_CONTENT_FLAGS | STR_WIPE_ON_FREE);
        t->range_min = s->range_min;
        t->range_max = s->range_max;
        memcpy(t->str, s->str, size_t(len < s->len ? len : s->len) << shift);
        do_free_unlinked_vesk_string(s);
        s = t;
    }
    // The length changed, so the string counts as unhashed until it is finished again.
    s->flags |= STR_NOT_HASHED;
    s->len = int32_t(len);
    set_index_charspan(string_charspan(s), len, 0);
    return s;
}

// Takes over the reference to s and returns an unfinished string the caller may write to. A sole
// holder's string is changed in its block or moved; if others hold it, they keep the old one and a
// copy is returned.
vesk_string *resize_shared_string(vesk_string *s, ptrdiff_t len) {
    if (len < s->len) Vesk_fatal("Cannot grow a string of length %ld to %ld.\n", long(s->len), long(len));
    if (s->refs == 1 && len <= INT32_MAX) {
        // The table still finds the string under its old contents and address, so it has to leave
        // the table before either changes.
        if (!(s->flags & STR_NOT_SHARED)) unlink_vesk_string(s);
        return resize_unlinked_string(s, len);
    }
    vesk_string *t = debug_begin_wide_shared_string(len, s->size_shift);
    t->flags |= s->flags & STR_CONTENT_FLAGS;
    t->range_min = s->range_min;
    t->range_max = s->range_max;
    memcpy(t->str, s->str, size_t(s->len) << s->size_shift);
    free_string(s);
    return t;
}

// Never narrows: a shift at or below the current one leads to a plain resize at the present width.
vesk_string *resize_shared_string_to_shift(vesk_string *s, ptrdiff_t len, int shift) {
    if (shift <= s->size_shift) return resize_shared_string(s, len);
    if (len < s->len) Vesk_fatal("Cannot grow a string of length %ld to %ld.\n", long(s->len), long(len));
    vesk_string *t = debug_begin_wide_shared_string(len, shift);
    // The cached range is not taken along, because its bytes mean something else in a wider
    // string; the absence of letters is the same at any width.
    t->flags |= s->flags & (STR_NO_UPPER | STR_NO_LOWER);
    vesk_string_cpy(t->str, shift, s);
    free_string(s);
    return t;
}

// Stores in place without any check, so s must be unlinked, i must lie within it, and ch must fit
// its width.
void low_set_shared_string_char(vesk_string *s, ptrdiff_t i, INT_TYPE ch) {
    set_index_charspan(string_charspan(s), i, ch);
    s->flags |= STR_NOT_HASHED;
}
}

namespace {
// The narrowest width of n characters of a run of the given width.
int needed_shift(const char *chars, int shift, ptrdiff_t n) {
    if (shift == 1) return needed_shift_16(reinterpret_cast<const p_wchar1 *>(chars), n);
    if (shift == 2) return needed_shift_32(reinterpret_cast<const p_wchar2 *>(chars), n);
    return 0;
}

// A copy of s's characters at the given width with ch stored at i, ended.
vesk_string *edited_copy(const vesk_string *s, int shift, ptrdiff_t i, INT_TYPE ch) {
    vesk_string *t = debug_begin_wide_shared_string(s->len, shift);
    vesk_string_cpy(t->str, shift, s);
    set_index_charspan(string_charspan(t), i, ch);
    return low_end_shared_string(t);
}
} // namespace

extern "C" {

// Takes over the reference to s. The edit happens in place just when the width stays and nobody
// else holds the string; otherwise an edited copy is returned and other holders see no change.
vesk_string *set_shared_string_char(vesk_string *s, ptrdiff_t i, INT_TYPE ch) {
    if (i < 0 || i >= s->len) Vesk_fatal("Index %ld out of range in a string of length %ld.\n", long(i), long(s->len));
    INT_TYPE old = index_shared_string(s, i);
    if (old == ch) return s;
    int shift = s->size_shift, ch_shift = char_shift(ch);
    int width = shift;
    if (ch_shift > shift) {
        // The string can lose width only if the replaced character was one of the widest;
        // otherwise another character still needs it. In a 16-bit string of 'a' and 0x100, putting
        // 'b' at index 1 leaves nothing above 255, so the result is an 8-bit copy.
        width = ch_shift;
    } else if (ch_shift < shift && char_shift(old) == shift) {
        // Without the old character the string may fit a narrower width.
        int rest = needed_shift(s->str, shift, i);
        int tail = needed_shift(char_at(s, i + 1), shift, s->len - i - 1);
        if (tail > rest) rest = tail;
        width = rest > ch_shift ? rest : ch_shift;
    }
    if (width != shift || s->refs != 1) {
        vesk_string *t = edited_copy(s, width, i, ch);
        free_string(s);
        return t;
    }
    if (!(s->flags & STR_NOT_SHARED)) unlink_vesk_string(s);
    set_index_charspan(string_charspan(s), i, ch);
    // The new character may lie outside the cached range or be a letter of a case noted as absent,
    // so these notes are dropped.
    s->flags &= uint8_t(~STR_CONTENT_FLAGS);
    // The hash covers only the first hash_prefix characters: an edit after
    // them keeps it, and the string is interned again under its old hash.
    if (size_t(i) < shared_string_table.hash_prefix || s->len - i <= 8) s->flags |= STR_NOT_HASHED;
    return low_end_shared_string(s);
}

vesk_string *string_slice(vesk_string *s, ptrdiff_t start, ptrdiff_t n) {
    // Comparing start with len - n instead of adding start and n avoids an overflow; an n above
    // the length makes the right side negative and is caught as well.
    if (start < 0 || n < 0 || start > s->len - n)
        Vesk_fatal("Slice %ld+%ld out of range in a string of length %ld.\n", long(start), long(n), long(s->len));
    // Empty and whole slices need no new characters. In every case the caller gets a reference of
    // its own and keeps the one to s.
    if (!n) return add_ref(empty_vesk_string);
    if (n == s->len) return add_ref(s);
    return debug_make_shared_binary_charspan(CHARSPAN{char_at(s, start), s->size_shift}, n);
}
}

namespace {
// The first occurrence of a non-empty needle in s at or after start, or -1.
ptrdiff_t find_in_string(const vesk_string *s, ptrdiff_t start, const vesk_string *needle) {
    memsearcher searcher;
    vesk_init_memsearch(&searcher, needle->str, needle->size_shift, needle->len, s->len - start);
    CHARSPAN at = searcher.head.vtable->funcN(searcher.head.data, char_at(s, start), s->size_shift,
                                               s->len - start);
    // The byte distance from the beginning of the string is turned into a character index, so the
    // result counts from 0 and not from start.
    return at.ptr ? (static_cast<const char *>(at.ptr) - s->str) >> s->size_shift : -1;
}

// Appends n characters of s from start to r at position out; the new position.
ptrdiff_t copy_into(vesk_string *r, ptrdiff_t out, const vesk_string *s, ptrdiff_t start, ptrdiff_t n) {
    // The width of r must be at least that of s, or converting would cut characters.
    charspan_memcpy(char_at(r, out), r->size_shift, char_at(s, start), s->size_shift, n);
    return out + n;
}

// Gives values up to 35 for 'z' whatever the base; the caller compares the value with its base.
int ascii_digit_value(INT_TYPE c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// isspace is defined for byte values and EOF, so anything else is ruled out before the call.
bool is_space(INT_TYPE c) { return c >= 0 && c < 256 && isspace(c); }

CHARSPAN charspan_at(CHARSPAN p, ptrdiff_t i) {
    return CHARSPAN{static_cast<char *>(p.ptr) + (i << p.shift), p.shift};
}

ptrdiff_t charspan_distance(CHARSPAN from, CHARSPAN to) {
    return (static_cast<char *>(to.ptr) - static_cast<char *>(from.ptr)) >> from.shift;
}
} // namespace

extern "C" {

ptrdiff_t string_search(const vesk_string *haystack, const vesk_string *needle, ptrdiff_t start) {
    if (start < 0) Vesk_fatal("Negative search start %ld.\n", long(start));
    // The range test spares a search that cannot succeed. An empty needle passes and is found at
    // start, provided start is not beyond the end.
    if (!string_range_contains_string(haystack, needle) || start + needle->len > haystack->len) return -1;
    if (!needle->len) return start;
    return find_in_string(haystack, start, needle);
}

vesk_string *string_replace(vesk_string *s, const vesk_string *from, const vesk_string *to) {
    if (!s->len || !string_range_contains_string(s, from)) return add_ref(s);
    int shift = s->size_shift > to->size_shift ? s->size_shift : to->size_shift;
    ptrdiff_t len = s->len;
    if (!from->len) {
        // An empty pattern puts the replacement between neighbouring characters, not at the ends:
        // "abc" with "-" becomes "a-b-c", of length 3 + 2 * 1 = 5.
        len += (ptrdiff_t(s->len) - 1) * to->len;
    } else if (from->len != to->len) {
        ptrdiff_t count = 0;
        // Matches do not overlap: in "aaa" the pattern "aa" is found at 0 and the search goes on
        // at 2. The copying loop below steps the same way, so the length computed here fits what
        // it writes.
        for (ptrdiff_t at = 0; (at = find_in_string(s, at, from)) >= 0; at += from->len) count++;
        if (!count) return add_ref(s);
        // Replacing "," by ", " in "a,b,c" finds 2 matches and gives 5 + 2 * (2 - 1) = 7. With
        // equal lengths no count is needed, so a string without a match is simply rebuilt.
        len += count * (ptrdiff_t(to->len) - from->len);
    }
    vesk_string *r = debug_begin_wide_shared_string(len, shift);
    ptrdiff_t out = 0;
    if (!from->len) {
        for (ptrdiff_t i = 0; i < s->len; i++) {
            if (i) out = copy_into(r, out, to, 0, to->len);
            out = copy_into(r, out, s, i, 1);
        }
    } else {
        ptrdiff_t at = 0;
        for (ptrdiff_t found; (found = find_in_string(s, at, from)) >= 0; at = found + from->len) {
            out = copy_into(r, out, s, at, found - at);
            out = copy_into(r, out, to, 0, to->len);
        }
        copy_into(r, out, s, at, s->len - at);
    }
    // The characters that needed the chosen width may have been replaced, so the width is not
    // taken for granted here as it is in add_shared_strings.
    return end_shared_string(r);
}

CHARSPAN MEMCHR_CHARSPAN(CHARSPAN p, INT_TYPE ch, ptrdiff_t n) {
    // A character wider than the run never occurs in it.
    const void *at = nullptr;
    if (char_shift(ch) <= p.shift && n > 0) {
        switch (p.shift) {
            case 0: at = memchr(p.ptr, ch, size_t(n)); break;
            case 1: at = memchr_16bit(static_cast<const uint16_t *>(p.ptr), uint16_t(ch), size_t(n)); break;
            default: at = memchr_32bit(static_cast<const uint32_t *>(p.ptr), uint32_t(ch), size_t(n)); break;
        }
    }
    return CHARSPAN{const_cast<void *>(at), p.shift};
}

// The span carries no length, so it must end in a character that is no digit, such as the
// terminator. If no number is found, the result is 0 and end stays at the very beginning, before
// any spaces or sign.
INT_TYPE STRTOL_CHARSPAN(CHARSPAN p, CHARSPAN *end, int base) {
    if (end) *end = p;
    if (base > 36) return 0;
    ptrdiff_t i = 0;
    INT_TYPE c = index_charspan(p, 0);
    bool negative = false;
    if (ascii_digit_value(c) < 0) {
        while (is_space(c)) c = index_charspan(p, ++i);
        if (c == '+' || c == '-') {
            negative = c == '-';
            c = index_charspan(p, ++i);
        }
    }
    auto is_x = [](INT_TYPE x) { return x == 'x' || x == 'X'; };
    // As in C, a leading "0x" means 16, another leading 0 means 8, and anything else 10.
    if (base == 0) base = c != '0' ? 10 : is_x(index_charspan(p, i + 1)) ? 16 : 8;
    int digit = ascii_digit_value(c);
    if (digit < 0 || digit >= base) return 0;
    if (base == 16 && c == '0' && is_x(index_charspan(p, i + 1))) {
        int next = ascii_digit_value(index_charspan(p, i + 2));
        // The prefix is skipped just when a hexadecimal digit follows it. For "0xg" the number is
        // the single 0, and end points at the x.
        if (next >= 0 && next < 16) c = index_charspan(p, i += 2);
    }
    // A negative number may be one larger in magnitude, so the smallest INT_TYPE is read without
    // an overflow.
    const uint64_t limit = negative ? uint64_t(MAX_INT_TYPE) + 1 : uint64_t(MAX_INT_TYPE);
    uint64_t value = 0;
    bool overflow = false;
    for (; (digit = ascii_digit_value(c)) >= 0 && digit < base; c = index_charspan(p, ++i)) {
        // After an overflow the remaining digits are still passed over, so end lies behind the
        // whole number.
        if (overflow) continue;
        value = value * uint64_t(base) + uint64_t(digit);
        overflow = value > limit;
    }
    if (end) *end = charspan_at(p, i);
    if (overflow) {
        errno = ERANGE;
        return negative ? MIN_INT_TYPE : MAX_INT_TYPE;
    }
    return negative ? INT_TYPE(-INT64(value)) : INT_TYPE(value);
}
}

extern "C" {

double STRTOD_CHARSPAN(CHARSPAN p, CHARSPAN *end) {
    if (end) *end = p;
    if (!p.ptr) {
        errno = EINVAL;
        return 0;
    }
    ptrdiff_t i = 0;
    INT_TYPE c = index_charspan(p, 0);
    while (is_space(c)) c = index_charspan(p, ++i);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = index_charspan(p, ++i);
    }
    // Digits beyond what a double holds only raise the exponent.
    double mantissa = 0;
    // The digits are gathered as a whole number and the dot lowers the exponent: "12.5" gives
    // mantissa 125 and exponent -1.
    INT64 exponent = 0;
    bool dot = false, digits = false;
    for (;; c = index_charspan(p, ++i)) {
        if (c >= '0' && c <= '9') {
            digits = true;
            // Once another digit could overflow the mantissa it stops growing. A digit dropped
            // before the dot raises the exponent by one; after the dot the raise and the lowering
            // cancel.
            if (mantissa > 1.7976931348623158e307)
                exponent++;
            else
                mantissa = mantissa * 10 + (c - '0');
            if (dot) exponent--;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    // A sign, spaces or a dot alone make no number; end still points to the beginning.
    if (!digits) return 0;
    ptrdiff_t stop = i;
    if (c == 'e' || c == 'E') {
        int saved_errno = errno;
        // STRTOL_CHARSPAN reports an overflow through errno alone, so errno is cleared first and
        // the caller's value restored afterwards, unless the range error is the final result.
        errno = 0;
        CHARSPAN after_e = charspan_at(p, i + 1), exponent_end;
        INT_TYPE e = STRTOL_CHARSPAN(after_e, &exponent_end, 10);
        // An 'e' without a number after it is not part of the input: for "1ex" stop stays before
        // the e.
        if (exponent_end.ptr != after_e.ptr) {
            stop = i + 1 + charspan_distance(after_e, exponent_end);
            if (errno == ERANGE && mantissa != 0) {
                if (end) *end = charspan_at(p, stop);
                if (e < 0) return 0;
                return negative ? -HUGE_VAL : HUGE_VAL;
            }
            exponent += e;
        }
        errno = saved_errno;
    }
    // A dot at the very end is not consumed, so "5." ends after the 5, while "1.e5" is read whole.
    if (stop == i && index_charspan(p, stop - 1) == '.') stop--;
    if (end) *end = charspan_at(p, stop);
    // A zero mantissa ends here whatever the exponent, before a scale is computed that might be
    // far out of range.
    if (mantissa == 0) return 0;
    // The range checks work in long double, whose exponent range holds
    // every power of ten that a double mantissa can meet here.
    long double scale = powl(10.0L, (long double)-exponent);
    // Tests mantissa / scale against DBL_MIN with the division moved to the other side; results
    // below the smallest normal double become 0 with ERANGE.
    if (exponent < 0 && mantissa < DBL_MIN * scale) {
        errno = ERANGE;
        return 0;
    }
    if (exponent > 0 && mantissa > DBL_MAX * scale) {
        errno = ERANGE;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    double value;
    // Dividing by a power of ten rounds better than multiplying by its inexact inverse: 3 / 10
    // gives 0.3, while 3 * 0.1 gives 0.30000000000000004. Exponents below DBL_MIN_10_EXP go
    // through the long double scale, as pow would leave the normal range of a double there.
    if (exponent >= -99 && exponent <= -1)
        value = mantissa / pow(10.0, double(-exponent));
    else if (exponent >= DBL_MIN_10_EXP)
        value = mantissa * pow(10.0, double(exponent));
    else
        value = double(mantissa / scale);
    return negative ? -value : value;
}
}
