/*
 * Walks a format and an input side by side and leaves one value on the value stack for each
 * conversion that is not ignored. The run loop matches literal text, collects the modifiers of a
 * directive in the scanner's fields and hands the specifier to conversion, which picks the method
 * that reads the input. The first mismatch ends the scan, with the values found so far still on
 * the stack. A "%{" group starts a nested scan of its body through scan_with_format, so the engine
 * is recursive. Everything is templated on the two character types, and the end of the file
 * instantiates the nine combinations.
 */
#include "library/sscanf_engine.h"

#include <cstdint>
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "library/sscanf_set.h"
#include "runtime/array_stack.h"
#include "runtime/bignum.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"
#include "strings/stralloc.h"
#include "strings/vesk_search.h"

namespace {

// Character codes: 8- and 16-bit characters unsigned, 32-bit ones signed.
template <class C> INT_TYPE code(C c) { return INT_TYPE(c); }

// Outside 0 to 255 (negative 32-bit codes included).
inline bool wide(INT_TYPE c) { return uint32_t(c) > 255; }

inline bool is_white(INT_TYPE c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Letters of either case count on from 10, so 'g' is 16 and ends a hexadecimal number. 99 lies
// above every base used here, which lets one comparison with the base reject any non-digit.
inline int digit_value(INT_TYPE c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'z') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return int(c - 'A' + 10);
    return 99;
}

inline vesk_string *make_string(const p_wchar0 *s, ptrdiff_t n) { return make_shared_binary_string0(s, n); }
inline vesk_string *make_string(const p_wchar1 *s, ptrdiff_t n) { return make_shared_binary_string1(s, n); }
inline vesk_string *make_string(const p_wchar2 *s, ptrdiff_t n) { return make_shared_binary_string2(s, n); }

template <class C> int shift_of() { return sizeof(C) == 1 ? 0 : sizeof(C) == 2 ? 1 : 2; }

// Room for one more value on the stack.
void check_room() {
    custom_check_stack(1, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), 1L);
}

// Reads an integer from in[*pos] up to in[limit], as the number reader
// does: white space, one sign, for base 16 (2) a "0x" ("0b") prefix when a
// digit of the base follows it, base 0 taken from the prefix; at most
// max_digits digits (-1: no limit). Pushes the value (a big integer beyond
// the 32-bit range) and moves *pos past the digits; false, pushing
// nothing, when no digit follows.
template <class I>
bool read_integer(const I *in, ptrdiff_t *pos, ptrdiff_t limit, int base, ptrdiff_t max_digits, bool skip_white) {
    // The work is done on a copy, so that *pos is unchanged when no digit is found.
    ptrdiff_t p = *pos;
    if (skip_white)
        while (p < limit && is_white(code(in[p]))) p++;
    bool negative = false;
    if (p < limit && (in[p] == '+' || in[p] == '-')) negative = in[p++] == '-';
    // The digit after the prefix is checked too: in base 16, "0x1f" skips two characters, while
    // "0xg" reads the 0 and stops at the x. Subtracting 32 gives the upper-case letter.
    auto prefixed = [&](INT_TYPE lower, int b) {
        return p + 2 < limit && in[p] == '0' && (code(in[p + 1]) == lower || code(in[p + 1]) == lower - 32) &&
               digit_value(code(in[p + 2])) < b;
    };
    // A leading zero that selects base 8 is not skipped but read as a digit, so "017" gives 15,
    // and a lone "0" still has a digit and gives 0.
    if (base == 0) {
        if (p + 1 < limit && in[p] == '0' && (in[p + 1] == 'x' || in[p + 1] == 'X')) base = 16;
        else if (p + 1 < limit && in[p] == '0' && (in[p + 1] == 'b' || in[p + 1] == 'B')) base = 2;
        else if (p < limit && in[p] == '0') base = 8;
        else base = 10;
    }
    if ((base == 16 && prefixed('x', 16)) || (base == 2 && prefixed('b', 2))) p += 2;
    // Digits are counted from here, so a sign or prefix does not use up the width: "%2x" on
    // "0x123" reads 12 and gives 18.
    ptrdiff_t start = p;
    uint64_t value = 0;
    bool big = false;
    while (p < limit && (max_digits < 0 || p - start < max_digits)) {
        int d = digit_value(code(in[p]));
        if (d >= base) break;
        // Once the value passes the limit it is no longer updated and the loop just finds the end
        // of the digits. Before that it is at most 2147483648, so the multiplication cannot
        // overflow 64 bits.
        if (!big) {
            value = value * uint64_t(base) + uint64_t(d);
            if (value > uint64_t(MAX_INT_TYPE) + 1) big = true;
        }
        p++;
    }
    if (p == start) return false;
    check_room();
    // The limit above lets 2147483648 through because its negative is still a plain int. Without
    // the sign it becomes a big integer.
    if (!big && (value <= uint64_t(MAX_INT_TYPE) || negative)) {
        push_int(negative ? INT_TYPE(-int64_t(value)) : INT_TYPE(value));
    } else {
        svalue r;
        // The digits are converted again from the input, since the accumulated value stopped
        // growing when it became too large.
        convert_digits_to_bignum(&r, CHARSPAN{const_cast<I *>(in + start), shift_of<I>()}, p - start, base, negative);
        *Vesk_sp()++ = r;
    }
    *pos = p;
    return true;
}

