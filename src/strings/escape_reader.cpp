/*
 * Decodes one backslash escape, with a single template behind the readers of all three widths. The
 * digit loops have no length argument: they stop at the terminating 0 because it is no digit, so
 * the text must end with one. Lengths count characters, not bytes, and a failing status leaves
 * *value unwritten.
 */
#include "strings/escape_reader.h"

#include <cstdint>

#include "compiler/compiler_messages.h"
#include "program/program.h"

namespace {
// The value of a hexadecimal digit, or -1.
int hex_digit(int64_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Exactly digits hexadecimal digits after the letter at s[0]; the doubled
// letter stands for a backslash, so that the text after it reads plainly.
template <class C>
int fixed_hex(const C *s, int digits, int short_status, p_wchar2 *value, ptrdiff_t *length) {
    if (s[1] == s[0]) {
        *value = '\\';
        *length = 1;
        return ESCAPE_OK;
    }
    uint32_t v = 0;
    for (int i = 1; i <= digits; i++) {
        int d = hex_digit(s[i]);
        if (d < 0) {
            *length = i;
            return short_status;
        }
        v = v * 16 + uint32_t(d);
    }
    *value = p_wchar2(v);
    *length = digits + 1;
    return ESCAPE_OK;
}

template <class C> int parse_escape(const C *s, p_wchar2 *value, ptrdiff_t *length) {
    int64_t c = s[0];
    *length = 1;
    switch (c) {
    case 0: return ESCAPE_END_OF_TEXT;
    case '\n': return ESCAPE_NEWLINE;
    case '\r': return ESCAPE_CARRIAGE_RETURN;
    case 'a': *value = 7; return ESCAPE_OK;
    case 'b': *value = 8; return ESCAPE_OK;
    case 't': *value = 9; return ESCAPE_OK;
    case 'n': *value = 10; return ESCAPE_OK;
    case 'v': *value = 11; return ESCAPE_OK;
    case 'f': *value = 12; return ESCAPE_OK;
    case 'r': *value = 13; return ESCAPE_OK;
    case 'e': *value = 27; return ESCAPE_OK;
    // Outside a compilation, or in a later pass, the digit is accepted silently.
    case '8': case '9':
        if (Vesk_compiler && Vesk_compiler->compiler_pass == 1)
            yywarning("%c is not a valid octal digit.", int(c));
        *value = p_wchar2(c);
        return ESCAPE_OK;
    case 'u': return fixed_hex(s, 4, ESCAPE_SHORT_U, value, length);
    case 'U': return fixed_hex(s, 8, ESCAPE_SHORT_BIG_U, value, length);
    }
    if (c >= '0' && c <= '7') {
        uint32_t v = uint32_t(c - '0');
        bool too_large = false;
        ptrdiff_t n = 1;
        // The number of digits is not limited to three: \1234 is one escape of value 668.
        for (; s[n] >= '0' && s[n] <= '7'; n++) {
            // From 2^29 on, another factor of 8 would overflow 32 bits. v then stays put while the
            // loop still consumes digits, so that length covers them all.
            if (v >= 0x20000000) too_large = true;
            else v = v * 8 + uint32_t(s[n] - '0');
        }
        *length = n;
        if (too_large) return ESCAPE_OCTAL_TOO_LARGE;
        *value = p_wchar2(v);
        return ESCAPE_OK;
    }
    // A bare \x without digits is accepted as value 0 with length 1. \xffffffff is the largest
    // value; a ninth significant digit makes it too large.
    if (c == 'x') {
        uint32_t v = 0;
        bool too_large = false;
        ptrdiff_t n = 1;
        for (int d; (d = hex_digit(s[n])) >= 0; n++) {
            if (v >= 0x10000000) too_large = true;
            else v = v * 16 + uint32_t(d);
        }
        *length = n;
        if (too_large) return ESCAPE_HEX_TOO_LARGE;
        *value = p_wchar2(v);
        return ESCAPE_OK;
    }
    if (c == 'd') {
        uint64_t v = 0;
        bool too_large = false;
        ptrdiff_t n = 1;
        for (; s[n] >= '0' && s[n] <= '9'; n++) {
            // 64 bits leave room to pass the limit before testing it: 4294967295 is accepted,
            // 4294967296 is not. Growth stops there, so v itself cannot wrap.
            if (!too_large) v = v * 10 + uint64_t(s[n] - '0');
            if (v > UINT32_MAX) too_large = true;
        }
        *length = n;
        if (too_large) return ESCAPE_DECIMAL_TOO_LARGE;
        *value = p_wchar2(uint32_t(v));
        return ESCAPE_OK;
    }
    *value = p_wchar2(c);
    // Characters without a case above, such as a quote or a backslash, stand for themselves.
    return ESCAPE_OK;
}
} // namespace

extern "C" {

int parse_escape0(const p_wchar0 *s, p_wchar2 *value, ptrdiff_t *length) {
    return parse_escape(s, value, length);
}

int parse_escape1(const p_wchar1 *s, p_wchar2 *value, ptrdiff_t *length) {
    return parse_escape(s, value, length);
}

int parse_escape2(const p_wchar2 *s, p_wchar2 *value, ptrdiff_t *length) {
    return parse_escape(s, value, length);
}

// Any shift other than 0 or 1 is read as 32-bit text.
int parse_escape_by_width(const void *s, int shift, p_wchar2 *value, ptrdiff_t *length) {
    switch (shift) {
    case 0: return parse_escape0(static_cast<const p_wchar0 *>(s), value, length);
    case 1: return parse_escape1(static_cast<const p_wchar1 *>(s), value, length);
    default: return parse_escape2(static_cast<const p_wchar2 *>(s), value, length);
    }
}
}
