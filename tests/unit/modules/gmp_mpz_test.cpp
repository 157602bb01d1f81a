// The Gmp module's integer classes: the core's big-integer hooks, creation
// from digits and values, digits and formatting, and the operators, by
// tables of operands and results or messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/Gmp/gmp_module.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/operators.h"
#include "runtime/bignum.h"
#include "support/gmp_test_support.h"
#include "values/mapping.h"

namespace {

TEST_F(GmpTest, ClassesAndHooksAreInstalled) {
    EXPECT_EQ(mpz_program->id, 32);
    EXPECT_EQ(bignum_program->id, 33);
    // Masking first makes this a check that all three bits of 0x340 are set, whatever other flags
    // the program has.
    EXPECT_EQ(bignum_program->flags & 0x340, 0x340);
    EXPECT_EQ(get_auto_bignum_program_or_zero(), bignum_program);
}

// The rows sit on both sides of the 32-bit limit: 2147483647 stays a native integer and 2147483648
// becomes a bignum. INT64_MIN is a case of its own, since its magnitude doesn't fit a signed
// 64-bit integer.
TEST_F(GmpTest, PushInt64FoldsExactly32BitValues) {
    struct {
        INT64 in;
        const char *out;
    } cases[] = {
        {-2147483648LL, "i:-2147483648"}, {2147483647, "i:2147483647"}, {2147483648LL, "b:2147483648"},
        {INT64_MIN, "b:-9223372036854775808"}, {INT64_MAX, "b:9223372036854775807"},
    };
    for (const auto &c : cases) {
        push_int64(c.in);
        EXPECT_EQ(pop_described(), c.out);
    }
    push_ulongest(UINT64_MAX);
    EXPECT_EQ(pop_described(), "b:18446744073709551615");
    push_ulongest(0x7fffffff);
    EXPECT_EQ(pop_described(), "i:2147483647");
    svalue slot;
    // The slot is uninitialised, so only a function that leaves the old content unfreed may write
    // to it. The push adds a reference of its own, so freeing the slot leaves the stack's value
    // intact.
    ulongest_to_svalue_no_free(&slot, 1ull << 31);
    push_svalue(&slot), free_svalue(&slot);
    EXPECT_EQ(pop_described(), "b:2147483648");
}

TEST_F(GmpTest, IntegerOverflowPromotesAndTheBignumFoldsBack) {
    push_int(2147483647);
    push_int(1);
    f_add(2);
    // Taking the sum off by lowering the pointer moves its reference into this variable, which is
    // why free_svalue follows at the end.
    svalue sum = *--Vesk_sp();
    ASSERT_EQ(sum.type, T_OBJECT);
    EXPECT_EQ(sum.u.object->prog, bignum_program);
    EXPECT_EQ(call("b:2147483648", "`-", {"i:1"}), "i:2147483647");
    free_svalue(&sum);
}

// A signed read that fails still writes the nearest limit: 2^63 answers 0 and stores INT64_MAX.
// The range is uneven, so -2^63 fits where 2^63 doesn't.
TEST_F(GmpTest, ReadingBignumsAs64BitValues) {
    struct {
        const char *value;
        int fits;
        INT64 out;
    } cases[] = {
        {"9223372036854775808", 0, INT64_MAX}, {"-9223372036854775808", 1, INT64_MIN},
        {"-9223372036854775809", 0, INT64_MIN}, {"-5", 1, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        push_value(std::string("b:") + c.value);
        INT64 out = 0;
        EXPECT_EQ(int64_from_bignum(&out, Vesk_sp()[-1].u.object), c.fits);
        EXPECT_EQ(out, c.out);
        pop_stack();
    }
    struct {
        const char *value;
        int fits;
        uint64_t out;
    } unsigned_cases[] = {{"-1", 0, 7}, {"18446744073709551615", 1, UINT64_MAX}, {"18446744073709551616", 0, 7}};
    for (const auto &c : unsigned_cases) {
        SCOPED_TRACE(c.value);
        push_value(std::string("b:") + c.value);
        // The 7 is a marker: unlike the signed read, a refused unsigned read must leave the output
        // untouched, so -1 and 2^64 both still show 7.
        uint64_t out = 7;
        EXPECT_EQ(ulongest_from_bignum(&out, Vesk_sp()[-1].u.object), c.fits);
        EXPECT_EQ(out, c.out);
        pop_stack();
    }
}

TEST_F(GmpTest, ReduceStackTopAndValueHooks) {
    push_value("b:-2147483648");
    reduce_stack_top_bignum();
    EXPECT_EQ(pop_described(), "i:-2147483648");
    push_value("z:12345678901234567890");
    mpz_t v;
    mpz_init(v);
    EXPECT_EQ(mpz_from_svalue(v, Vesk_sp() - 1), 1);
    pop_stack();
    push_bignum(v);
    EXPECT_EQ(pop_described(), "b:12345678901234567890");
    // Digits in a string don't count as a number here: the hook answers 0 instead of parsing them.
    push_value("s:1");
    EXPECT_EQ(mpz_from_svalue(v, Vesk_sp() - 1), 0);
    pop_stack();
    EXPECT_EQ(mpz_from_svalue(v, nullptr), 0);
    mpz_clear(v);
}

// Digits without a base, or with base 0, may carry 0x or 0b after the sign, so -0b101 is -5. An
// empty string is 0 in base 256, but a lone minus sign is refused. Fractions are cut towards zero,
// whatever class they come from: -2.75 gives -2 as a float and as a Gmp.mpf.
TEST_F(GmpTest, CreateFromDigitsAndValues) {
    // The length is given because a plain C string would end at the zero byte, and the literal is
    // split because \02 would be one octal escape. A parser that stopped at the zero would read 1,
    // where a refusal is expected.
    const std::string nul("s:1\0" "2", 5);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "z:0"},
        {{"F:-2.75"}, "z:-2"},
        {{"q:7/2"}, "z:3"},
        {{"s:0b1010"}, "z:10"},
        {{"s:-0x10"}, "z:-16"},
        {{"s:0x1F"}, "z:31"},
        {{"s:-0b101", "i:0"}, "z:-5"},
        {{"s:ff", "i:16"}, "z:255"},
        {{"s:12", "i:256"}, "z:12594"},   // 0x3132, big-endian bytes
        {{"s:12", "i:-256"}, "z:12849"},  // 0x3231, little-endian bytes
        {{std::string("s:\1\0", 4), "i:256"}, "z:256"},
        {{"s:", "i:256"}, "z:0"},
        {{"f:2.9"}, "z:2"},
        {{"f:-2.75"}, "z:-2"},
        {{"b:99999999999999999999"}, "z:99999999999999999999"},
        {{"i:1", "i:2", "i:3"}, "z:0"},
        {{"s:1", "i:1"}, "Invalid base.\n"},
        {{"s:1", "i:37"}, "Invalid base.\n"},
        {{"s:12x"}, "Invalid digits, cannot convert to Gmp.mpz.\n"},
        {{"s:-"}, "Invalid digits, cannot convert to Gmp.mpz.\n"},
        {{nul}, "Invalid digits, cannot convert to Gmp.mpz.\n"},
        {{"i:1", "i:2"}, "Bad argument 1 to create(). Expected string.\n"},
        {{"s:1", "s:2"}, "Bad argument 2 to create(). Expected int.\n"},
        {{"n:"}, "Bad argument 1 to Gmp.mpz(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {{"s:x"}, "Invalid digits, cannot convert to Gmp.mpz.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(create(c.args), c.out);
    }
    p_wchar1 wide[] = {'1', 0x100};
    EXPECT_EQ(error_of([&] {
                  push_string(debug_make_shared_binary_string1(wide, 2));
                  debug_clone_object(mpz_program, 1);
              }), "Invalid digits, cannot convert to Gmp.mpz.\n");
}

TEST_F(GmpTest, BaseRule256ReadsLongByteStringsExactly) {
    // 4096 bytes 0x01..0xff repeating, read big-endian: the same value GMP
    // reads from their hexadecimal digits.
    std::string bytes, hex;
    for (int i = 0; i < 4096; i++) {
        // The bytes run from 1 to 255 and never reach 0, so the number has no leading zero byte. A
        // period of 255 also shifts the pattern against blocks of 8 bytes, so a block read in the
        // wrong place changes the value.
        unsigned char b = (unsigned char)(i % 255 + 1);
        bytes += char(b);
        char h[3];
        snprintf(h, 3, "%02x", b);
        hex += h;
    }
    mpz_t expected;
    mpz_init_set_str(expected, hex.c_str(), 16);
    // Given a null buffer, GMP allocates the text with its current allocation functions, so it
    // must be released by the matching free function, which also wants the allocated size: the
    // length plus the final zero.
    char *digits = mpz_get_str(nullptr, 10, expected);
    std::string want = std::string("z:") + digits;
    void (*free_fn)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_fn);
    free_fn(digits, strlen(digits) + 1);
    mpz_clear(expected);
    EXPECT_EQ(create({"s:" + bytes, "i:256"}), want);
}

