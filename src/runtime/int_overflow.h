// Overflow-tested operations on 32-bit integers, by which the fast paths of
// the instructions and the operators decide whether a result fits. Each has
// a testing form (1 when the operation overflows, else 0) and a storing
// form (when it fits, stores the result and returns 0; otherwise returns 1
// and stores nothing). A caller that finds an overflow hands the operands to
// the general operator, which computes with big integers.
#pragma once

#include <cstdint>

#include "base/global.h"

inline int int_add_overflow(INT_TYPE a, INT_TYPE b, INT_TYPE *result) {
    INT_TYPE r;
    if (__builtin_add_overflow(a, b, &r)) return 1;
    *result = r;
    return 0;
}
inline int int_sub_overflow(INT_TYPE a, INT_TYPE b, INT_TYPE *result) {
    INT_TYPE r;
    if (__builtin_sub_overflow(a, b, &r)) return 1;
    *result = r;
    return 0;
}
inline int int_mul_overflow(INT_TYPE a, INT_TYPE b, INT_TYPE *result) {
    INT_TYPE r;
    if (__builtin_mul_overflow(a, b, &r)) return 1;
    *result = r;
    return 0;
}
inline int int_neg_overflow(INT_TYPE a, INT_TYPE *result) {
    if (a == MIN_INT_TYPE) return 1;
    *result = -a;
    return 0;
}
// Division by zero is the caller's check.
inline int int_div_overflow(INT_TYPE a, INT_TYPE b, INT_TYPE *result) {
    if (a == MIN_INT_TYPE && b == -1) return 1;
    *result = a / b;
    return 0;
}
// The remainder has the sign of a.
inline int int_mod_overflow(INT_TYPE a, INT_TYPE b, INT_TYPE *result) {
    if (a == MIN_INT_TYPE && b == -1) return 1;
    *result = a % b;
    return 0;
}
// Overflows when s is 32 or more or when the shifted value does not shift
// back to a (the sign or high bits would be lost).
inline int int_lsh_overflow(INT_TYPE a, INT_TYPE s, INT_TYPE *result) {
    if (s < 0 || s >= 32) return 1;
    INT_TYPE shifted = INT_TYPE(uint32_t(a) << s);
    if ((shifted >> s) != a) return 1;
    *result = shifted;
    return 0;
}
// Overflows when s is 32 or more; the caller then gives 0 or -1 by a's sign.
inline int int_rsh_overflow(INT_TYPE a, INT_TYPE s, INT_TYPE *result) {
    if (s < 0 || s >= 32) return 1;
    *result = a >> s;
    return 0;
}

inline int int_add_overflow(INT_TYPE a, INT_TYPE b) { INT_TYPE r; return int_add_overflow(a, b, &r); }
inline int int_sub_overflow(INT_TYPE a, INT_TYPE b) { INT_TYPE r; return int_sub_overflow(a, b, &r); }
inline int int_mul_overflow(INT_TYPE a, INT_TYPE b) { INT_TYPE r; return int_mul_overflow(a, b, &r); }
inline int int_neg_overflow(INT_TYPE a) { INT_TYPE r; return int_neg_overflow(a, &r); }
inline int int_div_overflow(INT_TYPE a, INT_TYPE b) { return a == MIN_INT_TYPE && b == -1; }
inline int int_mod_overflow(INT_TYPE a, INT_TYPE b) { return a == MIN_INT_TYPE && b == -1; }
inline int int_lsh_overflow(INT_TYPE a, INT_TYPE s) { INT_TYPE r; return int_lsh_overflow(a, s, &r); }
inline int int_rsh_overflow(INT_TYPE, INT_TYPE s) { return s < 0 || s >= 32; }
