// The integer classes' number theory and Gmp.fac, by tables of receiver,
// method, arguments and result or message.
#include <gtest/gtest.h>

#include "gc/count_memory.h"
#include "library/random_efuns.h"
#include "modules/Gmp/mpz_number_theory.h"
#include "platform/port.h"
#include "support/gmp_test_support.h"

namespace {

using NumberTheoryTest = GmpTest;

const std::string big_exponent = "z:1099511627776"; // 2^40

// 66601921 is 8161 * 8161, so a search cut off at 1023 finds nothing and answers 0, the same
// answer as for 1 and for the prime 2305843009213693951. In gcdext the coefficients follow the
// divisor: 240 * -9 + 46 * 47 = 2. The exponent guard of pow spares the bases 0 and -1, whose
// powers stay small; for -1 the parity of the exponent decides the sign.
TEST_F(NumberTheoryTest, MethodsGiveTheirResultsOrMessages) {
    struct {
        const char *self, *method;
        // A negative exponent is refused by pow, but powm works with the inverse of the base: 3 *
        // 5 = 15 leaves 1 modulo 7, so the result is 5. Modulo 6, 3 shares a factor and has no
        // inverse.
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {"z:8", "probably_prime_p", {}, "i:0"},
        {"z:0", "probably_prime_p", {"i:0"}, "Bad argument 1 to probably_prime_p(). Expected int(1..).\n"},
        {"z:91", "small_factor", {}, "i:7"},
        {"z:2305843009213693951", "small_factor", {}, "i:0"},
        {"z:-10", "small_factor", {}, "i:2"},
        {"z:4", "small_factor", {}, "i:2"},
        {"z:1", "small_factor", {}, "i:0"},
        {"z:66601921", "small_factor", {}, "i:8161"},
        {"z:66601921", "small_factor", {"i:1023"}, "i:0"},
        {"z:66601921", "small_factor", {"i:-1"}, "Bad argument 1 to small_factor(). Expected int(1..).\n"},
        {"z:13", "next_prime", {}, "z:17"},
        {"z:12", "gcd", {"i:18", "z:8"}, "z:2"},
        {"z:0", "gcd", {"i:0"}, "z:0"},
        {"z:12", "gcd", {"s:x"}, "Bad argument 1 to gcd(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {"z:240", "gcdext", {"i:46"}, "a:z:2,z:-9,z:47"},
        {"b:240", "gcdext", {"i:46"}, "a:i:2,i:-9,i:47"},
        {"z:240", "gcdext2", {"i:46"}, "a:z:2,z:-9"},
        {"z:240", "gcdext", {}, "Too few arguments to gcdext(). Expected at least 1 (got 0).\n"},
        {"z:3", "invert", {"i:7"}, "z:5"},
        {"z:3", "invert", {"i:6"}, "Not invertible.\n"},
        {"z:3", "invert", {"i:0"}, "Division by zero.\n"},
        {"z:20", "fac", {}, "z:2432902008176640000"},
        {"z:-1", "fac", {}, "Cannot calculate factorial for negative integer.\n"},
        {"z:4294967296", "fac", {}, "Integer too large for factorial calculation.\n"},
        {"z:10000000", "fac", {}, "Integer too large for factorial calculation.\n"},
        {"z:10", "bin", {"i:3"}, "z:120"},
        {"z:-4", "bin", {"i:3"}, "z:-20"},
        {"z:10", "bin", {"i:-1"}, "Cannot calculate binomial with negative k value.\n"},
        {"z:10", "bin", {"z:4294967296"}, "Bad argument 1 to bin(). Argument too large.\n\n"},
        {"z:100000000000", "bin", {"i:50000000"}, "Bad argument 1 to bin(). Argument too large.\n\n"},
        {"z:10", "sqrt", {}, "z:3"},
        {"z:-1", "_sqrt", {}, "Gmp.mpz->sqrt() on negative number.\n"},
        {"z:10", "sqrtrem", {}, "a:z:3,z:1"},
        {"z:-1", "sqrtrem", {}, "Gmp.mpz->sqrtrem() on negative number.\n"},
        {"z:3", "pow", {"i:4"}, "z:81"},
        {"b:3", "pow", {"i:4"}, "i:81"},
        {"z:0", "pow", {"i:0"}, "z:1"},
        {"z:3", "pow", {"i:262145"}, "Bad argument 1 to pow(). Exponent too large.\n"},
        {"z:3", "pow", {"i:-1"}, "Bad argument 1 to pow(). Negative exponent.\n"},
        {"z:-1", "pow", {big_exponent}, "z:1"},
        {"z:-1", "pow", {"z:1099511627777"}, "z:-1"},
        {"z:0", "pow", {big_exponent}, "z:0"},
        {"z:2", "pow", {big_exponent}, "Bad argument 1 to pow(). Exponent too large.\n"},
        {"z:4", "powm", {"i:13", "i:497"}, "z:445"},
        {"z:3", "powm", {"i:-1", "i:7"}, "z:5"},
        {"z:3", "powm", {"i:-1", "i:6"}, "Not invertible.\n"},
        {"z:3", "powm", {"i:2", "i:0"}, "Division by zero.\n"},
        {"z:1", "_random", {}, "z:0"},
        {"z:0", "_random", {}, "Random on negative number.\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.self, c.method, c.args), c.out) << c.self << "->" << c.method;
}

// The size guard counts limbs of 32 bits: 2^262144 has 262145 of them, 2
// one, so the largest allowed exponent of 2 is 262144.
TEST_F(NumberTheoryTest, PowerGuardAdmitsTheLargestAllowedResult) {
    push_value("z:2");
    object *two = Vesk_sp()[-1].u.object;
    Vesk_sp()--;
    vesk_string *n = make_shared_string("pow");
    int ref = really_low_find_shared_string_identifier(n, two->prog, SEE_PROTECTED);
    free_string(n);
    push_int(262144);
    mega_apply(APPLY_LOW, 1, two, ref);
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    // In base 2 the size is exact: 2^262144 is a one followed by 262144 zeros, 262145 bits.
    EXPECT_EQ(mpz_sizeinbase(OBJ_MPZ(Vesk_sp()[-1].u.object), 2), 262145u);
    pop_stack();
    do_free_object(two);
}

TEST_F(NumberTheoryTest, RandomValuesStayBelowTheValue) {
    // Fifty draws can refute the bound but not prove it. The bound needs 40 bits, more than a
    // 32-bit integer holds, hence stoll.
    for (int i = 0; i < 50; i++) {
        std::string r = call("z:1000000000000", "_random", {});
        ASSERT_EQ(r.substr(0, 2), "z:");
        EXPECT_LT(std::stoll(r.substr(2)), 1000000000000LL);
    }
}

// gmp_fac is called directly, so the arguments are pushed by hand and their count is passed along;
// that count is what the two wrong-number rows test. A float is refused even when whole, and
// 2000000000 is turned down instead of computed.
TEST_F(NumberTheoryTest, ModuleFactorial) {
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"i:20"}, "z:2432902008176640000"},
        {{"i:0"}, "z:1"},
        {{}, "Gmp.fac: Wrong number of arguments.\n"},
        {{"i:1", "i:2"}, "Gmp.fac: Wrong number of arguments.\n"},
        {{"f:2.0"}, "Bad argument 1 to fac(). Expected int.\n"},
        {{"i:-1"}, "Bad argument 1 to fac(). Got negative factorial.\n"},
        {{"i:2000000000"}, "Bad argument 1 to fac(). Argument too large.\n"},
    };
    for (const auto &c : cases) {
        std::string result;
        std::string message = error_of([&] {
            for (const std::string &a : c.args) push_value(a);
            gmp_fac(int(c.args.size()));
            // Popping inside the guarded call means that this is reached only after success; on an
            // error result stays empty and the message is compared.
            result = pop_described();
        });
        EXPECT_EQ(message.empty() ? result : message, c.out);
    }
}

// random_string takes one generator number per whole group of four bytes,
// least significant byte first, and one more per remaining byte.
TEST_F(NumberTheoryTest, RandomStringBytesFollowTheGenerator) {
    my_srand(17);
    // The two draws must come in this order, as the first supplies four bytes and the second the
    // last one. Seeding again with 17 makes random_string see the same numbers.
    uint32_t a = my_rand(), b = my_rand();
    my_srand(17);
    push_int(5);
    f_random_string(1);
    std::string s = text_of(Vesk_sp()[-1].u.string);
    pop_stack();
    ASSERT_EQ(s.size(), 5u);
    for (int k = 0; k < 4; k++) EXPECT_EQ(uint8_t(s[k]), uint8_t(a >> (8 * k)));
    EXPECT_EQ(uint8_t(s[4]), uint8_t(b));
    EXPECT_EQ(error_of([] {
                  push_int(-1);
                  f_random_string(1);
              }), "Bad argument 1 to random_string(). Expected int(0..).\n");
}
} // namespace