// Base 256 gives raw bytes, high byte first, and -256 the reverse: 258 is 1 * 256 + 2. Zero still
// takes one digit, a zero byte. popcount answers -1 for a negative value, whose two's complement
// form has endlessly many one bits. cast_to_int on a Gmp.mpz answers a native integer for 5 and a
// bignum for 2^40.
TEST_F(GmpTest, DigitsSizeAndInspection) {
    struct {
        std::string self;
        const char *method;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"z:-255", "digits", {}, "s:-255"},
        {"z:255", "digits", {"i:16"}, "s:ff"},
        {"z:258", "digits", {"i:-256"}, std::string("s:\2\1", 4)},
        {"z:258", "digits", {"i:256"}, std::string("s:\1\2", 4)},
        {"z:0", "digits", {"i:256"}, std::string("s:\0", 3)},
        {"z:-1", "digits", {"i:256"}, "Only non-negative numbers can be converted to base 256.\n"},
        {"z:1", "digits", {"i:37"}, "Invalid base.\n"},
        {"z:1", "digits", {"s:x"}, "Bad argument 1 to digits(). Expected int.\n"},
        {"z:0", "size", {}, "i:1"},
        {"z:0", "size", {"i:256"}, "i:1"},
        {"z:255", "size", {"i:256"}, "i:1"},
        {"z:256", "size", {"i:256"}, "i:2"},
        {"z:256", "size", {"i:1"}, "Bad argument 1 to size(). Invalid base.\n"},
        {"z:-5", "sgn", {}, "i:-1"},
        {"z:0", "`!", {}, "i:1"},
        {"z:7", "popcount", {}, "i:3"},
        {"z:-7", "popcount", {}, "i:-1"},
        {"z:5", "cast_to_int", {}, "i:5"},
        {"z:1099511627776", "cast_to_int", {}, "b:1099511627776"},
        {"z:1099511627776", "cast", {"s:string"}, "s:1099511627776"},
        {"z:3", "cast", {"s:float"}, "f:3.000000"},
        {"z:3", "cast", {"s:array"}, "u:0"},
        {"z:3", "_is_type", {"s:int"}, "i:1"},
        {"b:3", "_is_type", {"s:object"}, "i:0"},
        {"z:123456789012345678901234567890", "_encode", {}, "s:byw97um9s91dlz68tsi"},
        {"z:0", "__hash", {}, "i:0"},
        {"z:1", "__hash", {}, "i:805710909"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.self + " " + c.method);
        EXPECT_EQ(call(c.self, c.method, c.args), c.out);
    }
}