// Pushes the integer spelled by n bytes, most significant first, negative
// when the first is taken as signed; beyond the 32-bit range a big integer
// made of its hexadecimal digits.
void push_bytes_integer(const uint8_t *bytes, ptrdiff_t n, bool is_signed) {
    check_room();
    bool negative = is_signed && n > 0 && (bytes[0] & 0x80);
    // Leading bytes that merely repeat the sign are dropped, so that a long run with a small value
    // still takes the short way.
    uint8_t fill = negative ? 0xff : 0;
    ptrdiff_t first = 0;
    while (first < n && bytes[first] == fill) first++;
    // Seven bytes leave room for the sign in 64 bits. Starting from -1 puts back the sign bytes
    // that were dropped: signed FF FE skips the first byte and gives -2. With no bytes at all the
    // result is 0.
    if (n - first <= 7) {
        int64_t v = negative ? -1 : 0;
        for (ptrdiff_t i = first; i < n; i++) v = int64_t(uint64_t(v) << 8 | bytes[i]);
        if (v >= MIN_INT_TYPE && v <= MAX_INT_TYPE) {
            push_int(INT_TYPE(v));
            return;
        }
    }
    // The digits of the magnitude (the two's complement negation of a
    // negative value) stay on the stack while the big integer is made, so
    // that an error releases them.
    vesk_string *digits = begin_shared_string(2 * n);
    push_string(digits);
    static const char hex[] = "0123456789abcdef";
    // Negation inverts the bytes and adds one, starting at the least significant byte, so the
    // carry begins at 1. FF 7F FF FF FF becomes 00 80 00 00 01, the magnitude of -2147483649.
    unsigned carry = 1;
    for (ptrdiff_t i = n - 1; i >= 0; i--) {
        unsigned b = bytes[i];
        if (negative) {
            b = (~b & 0xffu) + carry;
            carry = b >> 8;
            b &= 0xffu;
        }
        digits->str[2 * i] = hex[b >> 4];
        digits->str[2 * i + 1] = hex[b & 15];
    }
    svalue r;
    convert_digits_to_bignum(&r, CHARSPAN{digits->str, 0}, 2 * n, 16, negative);
    // The digits are released before the result takes their place on the stack.
    pop_stack();
    *Vesk_sp()++ = r;
}

// The state of a single scan. A nested group gets a scanner of its own, with positions and
// counters that start at zero.
template <class I, class F> struct scanner {
    const I *in;
    // ip is the next input character to read, and fp below is its counterpart in the format.
    ptrdiff_t in_len, ip;
    const F *fmt;
    ptrdiff_t fmt_len, fp;
    int flags;
    // Conversions done so far, the ignored ones included.
    int count;
    // Input characters consumed by conversions marked '!', which %n leaves out of its position.
    ptrdiff_t uncounted;

    // Directive state.
    bool ignore, is_signed, little, not_counted;
    // Its meaning depends on the conversion: the most digits of an integer, the exact length for
    // %s and sets, the number of bytes for %c, %F and %H, and the furthest reach of %O.
    ptrdiff_t width; // -1 when none

    // The set starting at fmt[start]; raises for a broken one.
    void read_set(ptrdiff_t start, sscanf_set *set, ptrdiff_t *close) {
        INT_TYPE inverted[2] = {0, 0};
        // The returned error text serves as the format of the message, with the two numbers as its
        // arguments.
        const char *error = read_sscanf_set(fmt, start, fmt_len, flags, set, close, inverted);
        if (error) Vesk_error(error, int(inverted[0]), int(inverted[1]));
    }


    // A run of length 0 may have no characters at all, so nothing is read then.
    void push_input_string(ptrdiff_t from, ptrdiff_t to) {
        check_room();
        push_string(to > from ? make_string(in + from, to - from) : make_shared_binary_string("", 0));
    }

    // These methods share one contract. On success a method pushes exactly one value and moves ip
    // past what it read, and on false it has pushed nothing. The run loop depends on this when it
    // drops an ignored value with a single pop.
    bool scan_string();
    bool scan_set();
    bool scan_literal();
    bool scan_iteration();
    bool scan_float();
    bool scan_ieee();
    bool scan_bytes();
    bool scan_counted_string();
    bool conversion(INT_TYPE c);
    int run(ptrdiff_t *position, int *completed);
};