// count_memory of an integer object counts the object and its limbs.
TEST_F(NumberTheoryTest, MemoryCountingIncludesTheLimbs) {
    auto counted_bytes = [](const std::string &value) {
        push_value(value);
        svalue v = Vesk_sp()[-1];
        // The reference moves from the stack to v. The push below adds another for the call to
        // consume, and v's own is freed once the count is read.
        Vesk_sp()--;
        push_int(0);
        push_svalue(&v);
        f_count_memory(2);
        INT_TYPE bytes = Vesk_sp()[-1].u.integer;
        pop_stack();
        free_svalue(&v);
        return bytes;
    };
    std::string big = "z:1" + std::string(1000, '0');
    mpz_t v;
    // The + 2 skips the z: tag, leaving plain digits for GMP.
    mpz_init_set_str(v, big.c_str() + 2, 10);
    // With limbs of 64 bits, 10^1000 takes 3322 bits and so 52 limbs.
    size_t limbs = mpz_size(v);
    mpz_clear(v);
    INT_TYPE small = counted_bytes("z:1"), large = counted_bytes(big);
    // The small object holds one limb, so the large one must count at least limbs - 1 more: 51 * 8
    // = 408 bytes for 52 limbs. The upper bound allows for spare limbs that GMP may have
    // allocated.
    EXPECT_GE(large - small, INT_TYPE(sizeof(mp_limb_t) * (limbs - 1)));
    EXPECT_LT(large - small, INT_TYPE(sizeof(mp_limb_t) * (limbs + 8)));
}