TEST_F(GmpTest, HashNegatesForNegativeValues) {
    // The values grow from one byte to more than 32 and then more than 64 bits. Zero is missing
    // because it has no negative counterpart.
    for (const char *digits : {"1", "255", "4294967296", "123456789012345678901234567890"}) {
        SCOPED_TRACE(digits);
        std::string h = call(std::string("z:") + digits, "__hash", {});
        std::string nh = call(std::string("z:-") + digits, "__hash", {});
        // An error message would have no number to parse, so the prefix is required before stoll
        // sees the text.
        ASSERT_EQ(h.substr(0, 2), "i:");
        EXPECT_EQ(std::stoll(nh.substr(2)), -std::stoll(h.substr(2)));
    }
}

// _sprintf's options, pushed as a mapping.
class SprintfTest : public GmpTest {
protected:
    // Runs _sprintf on a fresh object and answers the described result, or the error message if
    // the call failed. The object is released on both paths, because error_of returns after an
    // error.
    std::string format(const std::string &self, int mode, std::vector<std::pair<const char *, svalue>> fields) {
        mapping *m = allocate_mapping(4);
        for (auto &f : fields) {
            vesk_string *k = make_shared_string(f.first);
            mapping_string_insert(m, k, &f.second);
            free_string(k);
        }
        svalue options = {T_MAPPING, 0, {.mapping = m}};
        push_value(self);
        object *o = Vesk_sp()[-1].u.object;
        Vesk_sp()--;
        vesk_string *n = make_shared_string("_sprintf");
        int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
        free_string(n);
        std::string result;
        std::string message = error_of([&] {
            push_int(mode);
            *Vesk_sp()++ = options;
            mega_apply(APPLY_LOW, 2, o, ref);
            result = pop_described();
        });
        do_free_object(o);
        return message.empty() ? result : message;
    }
    static svalue num(INT_TYPE i) { return {T_INT, 0, {.integer = i}}; }
};

