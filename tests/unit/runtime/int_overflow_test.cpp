// The overflow-tested int operations: both forms agree, an overflow stores
// nothing, and a result that fits is the exact one.
#include <gtest/gtest.h>

#include <string>

#include "runtime/int_overflow.h"

namespace {
constexpr INT_TYPE MIN = MIN_INT_TYPE, MAX = MAX_INT_TYPE;

enum operation { ADD, SUB, MUL, NEG, DIV, MOD, LSH, RSH };

// Results travel only through r, while the return value is the overflow flag, which the table
// expects to be exactly 0 or 1. NEG takes one operand, so b is ignored for it.
int storing(operation op, INT_TYPE a, INT_TYPE b, INT_TYPE *r) {
    switch (op) {
    case ADD: return int_add_overflow(a, b, r);
    case SUB: return int_sub_overflow(a, b, r);
    case MUL: return int_mul_overflow(a, b, r);
    case NEG: return int_neg_overflow(a, r);
    case DIV: return int_div_overflow(a, b, r);
    case MOD: return int_mod_overflow(a, b, r);
    case LSH: return int_lsh_overflow(a, b, r);
    default: return int_rsh_overflow(a, b, r);
    }
}

// Must keep the same mapping as storing(), since the loop runs each row through both and expects
// the same flag from them.
int testing_form(operation op, INT_TYPE a, INT_TYPE b) {
    switch (op) {
    case ADD: return int_add_overflow(a, b);
    case SUB: return int_sub_overflow(a, b);
    case MUL: return int_mul_overflow(a, b);
    case NEG: return int_neg_overflow(a);
    case DIV: return int_div_overflow(a, b);
    case MOD: return int_mod_overflow(a, b);
    case LSH: return int_lsh_overflow(a, b);
    default: return int_rsh_overflow(a, b);
    }
}

TEST(IntOverflow, OverflowIsReportedAndFittingResultsStored) {
    // The rows rely on a 32-bit INT_TYPE. 65536 * 32768 is 2^31, one more than MAX, while -65536 *
    // 32768 is exactly MIN and fits. 46341 squared is 2147488281, just above 2147483647. A shift
    // count of 32 counts as an overflow even when the shifted value is 0.
    struct {
        operation op;
        INT_TYPE a, b;
        bool overflows;
        // Not looked at when overflows is true; such rows just hold 0.
        INT_TYPE result;
    } cases[] = {
        {ADD, MAX, 1, true, 0},
        {ADD, MIN, -1, true, 0},
        {ADD, -1, 1, false, 0},
        {ADD, MAX, MIN, false, -1},
        {SUB, MIN, 1, true, 0},
        {SUB, 0, MIN, true, 0},
        {SUB, -1, MAX, false, MIN},
        {MUL, 65536, 32768, true, 0},
        {MUL, -65536, 32768, false, MIN},
        {MUL, MIN, -1, true, 0},
        {MUL, 46341, 46341, true, 0},
        {MUL, -7, 6, false, -42},
        {NEG, MIN, 0, true, 0},
        {NEG, MAX, 0, false, -MAX},
        {DIV, MIN, -1, true, 0},
        {DIV, MIN, 1, false, MIN},
        {DIV, -7, 2, false, -3},
        {MOD, MIN, -1, true, 0},
        {MOD, -7, 3, false, -1},
        {MOD, 7, -3, false, 1},
        {LSH, 1, 31, true, 0},
        {LSH, 1, 30, false, 1073741824},
        {LSH, -1, 31, false, MIN},
        {LSH, 0, 32, true, 0},
        {LSH, 3, 30, true, 0},
        {RSH, -8, 1, false, -4},
        {RSH, -8, 32, true, 0},
        {RSH, MAX, 31, false, 0},
    };
    for (auto &row : cases) {
        SCOPED_TRACE("operation " + std::to_string(row.op) + " of " + std::to_string(row.a) + " and " +
                     std::to_string(row.b));
        // No row has 12345 as its result, so an overflowing operation that writes to r is noticed,
        // and so is a fitting one that forgets to store.
        INT_TYPE r = 12345;
        EXPECT_EQ(storing(row.op, row.a, row.b, &r), row.overflows ? 1 : 0);
        EXPECT_EQ(r, row.overflows ? 12345 : row.result);
        EXPECT_EQ(testing_form(row.op, row.a, row.b), row.overflows ? 1 : 0);
    }
}
} // namespace
