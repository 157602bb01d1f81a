/*
 * Turns source bytes into text before preprocessing. recode_source guesses the encoding from the
 * first two bytes, cpp_decode_charset asks the handler chain for a named charset, and filter_bom
 * removes byte order marks from wide text. recode_source and filter_bom take over the caller's
 * reference and return the same string or a replacement, so callers must go on with the result
 * alone. cpp_decode_include joins these steps for included files.
 */
#include "preprocessor/cpp_charset.h"

#include <cstring>

#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_state.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/utf8.h"

namespace {
// Reads big-endian groups of four: 00 00 00 23 becomes 0x23, '#'. A length that is no multiple of
// four is returned unchanged.
vesk_string *decode_ucs4(vesk_string *data) {
    if (data->len % 4) return data;
    const p_wchar0 *p = STR0(data);
    vesk_string *r = begin_wide_shared_string(data->len / 4, 2);
    for (ptrdiff_t i = 0; i < data->len / 4; i++)
        STR2(r)[i] = INT_TYPE(uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                              uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3]);
    free_string(data);
    return end_shared_string(r);
}

// unicode_to_string under a recovery point: null when it raised.
vesk_string *decoded_or_null(vesk_string *s) {
    recovery_context rc;
    // An error raised by unicode_to_string lands here. It is cleared, so the caller sees just the
    // null and no exception stays pending.
    if (SETJMP(rc)) {
        UNSETJMP(rc);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        return nullptr;
    }
    vesk_string *r = unicode_to_string(s, 0);
    UNSETJMP(rc);
    return r;
}

// Needs at least two bytes, which recode_source has checked. An odd length or a failed decoding
// returns data unchanged.
vesk_string *decode_utf16(vesk_string *data) {
    if (data->len % 2) return data;
    const p_wchar0 *p = STR0(data);
    vesk_string *big_endian = data;
    // A second byte of 0 (23 00 for '#') or 0xfe (the mark ff fe) means little-endian. The pairs
    // are swapped, since the decoder is given big-endian text.
    if (p[1] == 0 || p[1] == 0xfe) {
        vesk_string *swapped = begin_shared_string(data->len);
        for (ptrdiff_t i = 0; i < data->len; i += 2) {
            STR0(swapped)[i] = p[i + 1];
            STR0(swapped)[i + 1] = p[i];
        }
        big_endian = end_shared_string(swapped);
    }
    vesk_string *r = decoded_or_null(big_endian);
    // Frees the swapped copy only; when nothing was swapped, big_endian is data itself.
    if (big_endian != data) free_string(big_endian);
    if (!r) return data;
    free_string(data);
    return r;
}

bool is_white(INT_TYPE c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The charset that a decoded first line "#charset NAME" names, or null.
vesk_string *charset_of_first_line(const vesk_string *line) {
    if (line->size_shift || line->len < 8 || STR0(line)[0] != '#') return nullptr;
    const p_wchar0 *p = STR0(line);
    ptrdiff_t i = 1, n = line->len;
    while (i < n && is_white(p[i])) i++;
    if (n - i < 8 || memcmp(p + i, "charset", 7) || !is_white(p[i + 7])) return nullptr;
    i += 7;
    while (i < n && is_white(p[i])) i++;
    ptrdiff_t start = i;
    while (i < n && !is_white(p[i])) i++;
    if (i == start) return nullptr;
    return make_shared_binary_string(reinterpret_cast<const char *>(p + start), i - start);
}

// Decodes the first line as ebcdic-us only to learn the charset that it names, then decodes the
// rest with that one. Every failure returns data as it came; failed decodings are also reported
// through the state.
vesk_string *decode_ebcdic(vesk_string *data, cpp_state *state) {
    const p_wchar0 *p = STR0(data);
    const void *nl = memchr(p, 0x0a, size_t(data->len));
    if (!nl) return data;
    ptrdiff_t line_len = static_cast<const p_wchar0 *>(nl) - p;
    // "#charset" alone takes eight bytes and the blank after it a ninth, so a shorter line cannot
    // name a charset.
    if (line_len < 9) return data;
    vesk_string *first = make_shared_binary_string(reinterpret_cast<const char *>(p), line_len);
    vesk_string *ebcdic = make_shared_string("ebcdic-us");
    vesk_string *line = cpp_decode_charset(state, first, ebcdic);
    free_string(first);
    free_string(ebcdic);
    if (!line) {
        cpp_handle_exception(state, "Error decoding with charset 'ebcdic-us'");
        return data;
    }
    vesk_string *name = charset_of_first_line(line);
    free_string(line);
    if (!name) return data;
    // The rest starts at the line feed itself, so the dropped first line still leaves its line end
    // behind.
    vesk_string *rest = make_shared_binary_string(reinterpret_cast<const char *>(p + line_len),
                                                  data->len - line_len);
    vesk_string *decoded = cpp_decode_charset(state, rest, name);
    free_string(rest);
    if (!decoded) {
        cpp_handle_exception(state, "Error decoding with charset %S", name);
        free_string(name);
        return data;
    }
    free_string(name);
    free_string(data);
    return decoded;
}
} // namespace

