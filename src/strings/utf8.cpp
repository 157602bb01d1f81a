/*
 * Converts strings of characters to and from byte strings holding UTF-8 or two-byte units, and
 * replaces characters that are not Unicode scalar values. Encoders work in two passes: the first
 * checks the characters and adds up the exact output size, the second writes into a string of that
 * size. Decoders make one pass, writing into a 32-bit wide draft large enough for the longest
 * possible result, and cut it to the number of characters produced. The UTF-8 functions and the
 * filter hand back a new reference to the input when the result would equal it.
 */
#include "strings/utf8.h"

#include <cstring>

#include "runtime/errors.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"

namespace {
// Does not return, so a decoder holding a draft string has to free it before calling this.
[[noreturn]] void bad_utf8(const char *name, const char *fmt, long a, long b = 0) {
    bad_arg_error(name, nullptr, 0, 1, nullptr, nullptr, fmt, a, b);
}

// Must agree with encode for every character and flag, since the output string is allocated from
// these lengths. A negative character becomes 0x80000000 or more as unsigned, passes every bound
// and takes 7 bytes. With UTF8_SURROGATES, 0x10000 to 0x10ffff take 6 bytes, two halves of three
// bytes each.
int utf8_length(INT_TYPE c, int flags) {
    uint32_t u = uint32_t(c);
    if (u < 0x80) return 1;
    if (u < 0x800) return 2;
    if (u < 0x10000) return 3;
    if (u <= 0x10ffff) return (flags & UTF8_SURROGATES) ? 6 : 4;
    if (u < 0x200000) return 4;
    if (u < 0x4000000) return 5;
    if (c >= 0) return 6;
    return 7;
}

// Writes the low 6 * n bits of c as n bytes, the highest group first, and moves the caller's
// output pointer past them.
void put_continuations(uint8_t *&out, uint32_t c, int n) {
    for (int i = n - 1; i >= 0; i--) *out++ = uint8_t(0x80 | ((c >> (6 * i)) & 0x3f));
}

void encode(uint8_t *&out, INT_TYPE ch, int flags) {
    uint32_t c = uint32_t(ch);
    if (c < 0x80) {
        *out++ = uint8_t(c);
    } else if (c < 0x800) {
        *out++ = uint8_t(0xc0 | c >> 6);
        put_continuations(out, c, 1);
    } else if (c < 0x10000) {
        *out++ = uint8_t(0xe0 | c >> 12);
        put_continuations(out, c, 2);
    } else if ((flags & UTF8_SURROGATES) && c <= 0x10ffff) {
        // For 0x1f600, v is 0xf600, giving the halves 0xd83d and 0xde00. Both are below 0x10000,
        // so the nested calls take the three-byte branch and never come back here.
        uint32_t v = c - 0x10000, high = 0xd800 | v >> 10, low = 0xdc00 | (v & 0x3ff);
        encode(out, INT_TYPE(high), 0);
        encode(out, INT_TYPE(low), 0);
    } else if (c < 0x200000) {
        *out++ = uint8_t(0xf0 | c >> 18);
        put_continuations(out, c, 3);
    } else if (c < 0x4000000) {
        *out++ = uint8_t(0xf8 | c >> 24);
        put_continuations(out, c, 4);
    } else if (ch >= 0) {
        *out++ = uint8_t(0xfc | c >> 30);
        put_continuations(out, c, 5);
    } else {
        *out++ = 0xfe;
        // The lead byte 0xfe carries no bits of the character; the first of the six continuations
        // holds the top two. So -1 becomes fe 83 bf bf bf bf bf.
        put_continuations(out, c, 6);
    }
}

uint16_t unit_at(const p_wchar0 *p, bool little) {
    return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
} // namespace

// All checks happen in the counting pass, before anything is allocated, so an error has no draft
// to release. UTF8_EXTENDED turns both checks off.
vesk_string *string_to_utf8(vesk_string *s, int flags) {
    ptrdiff_t bytes = 0;
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE c = index_shared_string(s, i);
        if (!(flags & UTF8_EXTENDED)) {
            if (c >= 0xd800 && c <= 0xdfff)
                bad_utf8("string_to_utf8",
                         "Character 0x%08x at index %d is in the surrogate range and therefore invalid.\n",
                         long(uint32_t(c)), long(i));
            if (uint32_t(c) > 0x10ffff)
                bad_utf8("string_to_utf8", "Character 0x%08x at index %d is outside the allowed range.\n",
                         long(uint32_t(c)), long(i));
        }
        bytes += utf8_length(c, flags);
    }
    // Each character needs at least one byte, so equal totals mean that all are below 0x80 and
    // already encoded. An empty string also ends here.
    if (bytes == s->len) return add_ref(s);
    vesk_string *r = begin_shared_string(bytes);
    uint8_t *out = STR0(r);
    for (ptrdiff_t i = 0; i < s->len; i++) encode(out, index_shared_string(s, i), flags);
    return end_shared_string(r);
}

