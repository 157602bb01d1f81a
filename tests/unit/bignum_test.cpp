/*
 * Checks the table of function pointers through which big-integer support is plugged in: empty at
 * first, filled by one call to hook_in_gmp_funcs, emptied by another. The stubs serve only as
 * distinct addresses to compare and are not called here. The death test depends on the hooks being
 * empty, since it expects the conversion to end the process.
 */
#include <gtest/gtest.h>

#include "bignum.h"

using ::testing::ExitedWithCode;

namespace {
// The suffixes a to h follow the parameter order of hook_in_gmp_funcs, so a swapped pair shows up
// in the comparisons.
void push_int64_a(INT64) {}
void ulongest_to_svalue_b(svalue *, uint64_t) {}
int int64_from_bignum_c(INT64 *, object *) { return 0; }
void reduce_stack_top_d() {}
void push_ulongest_e(uint64_t) {}
int ulongest_from_bignum_f(uint64_t *, object *) { return 0; }
int mpz_from_svalue_g(mpz_ptr, svalue *) { return 0; }
void push_bignum_h(mpz_srcptr) {}

void expect_no_hooks() {
    EXPECT_EQ(push_int64, nullptr);
    EXPECT_EQ(ulongest_to_svalue_no_free, nullptr);
    EXPECT_EQ(int64_from_bignum, nullptr);
    EXPECT_EQ(reduce_stack_top_bignum, nullptr);
    EXPECT_EQ(push_ulongest, nullptr);
    EXPECT_EQ(ulongest_from_bignum, nullptr);
    EXPECT_EQ(mpz_from_svalue, nullptr);
    EXPECT_EQ(push_bignum, nullptr);
}

void convert_digits(const char *digits) {
    // Left uninitialised, as the caller expects the conversion to exit before a result is read.
    svalue v;
    convert_digits_to_bignum(&v, CHARSPAN{const_cast<char *>(digits), 0}, 10, 10, 0);
}
} // namespace

TEST(BignumHooks, NothingInstalledAtStart) {
    expect_no_hooks();
    EXPECT_EQ(auto_bignum_program.type, T_FREE);
    EXPECT_EQ(get_auto_bignum_program_or_zero(), nullptr);
}

TEST(BignumHooks, InstalledInOrderAndEmptied) {
    hook_in_gmp_funcs(push_int64_a, ulongest_to_svalue_b, int64_from_bignum_c,
                      reduce_stack_top_d, push_ulongest_e, ulongest_from_bignum_f,
                      mpz_from_svalue_g, push_bignum_h);
    EXPECT_EQ(push_int64, push_int64_a);
    EXPECT_EQ(ulongest_to_svalue_no_free, ulongest_to_svalue_b);
    EXPECT_EQ(int64_from_bignum, int64_from_bignum_c);
    EXPECT_EQ(reduce_stack_top_bignum, reduce_stack_top_d);
    EXPECT_EQ(push_ulongest, push_ulongest_e);
    EXPECT_EQ(ulongest_from_bignum, ulongest_from_bignum_f);
    EXPECT_EQ(mpz_from_svalue, mpz_from_svalue_g);
    EXPECT_EQ(push_bignum, push_bignum_h);
    // Also restores the initial state for tests that run later in the same process.
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    expect_no_hooks();
}

TEST(BignumHooksDeathTest, ConversionWithoutBigIntegerClass) {
    // The value is 2^31, one more than a signed 32-bit integer holds. Dots and parentheses are
    // escaped because the message is matched as a regular expression.
    EXPECT_EXIT(convert_digits("2147483648"), ExitedWithCode(99),
                "Gmp\\.mpz conversion failed \\(Gmp\\.bignum not loaded\\)\\.");
}