vesk_string *recode_source(vesk_string *data, cpp_state *state) {
    if (data->size_shift || data->len < 2) return data;
    p_wchar0 b0 = STR0(data)[0], b1 = STR0(data)[1];
    // Two zero bytes begin a big-endian 32-bit character below 0x10000.
    if (b0 == 0 && b1 == 0) return decode_ucs4(data);
    // Either a byte order mark, or exactly one zero byte in the first pair, as an ASCII character
    // has in 16 bits.
    if (b0 == 0xfe || b0 == 0xff || (b0 == 0) != (b1 == 0)) return decode_utf16(data);
    // 0x7b is '#' in EBCDIC, so a charset line may follow.
    if (b0 == 0x7b) return decode_ebcdic(data, state);
    return data;
}

// Marks are removed wherever they stand, not only at the start. 8-bit text cannot hold 0xfeff and
// returns at once; the first pass counts what is kept, to size the new string.
vesk_string *filter_bom(vesk_string *s) {
    if (!s->size_shift) return s;
    ptrdiff_t kept = 0;
    for (ptrdiff_t i = 0; i < s->len; i++)
        if (index_shared_string(s, i) != 0xfeff) kept++;
    if (kept == s->len) return s;
    vesk_string *r = begin_wide_shared_string(kept, s->size_shift);
    CHARSPAN to = string_charspan(r);
    ptrdiff_t j = 0;
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE c = index_shared_string(s, i);
        if (c != 0xfeff) set_index_charspan(to, j++, c);
    }
    free_string(s);
    return end_shared_string(r);
}

// Borrows text and charset and returns a new reference. Null means that the handler raised an
// error or gave no string; throw_value is left for the caller to deal with.
vesk_string *cpp_decode_charset(cpp_state *state, vesk_string *text, vesk_string *charset) {
    push_string(add_ref(text));
    push_string(add_ref(charset));
    if (!safe_apply_handler("decode_charset", state->handler, state->compat_handler, 2, 1u << T_STRING))
        return nullptr;
    if (Vesk_sp()[-1].type != T_STRING) { // no one in the chain decodes
        pop_stack();
        return nullptr;
    }
    // The reference is taken before the pop, which may drop the last other one.
    vesk_string *r = add_ref(Vesk_sp()[-1].u.string);
    pop_stack();
    return r;
}

// Takes over contents in every case, so after a null the caller has nothing to free. Automatic
// conversion goes before a named charset.
vesk_string *cpp_decode_include(cpp_state *state, vesk_string *contents) {
    if (state->auto_convert) {
        contents = recode_source(contents, state);
    } else if (state->charset) {
        vesk_string *decoded = cpp_decode_charset(state, contents, state->charset);
        free_string(contents);
        if (!decoded) {
            cpp_handle_exception(state, "Charset decoding failed for included file.");
            return nullptr;
        }
        contents = decoded;
    }
    return filter_bom(contents);
}