// %s without a width ends before the first stop character of the next
// conversion, or at literal text the format continues with.
template <class I, class F> bool scanner<I, F>::scan_string() {
    ptrdiff_t start = ip;
    if (width >= 0) {
        if (in_len - ip < width) return false;
        push_input_string(ip, ip + width);
        ip += width;
        return true;
    }
    // %n and %*n consume no input, so the end of the string is decided by what follows them in the
    // format.
    ptrdiff_t q = fp;
    while (q + 1 < fmt_len && fmt[q] == '%' &&
           (fmt[q + 1] == 'n' || (fmt[q + 1] == '*' && q + 2 < fmt_len && fmt[q + 2] == 'n')))
        q += fmt[q + 1] == 'n' ? 2 : 3;
    if (q == fmt_len) {
        push_input_string(ip, in_len);
        ip = in_len;
        return true;
    }
    if (fmt[q] == '%' && (q + 1 == fmt_len || fmt[q + 1] != '%')) {
        ptrdiff_t r = q + 1;
        if (r < fmt_len && fmt[r] == '*') r++;
        if (r == fmt_len) Vesk_error("%% without conversion specifier.\n");
        ptrdiff_t end = ip;
        auto stop_before = [&](auto is_stop) {
            while (end < in_len && !is_stop(code(in[end]))) end++;
        };
        // The string ends before the first character at which the next conversion could start, and
        // that character is left for it: "%s%d" on "abc-12" gives "abc" and then -12. Characters
        // outside 0 to 255 end it as well.
        switch (code(fmt[r])) {
            case 'd':
            case 'D': stop_before([](INT_TYPE c) { return (c >= '0' && c <= '9') || c == '-' || wide(c); }); break;
            case 'f': stop_before([](INT_TYPE c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || wide(c); }); break;
            case 'o': stop_before([](INT_TYPE c) { return (c >= '0' && c <= '7') || wide(c); }); break;
            case 'x':
                stop_before([](INT_TYPE c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || wide(c); });
                break;
            case '[': {
                sscanf_set set;
                ptrdiff_t close;
                // The set is read here just to find the stop character. fp stays where it is, so
                // scan_set reads the same set again when its turn comes.
                read_set(r + 1, &set, &close);
                while (end < in_len && !sscanf_set_matches(&set, code(in[end]))) end++;
                free_sscanf_set(&set);
                break;
            }
            // Two strings in a row have nothing that could mark where the first one ends.
            case 's': Vesk_error("Illegal to have two adjecent %%s.\n");
            default: end = in_len; break;
        }
        push_input_string(ip, end);
        ip = end;
        return true;
    }
    // Literal text up to the next single '%'; "%%" stands for one '%'.
    ptrdiff_t text_start = q, text_end = q;
    // A "%%" takes two characters in the format but one in the input, which rules out a direct
    // comparison of memory.
    bool has_percent = false;
    while (text_end < fmt_len) {
        if (fmt[text_end] == '%') {
            if (text_end + 1 < fmt_len && fmt[text_end + 1] == '%') {
                has_percent = true;
                text_end += 2;
                continue;
            }
            break;
        }
        text_end++;
    }
    // The text's length in input characters.
    ptrdiff_t text_len = 0;
    // Each '%' in this range is the first of a pair, so "a%%b" counts as three characters.
    for (ptrdiff_t k = text_start; k < text_end; k += fmt[k] == '%' ? 2 : 1) text_len++;
    ptrdiff_t found = -1;
    if (text_len > in_len - ip) {
        // Too long to occur.
    } else if (sizeof(I) == 1 && sizeof(F) == 1 && !has_percent) {
        // With 8-bit characters on both sides and no pairs, the text can be searched for as plain
        // bytes.
        const char *at = my_memmem(reinterpret_cast<const char *>(fmt + text_start), text_len,
                                   reinterpret_cast<const char *>(in + ip), in_len - ip);
        if (at) found = at - reinterpret_cast<const char *>(in);
    } else {
        // The bound on at keeps in[i] inside the input, because a comparison never advances
        // further than text_len characters.
        for (ptrdiff_t at = ip; at + text_len <= in_len && found < 0; at++) {
            ptrdiff_t i = at, k = text_start;
            while (k < text_end && code(in[i]) == code(fmt[k])) {
                i++;
                k += fmt[k] == '%' ? 2 : 1;
            }
            if (k == text_end) found = at;
        }
    }
    if (found < 0) {
        ip = start;
        return false;
    }
    push_input_string(ip, found);
    // The text is consumed on both sides, so the run loop does not match it again. For "%s, %d" on
    // "ab, 7" it is found at 2, "ab" is pushed, ip becomes 4 and fp stands at "%d".
    ip = found + text_len;
    fp = text_end;
    return true;
}

