#include "base/int_text.h"

#include <array>
#include <cstring>

namespace {
// "00" to "99": the digits are written two at a time.
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; i++) {
        pairs[size_t(2 * i)] = char('0' + i / 10);
        pairs[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return pairs;
}();
} // namespace

extern "C" {
int write_int_text(char *to, INT_TYPE i) {
    // The digits fill a buffer from its end; the magnitude is unsigned so
    // that the most negative int needs no special case.
    char digits[INT_TEXT_SIZE];
    char *at = digits + INT_TEXT_SIZE;
    UNSIGNED_INT_TYPE m = i < 0 ? 0u - UNSIGNED_INT_TYPE(i) : UNSIGNED_INT_TYPE(i);
    while (m >= 100) {
        at -= 2;
        memcpy(at, &DIGIT_PAIRS[2 * (m % 100)], 2);
        m /= 100;
    }
    if (m >= 10) {
        at -= 2;
        memcpy(at, &DIGIT_PAIRS[2 * m], 2);
    } else {
        *--at = char('0' + m);
    }
    if (i < 0) *--at = '-';
    int n = int(digits + INT_TEXT_SIZE - at);
    memcpy(to, at, size_t(n));
    return n;
}

int int_text_length(INT_TYPE i) {
    UNSIGNED_INT_TYPE m = i < 0 ? 0u - UNSIGNED_INT_TYPE(i) : UNSIGNED_INT_TYPE(i);
    int digits = 1;
    for (uint64_t power = 10; m >= power; power *= 10) digits++;
    return digits + (i < 0);
}
}