vesk_string *utf8_to_string(vesk_string *s, int flags) {
    if (s->size_shift) bad_arg_error("utf8_to_string", nullptr, 0, 1, "string(8bit)", nullptr,
                                     "Bad argument 1 to utf8_to_string(). Expected string(8bit).\n");
    const p_wchar0 *p = STR0(s);
    ptrdiff_t n = s->len, chars = 0;
    // Each character uses up at least one byte, so n characters are always enough room.
    vesk_string *r = begin_wide_shared_string(n, 2);
    p_wchar2 *out = STR2(r);
    for (ptrdiff_t i = 0; i < n;) {
        uint32_t b = p[i];
        int more;
        uint32_t c;
        if (b < 0x80) {
            out[chars++] = INT_TYPE(b);
            i++;
            continue;
        }
        if (b < 0xc0) {
            free_string(r);
            bad_utf8("utf8_to_string", "Invalid continuation character 0x%02x at index %d.\n", long(b), long(i));
        }
        if (b == 0xff) {
            free_string(r);
            bad_utf8("utf8_to_string", "Invalid character 0xff at index %d.\n", long(i));
        }
        // The lead byte gives the number of continuations and the first bits of the character. For
        // e2 82 ac, more is 2 and c starts as 2, then becomes 0x82 and finally 0x20ac.
        if (b < 0xe0) more = 1, c = b & 0x1f;
        else if (b < 0xf0) more = 2, c = b & 0x0f;
        else if (b < 0xf8) more = 3, c = b & 0x07;
        else if (b < 0xfc) more = 4, c = b & 0x03;
        else if (b < 0xfe) more = 5, c = b & 0x01;
        else more = 6, c = 0;
        // Lead bytes from 0xf8 up are refused before their continuations are read. Four-byte
        // sequences can still exceed 0x10ffff and are checked once decoded.
        if (more > 3 && !(flags & UTF8_EXTENDED)) {
            free_string(r);
            bad_utf8("utf8_to_string",
                     "UTF-8 sequence beginning with 0x%02x at index %d would decode to a character outside the valid UTF-8 range.\n",
                     long(b), long(i));
        }
        // Keeps the position of the lead byte for error messages, as i moves on through the
        // continuations.
        ptrdiff_t start = i++;
        for (int k = 0; k < more; k++, i++) {
            if (i >= n) {
                free_string(r);
                bad_arg_error("utf8_to_string", nullptr, 0, 1, nullptr, nullptr,
                              "Truncated UTF-8 sequence at end of string.\n");
            }
            if ((p[i] & 0xc0) != 0x80) {
                free_string(r);
                bad_utf8("utf8_to_string", "Expected continuation character at index %d, got 0x%02x.\n",
                         long(i), long(p[i]));
            }
            c = c << 6 | (p[i] & 0x3f);
        }
        static const uint32_t shortest[] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000u};
        // The table is indexed by continuation count and holds the smallest character needing that
        // many. c0 80 decodes to 0 with one continuation, below 0x80, so it is rejected.
        if (more < 6 && c < shortest[more]) {
            free_string(r);
            bad_utf8("utf8_to_string", "UTF-8 sequence beginning with 0x%02x at index %d is a non-shortest form.\n",
                     long(b), long(start));
        }
        if (!(flags & UTF8_EXTENDED) && more == 3 && c > 0x10ffff) {
            free_string(r);
            bad_utf8("utf8_to_string",
                     "UTF-8 sequence beginning with 0x%02x at index %d would decode to a character outside the valid UTF-8 range.\n",
                     long(b), long(start));
        }
        // A low half joins the high half stored just before it, overwriting that slot, so chars
        // stays put. ed a0 bd ed b8 80 gives 0xd83d, then 0xde00, which merge into 0x1f600.
        if (c >= 0xdc00 && c <= 0xdfff && (flags & UTF8_SURROGATES) && chars > 0 &&
            out[chars - 1] >= 0xd800 && out[chars - 1] <= 0xdbff) {
            out[chars - 1] = INT_TYPE(0x10000 + ((uint32_t(out[chars - 1]) & 0x3ff) << 10) + (c & 0x3ff));
            continue;
        }
        // Under UTF8_SURROGATES a high half passes, so that the next sequence can join it. A low
        // half reaching this test had no high half before it.
        if (!(flags & UTF8_EXTENDED) && c >= 0xd800 && c <= 0xdfff && !(flags & UTF8_SURROGATES && c < 0xdc00)) {
            free_string(r);
            bad_utf8("utf8_to_string",
                     "UTF-8 sequence beginning with 0x%02x at index %d would decode to a UTF-16 surrogate character.\n",
                     long(b), long(start));
        }
        out[chars++] = INT_TYPE(c);
    }
    if (chars == n) {
        free_string(r);
        return add_ref(s);
    }
    return end_and_resize_shared_string(r, chars);
}