// Without a width the longest matching run is taken, and an empty run succeeds with an empty
// string.
template <class I, class F> bool scanner<I, F>::scan_set() {
    sscanf_set set;
    ptrdiff_t close;
    read_set(fp, &set, &close);
    fp = close + 1;
    ptrdiff_t end = ip;
    while (end < in_len && (width < 0 || end - ip < width) && sscanf_set_matches(&set, code(in[end]))) end++;
    free_sscanf_set(&set);
    // A width is an exact length, not a maximum: "%3[a-z]" on "ab1" matches two characters and
    // fails. The set has been released by now, so both ways out are covered.
    if (width >= 0 && end - ip != width) return false;
    push_input_string(ip, end);
    ip = end;
    return true;
}

// A value literal within in[ip] to in[limit]: a quoted string, a quoted
// character or an integer, after any other characters.
template <class I, class F> bool scanner<I, F>::scan_literal() {
    if (ip >= in_len) return false;
    // The width is compared with what is left before it is added to ip, so a huge width cannot
    // overflow the sum.
    ptrdiff_t limit = width < 0 || width > in_len - ip ? in_len : ip + width;
    ptrdiff_t p = ip;
    while (p < limit && in[p] != '"' && in[p] != '\'' && !(in[p] >= '0' && in[p] <= '9')) p++;
    if (p == limit) return false;
    // Reads the escape after a backslash at in[*at]; digit runs wrap.
    auto escape = [&](ptrdiff_t *at, INT_TYPE *out) {
        // *at is written on success alone, and then points past the whole escape. A backslash at
        // the limit or before a line break fails.
        ptrdiff_t e = *at + 1;
        if (e >= limit || in[e] == '\n') return false;
        INT_TYPE c = code(in[e++]);
        uint32_t v = 0;
        switch (c) {
            case 'a': v = 7; break;
            case 'b': v = 8; break;
            case 'e': v = 27; break;
            case 'f': v = 12; break;
            case 'n': v = 10; break;
            case 'r': v = 13; break;
            case 't': v = 9; break;
            case 'v': v = 11; break;
            // \d takes a decimal number, so \d65 is 65, the same character as \x41 and \101. With
            // no digits after \d or \x the result is 0.
            case 'd':
                while (e < limit && in[e] >= '0' && in[e] <= '9') v = v * 10u + uint32_t(in[e++] - '0');
                break;
            case 'x':
                while (e < limit && digit_value(code(in[e])) < 16) v = v * 16u + uint32_t(digit_value(code(in[e++])));
                break;
            default:
                if (c >= '0' && c <= '7') {
                    v = uint32_t(c - '0');
                    while (e < limit && in[e] >= '0' && in[e] <= '7') v = v * 8u + uint32_t(in[e++] - '0');
                } else {
                    // Any other character stands for itself, which is how a quote or a backslash
                    // gets into a literal.
                    v = uint32_t(c);
                }
                break;
        }
        *out = INT_TYPE(v);
        *at = e;
        return true;
    };
    if (in[p] == '"') {
        string_builder sb;
        init_string_builder(&sb, 0);
        p++;
        for (;;) {
            // A string must close before the limit and on the same line. The builder is released
            // by hand on each failing path.
            if (p >= limit || in[p] == '\n') {
                free_string_builder(&sb);
                return false;
            }
            if (in[p] == '"') break;
            INT_TYPE c = code(in[p]);
            if (c == '\\') {
                // escape advances p itself, whereas an ordinary character is stepped over below.
                if (!escape(&p, &c)) {
                    free_string_builder(&sb);
                    return false;
                }
            } else {
                p++;
            }
            string_builder_putchar(&sb, c);
        }
        check_room();
        push_string(finish_string_builder(&sb));
        ip = p + 1;
        return true;
    }
    if (in[p] == '\'') {
        // The shortest character literal is three characters long, such as 'a'.
        if (limit - p < 3) return false;
        ptrdiff_t q = p + 1;
        INT_TYPE c = code(in[q]);
        if (c == '\\') {
            if (!escape(&q, &c)) return false;
        } else {
            q++;
        }
        // Exactly one character or escape may stand between the quotes, so 'ab' fails.
        if (q >= limit || in[q] != '\'') return false;
        check_room();
        push_int(c);
        ip = q + 1;
        return true;
    }
    // Base 0 lets the prefix of the number decide. The width is already contained in limit, so no
    // digit count is passed.
    if (!read_integer(in, &p, limit, 0, -1, false)) return false;
    ip = p;
    return true;
}

