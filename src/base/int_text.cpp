#include "base/int_text.h"

#include <cstring>

extern "C" {
int write_int_text(char *to, INT_TYPE i) {
    // The digits fill a buffer from its end; the magnitude is unsigned so
    // that the most negative int needs no special case.
    char digits[INT_TEXT_SIZE];
    char *at = digits + INT_TEXT_SIZE;
    UNSIGNED_INT_TYPE m = i < 0 ? 0u - UNSIGNED_INT_TYPE(i) : UNSIGNED_INT_TYPE(i);
    do {
        *--at = char('0' + m % 10);
        m /= 10;
    } while (m);
    if (i < 0) *--at = '-';
    int n = int(digits + INT_TEXT_SIZE - at);
    memcpy(to, at, size_t(n));
    return n;
}
}
