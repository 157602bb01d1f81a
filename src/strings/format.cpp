/*
 * Expands a printf-like format into a string builder in one pass from left to right. Literal runs
 * are copied whole; each directive is parsed into flags, width, precision and argument size, and
 * its conversion character then decides which argument is fetched and which helper appends it. The
 * arguments carry no types, so each directive must match its argument in order and size, or later
 * ones are misread.
 */
#include "strings/format.h"

#include <cmath>
#include <cstdio>

#include "values/describe_svalue.h"
#include "runtime/error.h"
#include "base/heap.h"
#include "strings/stralloc.h"
#include "types/type_printing.h"
#include "base/vesk_memory.h"

namespace {
// Appends a text padded with spaces to width, cut to precision.
void append_padded(string_builder *sb, CHARSPAN chars, ptrdiff_t n, size_t width,
                   size_t precision, int flags) {
    // A precision of 0 means no cut. With n 5, precision 3 and width 8, n becomes 3 and pad 5.
    if (precision && size_t(n) > precision) n = ptrdiff_t(precision);
    ptrdiff_t pad = size_t(n) < width ? ptrdiff_t(width) - n : 0;
    if (pad && !(flags & APPEND_LEFT)) string_builder_putchars(sb, ' ', pad);
    string_builder_append(sb, chars, n);
    if (pad && (flags & APPEND_LEFT)) string_builder_putchars(sb, ' ', pad);
}

// Appends the text that describe appends to the global buffer.
template <class Describe> void append_described(string_builder *sb, const Describe &describe) {
    size_t length;
    // The text is a heap block owned here, so it is freed once its bytes are appended.
    char *text = described_text(describe, &length);
    string_builder_binary_strcat0(sb, reinterpret_cast<const uint8_t *>(text), ptrdiff_t(length));
    dlfree(text);
}

void append_float(string_builder *sb, char conversion, double value, int flags) {
    // Tested before the sign, so a NaN gets neither '-' nor '+'.
    if (std::isnan(value)) {
        string_builder_strcat(sb, "nan");
        return;
    }
    // signbit also catches -0.0, which a comparison with 0 would miss. Negating the value keeps
    // snprintf from writing a second '-'.
    if (std::signbit(value)) {
        string_builder_putchar(sb, '-');
        value = -value;
    } else if (flags & APPEND_POSITIVE) {
        string_builder_putchar(sb, '+');
    }
    if (std::isinf(value)) {
        string_builder_strcat(sb, "inf");
        return;
    }
    const char directive[3] = {'%', conversion, 0};
    int expected = snprintf(nullptr, 0, directive, value);
    // The measuring call gives the length without the terminator, hence the extra byte: 1.5 with
    // 'g' measures 3 and reserves 4.
    char *out = static_cast<char *>(string_builder_allocate(sb, expected + 1, 0));
    int written = snprintf(out, size_t(expected) + 1, directive, value);
    if (written != expected)
        Vesk_fatal("string_builder_vsprintf(): snprintf(\"%s\", %f) is not trustworthy: %u != %u\n",
                   directive, value, unsigned(written), unsigned(expected));
    sb->s->len--; // the snprintf terminator is not part of the text
}

// The size of an integer argument, from the 'h', 'l', 'w', 't' and 'z' modifiers.
enum class int_size { half, plain, wide };

INT64 fetch_integer_argument(va_list *args, int_size size, bool is_signed) {
    switch (size) {
        case int_size::half: {
            int v = va_arg(*args, int);
            // A short argument arrives promoted to int, so it is cut back to 16 bits first: 0xFFFF
            // gives -1 signed and 65535 unsigned.
            return is_signed ? INT64(int16_t(v)) : INT64(uint16_t(v));
        }
        case int_size::plain: {
            int v = va_arg(*args, int);
            // Going through unsigned stops sign extension: -1 gives 4294967295, not a 64-bit run
            // of ones.
            return is_signed ? INT64(v) : INT64(unsigned(v));
        }
        default: return va_arg(*args, INT64);
    }
}
} // namespace

