#include <gtest/gtest.h>

#include "bignum.h"
#include "interpreter_support.h"

using ::testing::ExitedWithCode;

namespace {
void push_int64_a(INT64) {}
void ulongest_to_svalue_b(svalue *, uint64_t) {}
int int64_from_bignum_c(INT64 *, object *) { return 0; }
void reduce_stack_top_d() {}
void push_ulongest_e(uint64_t) {}
int ulongest_from_bignum_f(uint64_t *, object *) { return 0; }
int mpz_from_svalue_g(mpz_ptr, svalue *) { return 0; }
void push_bignum_h(mpz_srcptr) {}

// Without the Gmp module only the fallback pusher is installed.
void expect_no_hooks() {
    EXPECT_NE(push_int64, nullptr);
    EXPECT_NE(push_int64, push_int64_a);
    EXPECT_EQ(ulongest_to_svalue_no_free, nullptr);
    EXPECT_EQ(int64_from_bignum, nullptr);
    EXPECT_EQ(reduce_stack_top_bignum, nullptr);
    EXPECT_EQ(push_ulongest, nullptr);
    EXPECT_EQ(ulongest_from_bignum, nullptr);
    EXPECT_EQ(mpz_from_svalue, nullptr);
    EXPECT_EQ(push_bignum, nullptr);
}

void convert_digits(const char *digits) {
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
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    expect_no_hooks();
}

TEST(BignumHooksDeathTest, ConversionWithoutBigIntegerClass) {
    EXPECT_EXIT(convert_digits("2147483648"), ExitedWithCode(99),
                "Gmp\\.mpz conversion failed \\(Gmp\\.bignum not loaded\\)\\.");
}

class BignumFallback : public InterpreterTest {};

TEST_F(BignumFallback, PushesIntegersThatFit) {
    for (INT64 i : {INT64{-5}, INT64{INT32_MAX}, INT64{INT32_MIN}}) {
        push_int64(i);
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, i);
        pop_stack();
    }
}

namespace {
void push_too_large() {
    init_shared_string_table();
    init_interpreter();
    push_int64(INT64{1} << 40);
}
} // namespace

TEST(BignumFallbackDeathTest, LargerIntegersAreFatal) {
    EXPECT_EXIT(push_too_large(), ExitedWithCode(250),
                "Failed to convert large integer \\(Gmp\\.bignum not loaded\\)\\.");
}