// A precision on a negative number selects two's complement of that many digits: -255 with 4 hex
// digits is 65536 - 255 = 0xff01, and -1 with 2 octal digits is 64 - 1 = 077. Mode c writes width
// bytes, high byte first unless flag_left is set; a width of 0 still gives one byte.
TEST_F(SprintfTest, Modes) {
    struct {
        std::string self;
        int mode;
        std::vector<std::pair<const char *, svalue>> fields;
        std::string out;
    } cases[] = {
        {"z:-255", 'x', {}, "s:-ff"},
        {"z:-255", 'x', {{"precision", num(4)}}, "s:ff01"},
        {"z:255", 'X', {}, "s:FF"},
        {"z:5", 'b', {}, "s:101"},
        {"z:-1", 'o', {{"precision", num(2)}}, "s:77"},
        {"z:-12", 'd', {}, "s:-12"},
        {"z:5", 'O', {}, "s:Gmp.mpz(5)"},
        {"b:5", 'O', {}, "s:5"},
        {"z:5", 't', {}, "s:object"},
        {"b:5", 't', {}, "s:int"},
        {"z:65", 'c', {}, "s:A"},
        {"z:-1", 'c', {{"width", num(2)}}, "s:\xff\xff"},
        {"z:258", 'c', {{"width", num(3)}}, std::string("s:\0\1\2", 5)},
        {"z:258", 'c', {{"width", num(3)}, {"flag_left", num(1)}}, std::string("s:\2\1\0", 5)},
        {"z:-2", 'c', {{"width", num(0)}}, "s:\xfe"},
        {"z:5", 'q', {}, "u:0"},
        {"z:5", 'x', {{"width", {T_FLOAT, 0, {.float_number = 1}}}},
         "Bad argument 2 to _sprintf(). The field \"width\" doesn't hold an integer.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(format(c.self, c.mode, c.fields), c.out);
    }
}

// Division rounds down and the remainder takes the divisor's sign: 7 / -2 is -4, with 7 - 8 = -1
// left. Right shifts round down too, so -5 >> 1 is -3, and a huge count keeps -1 at -1 but takes 5
// to 0.
TEST_F(GmpTest, Operators) {
    // The limit applies to a shift count given as an object. A zero receiver skips it, since 0
    // shifted by anything is 0.
    const std::string too_large = "Bad argument 1 to `<<(). Shift count too large.\n";
    struct {
        // The class of the receiver matters: z cuts a float operand to an integer, so 5 + 1.9 is
        // 6, while b at 2^40 adds and multiplies in floating point and joins text for `+.
        std::string self;
        const char *op;
        // Several operands are applied from left to right: 100 / 3 / 2 is 33 / 2 = 16. A zero in a
        // later place raises too, as in 100 / 3 / 0.
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Results fold under Gmp.bignum only.
        {"b:2147483648", "`+", {"i:-1"}, "i:2147483647"},
        {"b:2147483647", "`+", {"i:1"}, "b:2147483648"},
        {"z:2147483648", "`-", {"i:1"}, "z:2147483647"},
        {"b:-2147483649", "`+", {"i:1"}, "i:-2147483648"},
        {"z:1", "`+", {"i:2", "z:3", "b:4", "f:1.9"}, "z:11"},
        {"z:5", "`+", {"f:1.9"}, "z:6"},
        {"b:1099511627776", "`+", {"f:0.5"}, "f:1099511627776.000000"},
        {"b:1099511627776", "`+", {"f:1.0", "f:2.0"}, "f:1099511627776.000000"},
        {"b:1099511627776", "`-", {"f:0.5"}, "b:1099511627776"},
        {"b:1099511627776", "`+", {"s:x"}, "s:1099511627776x"},
        {"b:1099511627776", "``+", {"s:x"}, "s:x1099511627776"},
        {"b:1099511627776", "`+=", {"i:1", "s:x"}, "s:10995116277761x"},
        {"b:1099511627776", "`+", {"s:x", "f:1.5"}, "s:1099511627776x1.5"},
        {"b:1099511627776", "`*", {"s:x"}, "Bad argument 1 to `*(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {"b:1099511627776", "`*", {"f:0.5"}, "f:549755813888.000000"},
        {"z:1", "`+", {"s:x"}, "Bad argument 1 to `+(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {"z:1", "`+", {"n:"}, "Bad argument 1 to `+(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {"z:1", "`-", {"i:1", "n:"}, "Bad argument 2 to `-(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n"},
        {"z:5", "`-", {}, "z:-5"},
        {"z:5", "``-", {"i:3"}, "z:-2"},
        {"z:-6", "`*", {"i:7", "i:-1"}, "z:42"},
        {"z:7", "`/", {"i:-2"}, "z:-4"},
        {"z:7", "`%", {"i:-2"}, "z:-1"},
        {"z:-7", "`/", {"i:2"}, "z:-4"},
        {"z:-7", "`%", {"i:2"}, "z:1"},
        {"z:100", "`/", {"i:3", "z:2"}, "z:16"},
        {"z:100", "`/", {"i:3", "i:0"}, "Division by zero.\n"},
        {"z:100", "`%", {"i:3", "z:0"}, "Division by zero.\n"},
        {"z:0", "``/", {"i:3"}, "Division by zero.\n"},
        {"z:2", "``/", {"i:-7"}, "z:-4"},
        {"z:2", "``%", {"i:-7"}, "z:1"},
        {"z:-6", "`&", {"i:3"}, "z:2"},
        {"z:-6", "`|", {"i:3"}, "z:-5"},
        {"z:-6", "`^", {"i:3"}, "z:-7"},
        {"z:5", "`~", {}, "z:-6"},
        {"b:5", "`~", {}, "i:-6"},
        {"z:1", "`<<", {"i:40"}, "z:1099511627776"},
        {"z:1", "`<<", {"z:8388609"}, too_large},
        {"z:0", "`<<", {"z:8388609"}, "z:0"},
        {"z:1", "`<<", {"i:-1"}, "Bad argument 1 to `<<(). Got negative shift count.\n"},
        {"z:-1", "`>>", {"z:100"}, "z:-1"},
        {"z:-1", "`>>", {"z:99999999999"}, "z:-1"},
        {"z:5", "`>>", {"z:99999999999"}, "z:0"},
        {"z:-5", "`>>", {"i:1"}, "z:-3"},
        {"z:3", "``<<", {"i:1"}, "z:8"},
        {"z:-3", "``<<", {"i:1"}, "Gmp.mpz->``<<(): Got negative shift count.\n"},
        {"z:8388609", "``<<", {"i:1"}, "Gmp.mpz->``<<(): Shift count too large.\n"},
        {"z:2", "``>>", {"i:-5"}, "z:-2"},
        {"z:-2", "``>>", {"i:5"}, "Gmp.mpz->``>>(): Got negative shift count.\n"},
        {"z:3", "`==", {"s:3"}, "u:0"},
        {"z:3", "`==", {"f:3.7"}, "i:1"},
        {"z:3", "`==", {"n:"}, "u:0"},
        {"z:3", "`<", {"b:99999999999"}, "i:1"},
        {"z:3", "`>", {"i:2", "s:ignored"}, "i:1"},
        {"z:3", "`>", {}, "Too few arguments to `>(). Expected at least 1 (got 0).\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.self + " " + c.op + " -> " + c.out);
        EXPECT_EQ(call(c.self, c.op, c.args), c.out);
    }
}

TEST_F(GmpTest, NativeShiftCountHasNoLimit) {
    std::string r = call("z:1", "`<<", {"i:8388609"});
    // Only the prefix is compared, since the result has 8388610 bits, about 2.5 million decimal
    // digits. The same count passed as z is refused in the table above.
    EXPECT_EQ(r.substr(0, 2), "z:");
}

TEST_F(GmpTest, AddAssignChangesThisObjectOnlyWhenAllOperandsConvert) {
    push_value("z:10");
    object *o = Vesk_sp()[-1].u.object;
    Vesk_sp()--;
    vesk_string *n = make_shared_string("`+=");
    int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
    free_string(n);
    EXPECT_EQ(error_of([&] {
                  // 5 is convertible and comes first, so adding operand by operand would leave 15
                  // even though the call raises.
                  push_int(5);
                  push_value("s:x");
                  mega_apply(APPLY_LOW, 2, o, ref);
              }),
              "Bad argument 2 to `+=(). Expected int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq.\n");
    EXPECT_EQ(mpz_get_si(OBJ_MPZ(o)), 10);
    push_int(5);
    mega_apply(APPLY_LOW, 1, o, ref);
    EXPECT_EQ(Vesk_sp()[-1].u.object, o);
    pop_stack();
    EXPECT_EQ(mpz_get_si(OBJ_MPZ(o)), 15);
    do_free_object(o);
}

} // namespace