vesk_string *string_to_unicode(vesk_string *s, int byte_order) {
    if (byte_order < 0 || byte_order > 2)
        bad_arg_error("string_to_unicode", nullptr, 0, 2, "int(0..2)|void", nullptr,
                      "Bad argument 2 to string_to_unicode(). Expected int(0..2)|void.\n");
    bool little = byte_order != 0;
    ptrdiff_t units = 0;
    // Runs from the end, so of several bad characters the one nearest the end is met first.
    for (ptrdiff_t i = s->len - 1; i >= 0; i--) {
        INT_TYPE c = index_shared_string(s, i);
        if (c == 0xfffe || c == 0xffff)
            Vesk_error("Illegal character 0x%04x (index %ld) is not a Unicode character.", int(c), long(i));
        if (c < 0 || c > 0x10ffff)
            Vesk_error("Character 0x%08x (index %ld) is out of range (0x00000000..0x0010ffff).", unsigned(c),
                       long(i));
        units += c > 0xffff ? 2 : 1;
    }
    vesk_string *r = begin_shared_string(units * 2);
    p_wchar0 *out = STR0(r);
    // Writes one 16-bit unit and advances out; 0xd83d becomes 3d d8 when little, otherwise d8 3d.
    auto put = [&](uint32_t u) {
        *out++ = uint8_t(little ? u : u >> 8);
        *out++ = uint8_t(little ? u >> 8 : u);
    };
    for (ptrdiff_t i = 0; i < s->len; i++) {
        uint32_t c = uint32_t(index_shared_string(s, i));
        if (c > 0xffff) {
            put(0xd800 + ((c - 0x10000) >> 10));
            put(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            put(c);
        }
    }
    return end_shared_string(r);
}

vesk_string *unicode_to_string(vesk_string *s, int byte_order) {
    if (s->size_shift) bad_arg_error("unicode_to_string", nullptr, 0, 1, "string(8bit)", nullptr,
                                     "Bad argument 1 to unicode_to_string(). Expected string(8bit).\n");
    if (s->len & 1) bad_arg_error("unicode_to_string", nullptr, 0, 1, nullptr, nullptr, "String length is odd.\n");
    if (byte_order > 2)
        bad_arg_error("unicode_to_string", nullptr, 0, 2, "int(0..2)|void", nullptr,
                      "Bad argument 2 to unicode_to_string(). Expected int(0..2)|void.\n");
    const p_wchar0 *p = STR0(s);
    ptrdiff_t n = s->len;
    bool little = byte_order > 0;
    // A leading byte order mark overrides byte_order and is dropped from the result: ff fe 41 00
    // gives the single character 0x41.
    if (n >= 2 && p[0] == 0xff && p[1] == 0xfe) {
        little = true;
        p += 2;
        n -= 2;
    } else if (n >= 2 && p[0] == 0xfe && p[1] == 0xff) {
        little = false;
        p += 2;
        n -= 2;
    }
    ptrdiff_t units = n / 2;
    vesk_string *r = begin_wide_shared_string(units, 2);
    ptrdiff_t chars = 0;
    for (ptrdiff_t i = 0; i < units; i++) {
        uint32_t u = unit_at(p + 2 * i, little);
        // The bound on i + 1 keeps the look-ahead inside the string. A half without its partner is
        // stored unchanged as one character.
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units) {
            uint32_t low = unit_at(p + 2 * i + 2, little);
            if (low >= 0xdc00 && low <= 0xdfff) {
                STR2(r)[chars++] = INT_TYPE(0x10000 + ((u & 0x3ff) << 10) + (low & 0x3ff));
                i++;
                continue;
            }
        }
        STR2(r)[chars++] = INT_TYPE(u);
    }
    return end_and_resize_shared_string(r, chars);
}

vesk_string *string_filter_non_unicode(vesk_string *s, int) {
    INT_TYPE min, max;
    check_string_range(s, 1, &min, &max);
    // The range read back may be wider than the characters present. That only costs a scan,
    // because both shortcuts need the whole range to lie on one side.
    if (!s->len || (min >= 0 && max <= 0xD7FF)) return add_ref(s);
    constexpr INT_TYPE replacement = 0xFFFD;
    // True when the entire range falls in one invalid region, such as 0xdc00 to 0xdfff, so every
    // character is replaced without looking at it.
    bool none_valid = max < 0 || min > 0x10FFFF || (min >= 0xD800 && max <= 0xDFFF);
    string_builder sb;
    init_string_builder_alloc(&sb, s->len, 1);
    if (none_valid) {
        string_builder_putchars(&sb, replacement, s->len);
    } else {
        for (ptrdiff_t i = 0; i < s->len; i++) {
            INT_TYPE c = index_shared_string(s, i);
            bool scalar = c >= 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
            string_builder_putchar(&sb, scalar ? c : replacement);
        }
    }
    return finish_string_builder(&sb);
}