// The body up to the matching "%}" scanned again and again over the rest
// of the input; each scan that completes and consumes input gives an array.
template <class I, class F> bool scanner<I, F>::scan_iteration() {
    ptrdiff_t body = fp, q = fp;
    int depth = 1;
    for (;;) {
        if (q + 1 >= fmt_len) Vesk_error("Missing %%} in format string.\n");
        if (fmt[q] != '%') {
            q++;
            continue;
        }
        // Nested groups are counted so that an inner "%}" does not end the body.
        if (fmt[q + 1] == '{') depth++;
        if (fmt[q + 1] == '}' && !--depth) break;
        // Both characters are skipped, so the second half of a "%%" is not taken for the start of
        // a directive.
        q += 2;
    }
    fp = q + 2;
    // The body may contain further groups, and each level of them takes native stack.
    check_c_stack(4096);
    ptrdiff_t items = 0;
    while (ip < in_len) {
        ptrdiff_t before = vesk_stack_depth(), reached = 0;
        int done = 0;
        // The nested scan sees the rest of the input as its whole input, so a %n in the body
        // counts from the start of the current round.
        scan_with_format(in + ip, in_len - ip, fmt + body, q - body, &reached, &done, flags);
        ptrdiff_t pushed = vesk_stack_depth() - before;
        // A round that fails part way gives up its values and ip stays where the round began. A
        // round that consumed nothing must end the loop too, or it would repeat forever.
        if (!done || reached == 0) {
            pop_n_elems(pushed);
            break;
        }
        push_array(aggregate_array(INT_TYPE(pushed)));
        items++;
        ip += reached;
    }
    check_room();
    // "%{%d,%}" on "1,2,x" pushes an array holding {1} and {2} and leaves ip at the x. If no round
    // succeeds the result is an empty array, so a group does not fail.
    push_array(aggregate_array(INT_TYPE(items)));
    return true;
}

// A decimal number stored as a single-precision float. The reader needs a
// terminator, so the characters a number may hold are copied first.
template <class I, class F> bool scanner<I, F>::scan_float() {
    if (ip >= in_len) return false;
    ptrdiff_t end = ip;
    while (end < in_len && is_white(code(in[end]))) end++;
    // This gathers more than a number may need, and the reader finds the real end: from "1.5-2"
    // all five characters are copied and three are used.
    while (end < in_len) {
        INT_TYPE c = code(in[end]);
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
        end++;
    }
    char small[64];
    ptrdiff_t n = end - ip;
    // Up to 63 characters and the terminator fit in the local buffer, and longer runs get a heap
    // block.
    char *text = n < ptrdiff_t(sizeof small) ? small : static_cast<char *>(debug_xalloc(size_t(n) + 1));
    for (ptrdiff_t i = 0; i < n; i++) text[i] = char(code(in[ip + i]));
    text[n] = 0;
    CHARSPAN stop;
    double d = STRTOD_CHARSPAN(CHARSPAN{text, 0}, &stop);
    // The copy begins at ip, so the count includes leading white space. It is taken before the
    // block is freed, since stop points into that block.
    ptrdiff_t used = static_cast<char *>(stop.ptr) - text;
    if (text != small) dlfree(text);
    if (!used) return false;
    check_room();
    push_float(FLOAT_TYPE(d));
    ip += used;
    return true;
}

