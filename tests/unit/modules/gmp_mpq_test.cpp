// The rational class Gmp.mpq: creation from text, fractions and values,
// its texts and formatting, and the operators, by tables of receiver,
// method, arguments and result or message.
#include <gtest/gtest.h>

#include "support/gmp_test_support.h"
#include "values/mapping.h"

namespace {

using MpqTest = GmpTest;

// Text follows its prefix when no base is given: 00017 is octal, 1 * 8 + 7 = 15. Fractions are
// expected in lowest terms with the sign on the numerator, so 6 over -4 becomes -3/2. The float
// 0.1 gives 13421773/134217728, the exact single-precision value, not 1/10.
TEST_F(MpqTest, Creation) {
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{}, "q:0"},
        {{"s:1.5"}, "q:3/2"},
        {{"s:-0.25"}, "q:-1/4"},
        {{"s:0x1f"}, "q:31"},
        {{"s:00017"}, "q:15"},
        {{"s:0b101"}, "q:5"},
        {{"s:ff", "i:16"}, "q:255"},
        {{"s:1..2"}, "Invalid digits, cannot convert to mpq.\n"},
        {{"s:12", "i:2"}, "Invalid digits, cannot convert to mpq.\n"},
        {{"s:1", "i:37"}, "invalid base.\n"},
        {{"i:6", "i:-4"}, "q:-3/2"},
        {{"b:9223372036854775808", "i:4"}, "q:2305843009213693952"},
        {{"i:1", "i:0"}, "Division by zero.\n"},
        {{"f:0.1"}, "q:13421773/134217728"},
        {{"f:-2.75"}, "q:-11/4"},
        {{"f:inf"}, "Bad argument 1 to create(). Expected int|float|Gmp.mpq|Gmp.mpz.\n"},
        {{"n:"}, "Bad argument 1 to create(). Expected int|float|Gmp.mpq|Gmp.mpz.\n"},
        {{"z:12"}, "q:12"},
        {{"q:1/3"}, "q:1/3"},
        {{"f:1.5", "i:2"}, "Bad argument 1 to create(). Expected int|string.\n"},
        {{"s:1", "s:2"}, "Bad argument 2 to create(). Expected void|int.\n"},
        {{"u:0", "i:5"}, "q:0"},
        {{"i:1", "i:2", "i:3"}, "Too many arguments to create(). Expected at most 2 (got 3).\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(create(c.args, mpq_program), c.out) << c.out;
}

// With argument 1, get_string moves the factors 2 and 5 of the denominator into decimals and
// leaves the rest after the slash: 1/6 becomes 0.5/3. The remainder takes the sign of the left
// operand: -7/2 divided by 3/2 is -2 whole times, leaving -7/2 + 3 = -1/2. get_int likewise drops
// the fraction towards zero.
TEST_F(MpqTest, MethodsAndOperators) {
    struct {
        const char *self, *method;
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {"q:1/6", "get_string", {"i:1"}, "s:0.5/3"},
        {"q:7/8", "get_string", {"i:1"}, "s:0.875"},
        {"q:-1/8", "get_string", {"i:1"}, "s:-0.125"},
        {"q:1/3", "get_string", {"i:1"}, "s:1/3"},
        {"q:1/3", "get_string", {"i:2"}, "s:1.0/3"},
        {"q:5", "get_string", {"i:1"}, "s:5"},
        {"q:5", "get_string", {"i:2"}, "s:5.0"},
        {"q:5", "get_string", {}, "s:5/1"},
        {"q:1/200", "get_string", {"i:1"}, "s:0.005"},
        {"q:5", "get_string", {"s:x"}, "Bad argument 1 to get_string(). Expected void|int.\n"},
        {"q:-7/2", "get_int", {}, "i:-3"},
        {"q:1099511627776", "get_int", {}, "z:1099511627776"},
        {"q:1099511627776/3", "num", {}, "b:1099511627776"},
        {"q:7/3", "den", {}, "i:3"},
        {"q:3/4", "get_float", {}, "f:0.750000"},
        {"q:3/4", "cast", {"s:float"}, "f:0.750000"},
        {"q:3/4", "cast", {"s:string"}, "s:0.75"},
        {"q:9/4", "cast", {"s:int"}, "i:2"},
        {"q:9/4", "cast", {"s:array"}, "u:0"},
        {"q:9/4", "_is_type", {"s:float"}, "i:1"},
        {"q:9/4", "_is_type", {"s:int"}, "i:0"},
        {"q:1/2", "`+", {"i:1", "q:1/3"}, "q:11/6"},
        {"q:1/2", "`+", {"f:0.25"}, "q:3/4"},
        {"q:1/2", "`+", {"s:x"}, "Bad argument 1 to `+(). Expected int|float|Gmp.mpq|Gmp.mpz.\n"},
        {"q:1/2", "`-", {}, "q:-1/2"},
        {"q:1/2", "`-", {"i:1"}, "q:-1/2"},
        {"q:1/2", "``-", {"i:1"}, "q:1/2"},
        {"q:2/3", "`*", {"i:3", "z:2"}, "q:4"},
        {"q:2/3", "`*", {"q:3/4"}, "q:1/2"},
        {"q:2/3", "`*", {"i:-3"}, "q:-2"},
        {"q:2/3", "`*", {"s:x"}, "Bad argument 1 to Gmp.mpq->`*(). Expected int|float|Gmp.mpq|Gmp.mpz.\n"},
        {"q:1/2", "`/", {"i:2"}, "q:1/4"},
        {"q:1/2", "`/", {"i:2", "i:0"}, "Division by zero.\n"},
        {"q:0", "``/", {"i:2"}, "Division by zero.\n"},
        {"q:2", "``/", {"i:1"}, "q:1/2"},
        {"q:7/2", "`%", {"q:3/2"}, "q:1/2"},
        {"q:-7/2", "`%", {"q:3/2"}, "q:-1/2"},
        {"q:1/2", "`%", {"q:1/3"}, "q:1/6"},
        {"q:1/2", "`%", {"i:0"}, "Division by zero.\n"},
        {"q:3/2", "``%", {"q:7/2"}, "q:1/2"},
        {"q:2/3", "invert", {}, "q:3/2"},
        {"q:0", "invert", {}, "Division by zero.\n"},
        {"q:1/2", "`~", {}, "q:-3/2"},
        {"q:1/2", "`<", {"i:1"}, "i:1"},
        {"q:1/2", "`>", {"f:0.25"}, "i:1"},
        {"q:1/2", "`>", {"s:x"}, "Bad argument 1 to `>(). Expected int|float|Gmp.mpq|Gmp.mpz.\n"},
        {"q:1/2", "`==", {"f:0.5"}, "i:1"},
        {"q:1/2", "`==", {"s:x"}, "i:0"},
        {"q:-1/2", "sgn", {}, "i:-1"},
        {"q:0", "`!", {}, "i:1"},
        {"q:1/2", "__hash", {}, "i:1000005"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.self, c.method, c.args), c.out) << c.self << "->" << c.method;
}

// `+= changes this object and answers it; a refused operand leaves it as it was.
TEST_F(MpqTest, AddInPlaceChangesThisObject) {
    push_value("q:1/2");
    object *o = Vesk_sp()[-1].u.object;
    // Lowering the pointer by hand, not with pop_stack, keeps the reference the stack held, so o
    // stays alive until do_free_object at the end.
    Vesk_sp()--;
    vesk_string *n = make_shared_string("`+=");
    int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
    free_string(n);
    push_int(1);
    // APPLY_LOW calls by the identifier number found above, which belongs to this object's
    // program.
    mega_apply(APPLY_LOW, 1, o, ref);
    // Comparing pointers proves that the answer is this very object; an equal new number would
    // fail. Popping the answer then drops only its own reference.
    EXPECT_EQ(Vesk_sp()[-1].u.object, o);
    pop_stack();
    EXPECT_EQ(mpq_cmp_si(OBJ_MPQ(o), 3, 2), 0);
    EXPECT_NE(error_of([&] {
                  // The valid 1 comes before the string, so a method that added while converting
                  // would have reached 5/2 by the time it met the string. Still finding 3/2
                  // afterwards shows that nothing was added.
                  push_int(1);
                  push_string(make_shared_string("x"));
                  mega_apply(APPLY_LOW, 2, o, ref);
              }),
              "");
    EXPECT_EQ(mpq_cmp_si(OBJ_MPQ(o), 3, 2), 0);
    do_free_object(o);
}

// Digits are cut off, not rounded: -2/3 with two digits is -0.66 and 5/2 with none is 2. Without a
// precision entry seven digits are expected.
TEST_F(MpqTest, Formatting) {
    struct {
        const char *self;
        int mode;
        // Since -1 stands for a missing entry, the negative case uses -5, which is expected to act
        // like zero digits.
        int precision; // -1: no precision entry
        const char *out;
    } cases[] = {
        {"q:1/3", 'f', -1, "s:0.3333333"}, {"q:-2/3", 'f', 2, "s:-0.66"}, {"q:5/2", 'g', 0, "s:2"},
        {"q:1/3", 'e', 3, "s:0.333"},      {"q:1/2", 'O', -1, "s:Gmp.mpq(0.5)"}, {"q:1/2", 'd', -1, "u:0"},
        {"q:1/3", 'E', -5, "s:0"},
    };
    for (const auto &c : cases) {
        std::string result = error_of([&] {
            push_value(c.self);
            object *o = Vesk_sp()[-1].u.object;
            Vesk_sp()--;
            vesk_string *n = make_shared_string("_sprintf");
            int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
            free_string(n);
            push_int(c.mode);
            mapping *m = debug_allocate_mapping(1);
            if (c.precision != -1) {
                svalue p = {T_INT, 0, {.integer = c.precision}};
                vesk_string *key = make_shared_string("precision");
                mapping_string_insert(m, key, &p);
                // The key can be released here because the mapping keeps its own reference to it.
                free_string(key);
            }
            *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
            // The mode lies below the options, in argument order. The call consumes both, and with
            // them the only reference to the mapping, so it isn't freed here.
            mega_apply(APPLY_LOW, 2, o, ref);
            do_free_object(o);
        });
        // This must stop the test: after an error there is no result on the stack, and
        // pop_described would take something else.
        ASSERT_EQ(result, "");
        EXPECT_EQ(pop_described(), c.out) << c.self << " " << char(c.mode);
    }
}
} // namespace
