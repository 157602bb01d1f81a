/*
 * Produces the text of one floating-point field. Special values get constant text, and the rest
 * are rounded if needed and printed by snprintf into a buffer the field owns.
 */
#include "library/sprintf_float.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/heap.h"

namespace {
// Digits a precision may ask for; more is an error rather than a buffer of
// that size.
constexpr int MAX_FLOAT_PRECISION = 1 << 20;

// Leaves owned_buffer alone, since constant text must not be freed.
void set_static_text(sprintf_field *field, const char *text) {
    field->text = CHARSPAN{const_cast<char *>(text), 0};
    field->length = ptrdiff_t(strlen(text));
}
} // namespace

void format_float_field(sprintf_field *field, FLOAT_TYPE value, int conversion) {
    if (std::isnan(value)) return set_static_text(field, "nan");
    // Only zero and the infinities equal their own double, and zero is excluded first.
    if (value != 0 && value == value * 2) return set_static_text(field, value > 0 ? "inf" : "-inf");
    int precision = field->precision == SPRINTF_UNSET ? 3 : field->precision;
    if (precision > MAX_FLOAT_PRECISION || precision < -MAX_FLOAT_PRECISION)
        sprintf_error("Precision %d too large.\n", precision);
    // Rounds to a power of ten: 1234 with precision -2 is scaled to 12.34, floored to 12 after
    // adding 0.5, and scaled back to 1200.
    if (precision < 0) {
        double scale = pow(10.0, double(precision));
        value = FLOAT_TYPE(floor(double(value) * scale + 0.5) / scale);
    } else if (precision == 0) {
        // Halves go up here, so 2.5 becomes 3 instead of following snprintf's rounding.
        value = FLOAT_TYPE(floor(double(value) + 0.5));
    }
    // The largest double has 309 integer digits; 320 also covers sign, point and terminator.
    size_t size = size_t(precision > 3 ? precision : 3) + 320;
    char *buffer = static_cast<char *>(dlmalloc(size));
    field->owned_buffer = buffer;
    char runtime_format[8];
    snprintf(runtime_format, sizeof runtime_format, "%%*.*%c", conversion);
    int length = snprintf(buffer, size, runtime_format, 1, precision > 0 ? precision : 0, double(value));
    if (precision < 0) {
        int k = -precision;
        int last = length - 1;
        while (last >= 0 && (buffer[last] < '0' || buffer[last] > '9')) last--;
        int from = last - (k - 1);
        if (last >= 0 && from >= 0 && buffer[from] >= '0' && buffer[from] <= '9')
            memset(buffer + from, '0', size_t(k));
    }
    field->text = CHARSPAN{buffer, 0};
    field->length = length;
}