template <class I, class F> bool scanner<I, F>::scan_ieee() {
    // Four bytes are read as a single-precision number and eight as a double, which is then
    // narrowed to FLOAT_TYPE.
    ptrdiff_t n = width < 0 ? 4 : width;
    if (n != 4 && n != 8) Vesk_error("Invalid IEEE width %ld in sscanf format string.\n", long(n));
    if (in_len - ip < n) return false;
    uint64_t bits = 0;
    // The bytes are joined most significant first, or in reverse with '-', whatever the byte order
    // of the host. 3F 80 00 00 gives 1.0.
    for (ptrdiff_t i = 0; i < n; i++) bits = bits << 8 | (uint64_t(in[ip + (little ? n - 1 - i : i)]) & 0xff);
    FLOAT_TYPE f;
    if (n == 4) {
        uint32_t b = uint32_t(bits);
        memcpy(&f, &b, 4);
    } else {
        double d;
        memcpy(&d, &bits, 8);
        f = FLOAT_TYPE(d);
    }
    check_room();
    push_float(f);
    ip += n;
    return true;
}

// %c: one character's code, or width bytes as an integer.
template <class I, class F> bool scanner<I, F>::scan_bytes() {
    // Without a width any character is accepted, even one above 255. The form with a width works
    // on bytes and fails on such a character.
    if (width < 0) {
        if (ip >= in_len) return false;
        check_room();
        push_int(code(in[ip++]));
        return true;
    }
    if (in_len - ip < width) return false;
    for (ptrdiff_t i = 0; i < width; i++)
        if (wide(code(in[ip + i]))) return false;
    // Most significant first; kept on the stack as a string so that an
    // error releases it.
    vesk_string *buffer = begin_shared_string(width);
    push_string(buffer);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer->str);
    // The characters 1 and 2 give 258 for "%2c" and 513 for "%-2c".
    for (ptrdiff_t i = 0; i < width; i++) bytes[little ? width - 1 - i : i] = uint8_t(in[ip + i]);
    push_bytes_integer(bytes, width, is_signed);
    // The buffer lies under the value.
    svalue v = *--Vesk_sp();
    // The value is lifted off, the buffer beneath it released and the value put back, which leaves
    // a single value on the stack.
    pop_stack();
    *Vesk_sp()++ = v;
    ip += width;
    return true;
}

// %H: a length prefix of width bytes, then that many characters.
template <class I, class F> bool scanner<I, F>::scan_counted_string() {
    ptrdiff_t n = width < 0 ? 1 : width;
    if (n == 0) Vesk_error("%%H size field is 0.\n");
    if (in_len - ip < n) return false;
    // The length saturates: anything above the input's size cannot fit.
    uint64_t length = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        INT_TYPE c = code(in[ip + (little ? n - 1 - i : i)]);
        if (wide(c)) return false;
        // Saturating instead of wrapping keeps a long prefix from turning into a small length that
        // would seem to fit.
        length = length > (UINT64_MAX >> 8) ? UINT64_MAX : length << 8 | uint64_t(c);
    }
    // At least n characters remain, so the subtraction is not negative, and a length that passes
    // fits in ptrdiff_t. The input 3, a, b, c, d gives "abc" and moves ip by 4.
    if (length > uint64_t(in_len - ip - n)) return false;
    push_input_string(ip + n, ip + n + ptrdiff_t(length));
    ip += n + ptrdiff_t(length);
    return true;
}

// Runs the conversion c, fp past it; false when the scan stops.
template <class I, class F> bool scanner<I, F>::conversion(INT_TYPE c) {
    switch (c) {
        // For the integer conversions the width limits the digits, and leading white space is
        // skipped.
        case 'd': return read_integer(in, &ip, in_len, 10, width, true);
        case 'x': return read_integer(in, &ip, in_len, 16, width, true);
        case 'o': return read_integer(in, &ip, in_len, 8, width, true);
        case 'b': return read_integer(in, &ip, in_len, 2, width, true);
        case 'D':
        case 'i': return read_integer(in, &ip, in_len, 0, width, true);
        case 'f': return scan_float();
        case 'F': return scan_ieee();
        case 'c': return scan_bytes();
        case 'H': return scan_counted_string();
        case 's': return scan_string();
        case '[': return scan_set();
        case 'O': return scan_literal();
        // This reads nothing and cannot fail, but it still counts as a conversion.
        case 'n':
            check_room();
            push_int(INT_TYPE(ip - uncounted));
            return true;
        case '{': return scan_iteration();
    }
    Vesk_error("Unknown sscanf token %%%c(0x%02x)\n", int(c), unsigned(c));
}