extern "C" {

void string_builder_vsprintf(string_builder *sb, const char *fmt, va_list args) {
    // A va_list parameter may have decayed to a pointer; a local copy makes &ap a true va_list
    // pointer, through which the fetches advance this list.
    va_list ap;
    va_copy(ap, args);
    while (*fmt) {
        if (*fmt != '%') {
            const char *run = fmt;
            while (*fmt && *fmt != '%') fmt++;
            string_builder_binary_strcat0(sb, reinterpret_cast<const uint8_t *>(run), fmt - run);
            continue;
        }
        fmt++;
        int flags = 0;
        size_t width = 0, precision = 0;
        int longs = 0;
        bool half = false;
        // Flags, width, precision and size modifiers are taken until a character is none of them,
        // the terminator included.
        for (;; fmt++) {
            if (*fmt == '+') flags |= APPEND_POSITIVE;
            else if (*fmt == '-') flags |= APPEND_LEFT;
            else if (*fmt == '0' && !width) flags |= APPEND_ZERO_PAD;
            else if (*fmt >= '1' && *fmt <= '9' && !width) {
                for (; *fmt >= '0' && *fmt <= '9'; fmt++) width = width * 10 + size_t(*fmt - '0');
                // The digit loop stops one past the number; this step back offsets the fmt++ of
                // the outer loop.
                fmt--;
            } else if (*fmt == '.') {
                for (fmt++; *fmt >= '0' && *fmt <= '9'; fmt++)
                    precision = precision * 10 + size_t(*fmt - '0');
                fmt--;
            } else if (*fmt == 'h') half = true;
            else if (*fmt == 'l' || *fmt == 'w') longs++;
            else if (*fmt == 't' || *fmt == 'z') longs = 2; // pointer-sized on this platform
            else break;
        }
        int_size size = longs ? int_size::wide : half ? int_size::half : int_size::plain;
        char conversion = *fmt;
        // The terminator is not stepped over, so a format ending in a lone '%' reaches the fatal
        // default case without reading further.
        if (conversion) fmt++;
        switch (conversion) {
            case '%': string_builder_putchar(sb, '%'); break;
            case 'd':
                string_builder_append_integer(sb, fetch_integer_argument(&ap, size, true), 10,
                                              flags | APPEND_SIGNED, width, precision);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'b': {
                unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : conversion == 'b' ? 2 : 16;
                if (conversion == 'X') flags |= APPEND_UPPER_CASE;
                string_builder_append_integer(sb, fetch_integer_argument(&ap, size, false), base,
                                              flags, width, precision);
                break;
            }
            case 'c': string_builder_putchar(sb, va_arg(ap, int)); break;
            case 's': {
                void *text = va_arg(ap, void *);
                // Capped at 2, the widest character shift.
                int shift = longs > 1 ? 2 : longs;
                CHARSPAN chars{text, shift};
                // The length is measured before the precision cuts it, so the text needs its
                // terminator even when a precision is given.
                append_padded(sb, chars, ptrdiff_t(charspan_strlen(text, shift)), width, precision,
                              flags);
                break;
            }
            case 'S': {
                vesk_string *s = va_arg(ap, vesk_string *);
                // The stored length is used, so zero characters inside the string are kept.
                append_padded(sb, CHARSPAN{s->str, s->size_shift}, s->len, width, precision, flags);
                break;
            }
            case 'O': {
                const svalue *value = va_arg(ap, const svalue *);
                append_described(sb, [=] { describe_svalue(value, 0, nullptr); });
                break;
            }
            case 'T': {
                vesk_type *type = va_arg(ap, vesk_type *);
                append_described(sb, [=] { describe_type(type); });
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
            case 'a': append_float(sb, conversion, va_arg(ap, double), flags); break;
            default:
                Vesk_fatal("string_builder_vsprintf(): Invalid formatting method: \"%%%c\" 0x%x.\n",
                           conversion, unsigned(uint8_t(conversion)));
        }
    }
    va_end(ap);
}

void string_builder_sprintf(string_builder *sb, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    string_builder_vsprintf(sb, fmt, args);
    va_end(args);
}
}