template <class I, class F> int scanner<I, F>::run(ptrdiff_t *position, int *completed) {
    *completed = 0;
    for (;;) {
        // Literal characters, "%%" matching one '%'.
        while (fp < fmt_len && (fmt[fp] != '%' || (fp + 1 < fmt_len && fmt[fp + 1] == '%'))) {
            // A mismatch ends the scan without an error, and *completed stays 0.
            if (ip >= in_len || code(in[ip]) != code(fmt[fp])) {
                *position = ip;
                return count;
            }
            ip++;
            fp += fmt[fp] == '%' ? 2 : 1;
        }
        // The scan is complete when the format runs out, even if input is left over.
        if (fp == fmt_len) break;
        if (++fp == fmt_len) Vesk_error("Missing format specifier in sscanf format string.\n");
        // The modifiers belong to one directive and must not carry over to the next.
        ignore = is_signed = little = not_counted = false;
        width = -1;
        INT_TYPE c;
        // Modifiers may come in any order and may repeat. A second width replaces the first, so
        // "%2*3d" has width 3.
        for (;;) {
            if (fp == fmt_len)
                Vesk_error(ignore ? "Missing format specifier in ignored sscanf format string.\n"
                                  : "Missing format specifier in sscanf format string.\n");
            c = code(fmt[fp++]);
            if (c == '!') not_counted = true;
            else if (c == '*') ignore = true;
            else if (c == '+') is_signed = true;
            else if (c == '-') little = true;
            else if (c >= '0' && c <= '9') {
                // Saturates like the number reader.
                ptrdiff_t w = c - '0';
                while (fp < fmt_len && fmt[fp] >= '0' && fmt[fp] <= '9') {
                    // Clamping after every digit keeps the next multiplication by 10 from
                    // overflowing.
                    w = w * 10 + (code(fmt[fp++]) - '0');
                    if (w > MAX_INT_TYPE) w = MAX_INT_TYPE;
                }
                width = w;
            } else break;
        }
        ptrdiff_t start = ip;
        // A failed conversion may have moved ip, so it is set back and *position tells where the
        // failing conversion began.
        if (!conversion(c)) {
            ip = start;
            *position = ip;
            return count;
        }
        count++;
        // For "%!3s%d%n" on "abc12" uncounted becomes 3, so %n gives 5 - 3 = 2.
        if (not_counted) uncounted += ip - start;
        if (ignore) pop_stack();
    }
    *completed = 1;
    *position = ip;
    return count;
}

} // namespace

template <class I, class F>
int scan_with_format(const I *input, ptrdiff_t input_length, const F *format, ptrdiff_t format_length,
                     ptrdiff_t *position, int *completed, int flags) {
    // The empty braces set both positions and both counters to zero, and run relies on that.
    scanner<I, F> s{};
    s.in = input;
    s.in_len = input_length;
    s.fmt = format;
    s.fmt_len = format_length;
    s.flags = flags;
    return s.run(position, completed);
}

// The template's body is visible in this file alone, so every pair of types that callers use must
// be instantiated here.
#define VESK_SCAN_VARIANT(I, F)                                                                                \
    template int scan_with_format(const I *, ptrdiff_t, const F *, ptrdiff_t, ptrdiff_t *, int *, int);
VESK_SCAN_VARIANT(p_wchar0, p_wchar0)
VESK_SCAN_VARIANT(p_wchar0, p_wchar1)
VESK_SCAN_VARIANT(p_wchar0, p_wchar2)
VESK_SCAN_VARIANT(p_wchar1, p_wchar0)
VESK_SCAN_VARIANT(p_wchar1, p_wchar1)
VESK_SCAN_VARIANT(p_wchar1, p_wchar2)
VESK_SCAN_VARIANT(p_wchar2, p_wchar0)
VESK_SCAN_VARIANT(p_wchar2, p_wchar1)
VESK_SCAN_VARIANT(p_wchar2, p_wchar2)
