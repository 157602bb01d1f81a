/*
 * Checks how svalues hash, count as true or false, compare for identity and equality, and order. A
 * fixture builds two types and a few strings once and keeps them for the whole run, while small
 * helpers wrap them or plain numbers into svalues without touching reference counts. Most checks
 * are tables of operand pairs with expected results, often run with the operands swapped as well.
 * Calls that must end the process go through void wrappers inside death tests. The string table is
 * shared by the whole process, and one test needs its seed still at 0 before forcing a new one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/vesk_memory.h"
#include "platform/clocks.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "types/vesk_types.h"

using ::testing::ExitedWithCode;

namespace {
class ValueSemantics : public ::testing::Test {
  protected:
    // The string table has to exist before the first make_shared_string. A type is built between
    // push_type_mark and pop_unfinished_type, so the two types need a mark of their own. The
    // fixture keeps its references to the end, which lets tests put these pointers into svalues
    // uncounted.
    static void SetUpTestSuite() {
        init_shared_string_table();
        push_type_mark();
        push_type(T_FLOAT);
        float_type = pop_unfinished_type();
        push_type_mark();
        push_type(T_MIXED);
        mixed_type = pop_unfinished_type();
        for (const char *text : {"", "a", "ab", "abc", "b"}) narrow[text] = make_shared_string(text);
        // 0x100 does not fit in 8 bits and 0x10348 does not fit in 16, so wide[0] and wide[1] also
        // differ in character width when they are compared.
        const p_wchar2 wide_chars[] = {0x100, 0x10348, -5};
        for (int i = 0; i < 3; i++) wide.push_back(make_shared_binary_string2(&wide_chars[i], 1));
    }
    static inline vesk_type *float_type, *mixed_type;
    static inline std::map<std::string, vesk_string *> narrow;
    static inline std::vector<vesk_string *> wide;
};

// Setting ptr first clears the whole payload word, so the bits outside the integer start as zero.
// That makes this the counterpart of int_over_stale_pointer, which holds the same number with
// those bits set.
svalue int_value(INT_TYPE n, uint16_t subtype = SUBTYPE_NUMBER) {
    svalue v{T_INT, subtype, {.ptr = nullptr}};
    v.u.integer = n;
    return v;
}
// An integer whose payload word has stray bits beyond the 32-bit integer, as
// a slot that held a pointer before may have.
svalue int_over_stale_pointer(INT_TYPE n) {
    // The shift by 32 needs a 64-bit uintptr_t. On a little-endian machine the integer then
    // overwrites the low half, so n = 5 leaves the word 0xdeadbeef00000005, and a comparison of
    // whole words would see a difference from int_value(5).
    svalue v{T_INT, SUBTYPE_NUMBER, {.ptr = reinterpret_cast<void *>(uintptr_t{0xdeadbeef} << 32)}};
    v.u.integer = n;
    return v;
}
svalue float_value(FLOAT_TYPE f) {
    svalue v{T_FLOAT, 0, {.ptr = nullptr}};
    v.u.float_number = f;
    return v;
}
// Neither this nor type_value adds a reference. The caller must keep its own for as long as the
// svalue is in use.
svalue string_value(vesk_string *s) { return {T_STRING, 0, {.string = s}}; }
svalue type_value(vesk_type *t) { return {T_TYPE, 0, {.type = t}}; }
// Values of kinds that have no records yet: only their payload words are used.
svalue fake_value(uint16_t tag, const void *thing) {
    return {tag, 0, {.ptr = const_cast<void *>(thing)}};
}

const FLOAT_TYPE nan_value = std::nanf("");
// Two elements give two distinct valid addresses, enough to tell one fake container from another
// by pointer.
const int dummy_things[2] = {};

// These take svalues by value so that a death test can pass temporaries, while the functions under
// test want addresses. The results are dropped because the calls are expected not to return.
void hash_of(svalue v) { hash_svalue(&v); }
void identical(svalue a, svalue b) { is_identical(&a, &b); }
void deep_equal(svalue a, svalue b) { is_equal(&a, &b); }
void less(svalue a, svalue b) { is_lt(&a, &b); }
void less_or_equal(svalue a, svalue b) { is_le(&a, &b); }
} // namespace

TEST_F(ValueSemantics, HashOfNumbers) {
    // 0.0 and -0.0 compare equal, so they must hash alike. The sign bit of -0.0 makes its raw
    // pattern 0x80000000, which means the zero has to be recognised before the bits are mixed.
    svalue zero = int_value(0), plus = float_value(0.0f), minus = float_value(-0.0f);
    EXPECT_EQ(hash_svalue(&zero), 0u);
    EXPECT_EQ(hash_svalue(&plus), 0u);
    EXPECT_EQ(hash_svalue(&minus), 0u);
    // The bits are mixed: h ^= (h >> 20) ^ (h >> 12), then h ^ (h >> 7) ^ (h >> 4).
    svalue bit20 = int_value(1 << 20);
    // 0x100000 >> 20 is 1 and 0x100000 >> 12 is 0x100, giving 0x100101. Xoring that with 0x2002
    // (shifted by 7) and 0x10010 (shifted by 4) gives 0x112113.
    EXPECT_EQ(hash_svalue(&bit20), 0x112113u);
    // A float hashes as the integer with its bits, NaN included.
    svalue one = float_value(1.0f), one_bits = int_value(0x3f800000);
    EXPECT_EQ(hash_svalue(&one), hash_svalue(&one_bits));
    svalue nan = float_value(nan_value), nan_bits = int_value(std::bit_cast<INT_TYPE>(nan_value));
    EXPECT_EQ(hash_svalue(&nan), hash_svalue(&nan_bits));
    // Only the 32-bit integer counts, not the rest of the payload word.
    svalue stale = int_over_stale_pointer(12345), clean = int_value(12345);
    EXPECT_EQ(hash_svalue(&stale), hash_svalue(&clean));
}

TEST_F(ValueSemantics, HashOfStringsFollowsTheCharactersNotTheRecord) {
    // A string of the text and, for a wider string, one wide character.
    auto make_text = [](const std::string &text, int shift) {
        std::vector<p_wchar2> chars(text.begin(), text.end());
        // The extra character forces the width: 0x100 needs 16 bits and 0x10000 needs more. With
        // shift 0 the text stays as it is. The caller owns the reference that comes back.
        if (shift) chars.push_back(shift == 1 ? 0x100 : 0x10000);
        return make_shared_binary_string2(chars.data(), ptrdiff_t(chars.size()));
    };
    auto hash_of_text = [&](const std::string &text, int shift) {
        vesk_string *s = make_text(text, shift);
        svalue v = string_value(s);
        // The address leaves together with the hash but the reference is dropped before the
        // return, so the pointer may be compared and must not be followed.
        std::pair<uint32_t, const void *> out{hash_svalue(&v), s};
        free_string(s);
        return out;
    };
    for (int shift : {0, 1, 2}) {
        SCOPED_TRACE(shift);
        auto first = hash_of_text("hash-me", shift);
        // Made again elsewhere after the first record is gone: records of
        // the same size take the memory it left.
        std::vector<vesk_string *> fillers;
        // Counting from 100 keeps the number at three digits, so "fill100" to "fill163" have seven
        // characters, just like "hash-me". The fillers stay alive until the second string is made,
        // which keeps the old memory occupied.
        for (int i = 0; i < 64; i++)
            fillers.push_back(make_text("fill" + std::to_string(100 + i), shift));
        auto second = hash_of_text("hash-me", shift);
        for (vesk_string *f : fillers) free_string(f);
        // If the second record landed at the first one's address, equal hashes would say nothing
        // about whether the address takes part, so the test stops here in that case.
        ASSERT_NE(first.second, second.second);
        EXPECT_EQ(first.first, second.first);
        // The texts differ in their last narrow character only, so the hash must reach that far.
        EXPECT_NE(first.first, hash_of_text("hash-mf", shift).first);
    }
    std::vector<uint32_t> hashes;
    for (const auto &[text, s] : narrow) {
        svalue v = string_value(s);
        hashes.push_back(hash_svalue(&v));
    }
    for (size_t i = 0; i < hashes.size(); i++)
        for (size_t j = i + 1; j < hashes.size(); j++) EXPECT_NE(hashes[i], hashes[j]);
}

// The hash of a linked string, which may come from its stored hash, equals
// the hash of an unlinked copy of its characters, before and after the
// string table changes its seed.
TEST_F(ValueSemantics, HashOfLinkedStringsEqualsTheHashOfTheirCharacters) {
    auto unlinked_copy = [](const vesk_string *s) {
        // The record is begun but not entered in the table, so its hash has to be worked out from
        // its characters. The byte count is the length shifted by the width: 5 characters at shift
        // 2 take 20 bytes.
        vesk_string *c = debug_begin_wide_shared_string(s->len, s->size_shift);
        memcpy(c->str, s->str, size_t(s->len) << s->size_shift);
        return c;
    };
    auto expect_hashes_match = [&](const std::vector<vesk_string *> &strings) {
        for (vesk_string *s : strings) {
            vesk_string *c = unlinked_copy(s);
            svalue linked = string_value(s), unlinked = string_value(c);
            EXPECT_EQ(hash_svalue(&linked), hash_svalue(&unlinked)) << s->len << " " << int(s->size_shift);
            free_string(c);
        }
    };
    // A reference, not a copy, so the later reads of seed, mask and buckets see the table as it
    // changes.
    const string_table &table = shared_string_table;
    // The stored hashes must start out under seed 0, and the reseeding loop below runs only while
    // the seed is 0. A reseed earlier in the same process would stop the test here.
    ASSERT_EQ(table.seed, 0u);
    std::vector<vesk_string *> strings;
    std::vector<uint32_t> hashes;
    // Lengths run from 0 to 99 and repeat. For i = 8 the text has eight characters 'i', positions
    // 0 and 7 become '8', and since 8 % 3 is 2 the last one then becomes 0x10008. Multiples of 100
    // give the empty string, so some entries are further references to one record.
    for (int i = 0; i < 600; i++) {
        std::vector<p_wchar2> chars(size_t(i % 100), p_wchar2('a' + i % 26));
        for (size_t j = 0; j < chars.size(); j += 7) chars[j] = p_wchar2('0' + i % 10);
        // A remainder of 0 leaves the string narrow, 1 ends it with a 16-bit character (at most
        // 0x100 + 599) and 2 with one beyond 16 bits. An empty text has no last character to
        // replace.
        if (i % 3 && !chars.empty()) chars.back() = i % 3 == 1 ? 0x100 + i : 0x10000 + i;
        strings.push_back(make_shared_binary_string2(chars.data(), ptrdiff_t(chars.size())));
        svalue v = string_value(strings.back());
        hashes.push_back(hash_svalue(&v));
    }
    // With lengths up to 99, the strings lie on both sides of this prefix, so texts the table
    // hashes whole and texts it hashes in part are both covered.
    ASSERT_EQ(table.hash_prefix, 64u);
    expect_hashes_match(strings);

    // Texts that fall into one empty bucket until the walk is deep enough
    // for a new seed.
    vesk_timeval saved_time = current_time;
    // The clock is pinned while the table is pushed into a new seed and put back right afterwards,
    // so later tests see the real value.
    current_time = vesk_timeval{1000, 77};
    size_t target = 0;
    while (table.buckets[target]) target++;
    for (size_t i = 0; table.seed == 0; i++) {
        std::string t = "reseed" + std::to_string(i);
        // Only texts whose bucket under seed 0 is the target get linked, so the strings gather in
        // one chain and the others never enter the table. Hashing with seed 0 is right here
        // because the loop condition has just confirmed it.
        if ((low_hashmem(t.data(), t.size(), table.hash_prefix, 0) & table.mask) == target)
            strings.push_back(make_shared_binary_string(t.data(), ptrdiff_t(t.size())));
    }
    current_time = saved_time;
    expect_hashes_match(strings);
    // The first 600 strings line up with the hashes taken before the reseed and must still give
    // the same values. The strings added by the loop come after them and have no earlier hash to
    // compare with.
    for (size_t i = 0; i < hashes.size(); i++) {
        svalue v = string_value(strings[i]);
        EXPECT_EQ(hash_svalue(&v), hashes[i]);
    }
    for (vesk_string *s : strings) free_string(s);
}

TEST_F(ValueSemantics, HashOfTypes) {
    svalue f = type_value(float_type), f_again = type_value(float_type), m = type_value(mixed_type);
    EXPECT_EQ(hash_svalue(&f), hash_svalue(&f_again));
    EXPECT_NE(hash_svalue(&f), hash_svalue(&m));
}

TEST_F(ValueSemantics, Truth) {
    // Only the integer 0 is false, whatever its subtype, and stray bits outside the integer do not
    // make it true. Float zeros, NaN and the empty string are true, so a test of the payload
    // without the tag would get these rows wrong.
    struct {
        svalue v;
        int truth;
    } cases[] = {
        {int_value(0), 0},
        {int_value(0, UNDEFINED), 0},
        {int_value(0, SUBTYPE_DESTRUCTED), 0},
        {int_over_stale_pointer(0), 0},
        {int_value(1), 1},
        {int_value(-1), 1},
        {int_value(INT_MIN), 1},
        {float_value(0.0f), 1},
        {float_value(-0.0f), 1},
        {float_value(nan_value), 1},
        {string_value(narrow[""]), 1},
        {type_value(float_type), 1},
        {fake_value(T_ARRAY, dummy_things), 1},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(svalue_is_true(&cases[i].v), cases[i].truth) << i;
}

// Identity, ==, and equal agree on every kind that has no contents.
TEST_F(ValueSemantics, IdentityAndEquality) {
    // NaN is not even identical to itself, while 0.0 and -0.0 are identical although their bits
    // differ, so floats cannot be compared as words. The integer 1 and the float 1.0 are unequal
    // here, although the ordering functions find neither of them less.
    struct {
        svalue a, b;
        int identical, eq;
    } cases[] = {
        {int_value(7), int_value(7), 1, 1},
        {int_value(7), int_value(8), 0, 0},
        {int_value(0), int_value(0, UNDEFINED), 1, 1},
        {int_over_stale_pointer(5), int_value(5), 1, 1},
        {int_value(1), float_value(1.0f), 0, 0},
        {float_value(1.0f), int_value(1), 0, 0},
        {float_value(0.0f), float_value(-0.0f), 1, 1},
        {float_value(nan_value), float_value(nan_value), 0, 0},
        {float_value(1.5f), float_value(1.5f), 1, 1},
        {string_value(narrow["a"]), string_value(narrow["a"]), 1, 1},
        {string_value(narrow["a"]), string_value(narrow["b"]), 0, 0},
        {string_value(narrow["a"]), int_value(0), 0, 0},
        {string_value(wide[0]), string_value(wide[0]), 1, 1},
        {type_value(float_type), type_value(float_type), 1, 1},
        {type_value(float_type), type_value(mixed_type), 0, 0},
        {type_value(float_type), int_value(0), 0, 0},
        {fake_value(T_ARRAY, &dummy_things[0]), fake_value(T_ARRAY, &dummy_things[0]), 1, 1},
        {fake_value(T_ARRAY, &dummy_things[0]), fake_value(T_ARRAY, &dummy_things[1]), 0, 0},
        {fake_value(T_ARRAY, &dummy_things[0]), fake_value(T_MAPPING, &dummy_things[0]), 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        const auto &c = cases[i];
        EXPECT_EQ(is_identical(&c.a, &c.b), c.identical);
        EXPECT_EQ(is_identical(&c.b, &c.a), c.identical);
        EXPECT_EQ(is_eq(&c.a, &c.b), c.eq);
        EXPECT_EQ(is_eq(&c.b, &c.a), c.eq);
        // Deep equality of containers and of distinct types needs what is not there yet.
        bool two_types = c.a.type == T_TYPE && c.b.type == T_TYPE;
        // is_equal would look into a container, and the fake ones point at plain ints. Testing the
        // left operand is enough because the rows with a container have an array there, including
        // the one paired with a mapping.
        if (c.a.type != T_ARRAY && !(two_types && !c.eq)) {
            EXPECT_EQ(is_equal(&c.a, &c.b), c.eq);
            EXPECT_EQ(is_equal(&c.b, &c.a), c.eq);
        }
    }
    // Slots of no value kind are equal to nothing, not even themselves.
    svalue odd = fake_value(3, dummy_things);
    EXPECT_EQ(is_eq(&odd, &odd), 0);
}

TEST_F(ValueSemantics, ShortValuesEquality) {
    short_svalue seven{.integer = 7}, seven_too{.integer = 7}, eight{.integer = 8};
    // A short value carries no tag, so the caller passes the kind. The equal operands are separate
    // slots, which means the match comes from their contents and not from the slot address.
    EXPECT_TRUE(low_short_is_equal(&seven, &seven_too, T_INT, nullptr));
    EXPECT_FALSE(low_short_is_equal(&seven, &eight, T_INT, nullptr));
    short_svalue plus{.float_number = 0.0f}, minus{.float_number = -0.0f},
        nan{.float_number = nan_value};
    EXPECT_TRUE(low_short_is_equal(&plus, &minus, T_FLOAT, nullptr));
    EXPECT_FALSE(low_short_is_equal(&nan, &nan, T_FLOAT, nullptr));
    short_svalue a{.string = narrow["a"]}, a_too{.string = narrow["a"]}, b{.string = narrow["b"]},
        none{.string = nullptr}, none_too{.string = nullptr};
    EXPECT_TRUE(low_short_is_equal(&a, &a_too, T_STRING, nullptr));
    EXPECT_FALSE(low_short_is_equal(&a, &b, T_STRING, nullptr));
    // A null pointer is a legal content of a counted slot: it differs from any string and equals
    // another null.
    EXPECT_FALSE(low_short_is_equal(&a, &none, T_STRING, nullptr));
    EXPECT_TRUE(low_short_is_equal(&none, &none_too, T_STRING, nullptr));
}

TEST_F(ValueSemantics, Order) {
    // INT_MIN against INT_MAX would go wrong if the order came from a subtraction, which
    // overflows. NaN is neither less than nor equal to itself, so <= cannot be computed as "not
    // greater". The last string rows compare across widths: 'b' is below 0x100, and 0x100 is below
    // 0x10348.
    struct {
        svalue a, b;
        int lt, le;
    } cases[] = {
        {int_value(1), int_value(2), 1, 1},
        {int_value(2), int_value(1), 0, 0},
        {int_value(3), int_value(3), 0, 1},
        {int_value(INT_MIN), int_value(INT_MAX), 1, 1},
        {int_value(-1), int_over_stale_pointer(0), 1, 1},
        {float_value(nan_value), float_value(nan_value), 0, 0},
        {float_value(-0.0f), float_value(0.0f), 0, 1},
        {float_value(-1.0f), float_value(0.5f), 1, 1},
        {float_value(-INFINITY), float_value(-3e38f), 1, 1},
        // Code-point order, a proper prefix first.
        {string_value(narrow["a"]), string_value(narrow["b"]), 1, 1},
        {string_value(narrow["ab"]), string_value(narrow["abc"]), 1, 1},
        {string_value(narrow["abc"]), string_value(narrow["ab"]), 0, 0},
        {string_value(narrow["b"]), string_value(narrow["abc"]), 0, 0},
        {string_value(narrow[""]), string_value(narrow["a"]), 1, 1},
        {string_value(narrow["a"]), string_value(narrow["a"]), 0, 1},
        {string_value(narrow["b"]), string_value(wide[0]), 1, 1},
        {string_value(wide[0]), string_value(wide[1]), 1, 1},
        {type_value(float_type), type_value(float_type), 0, 1},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        const auto &c = cases[i];
        EXPECT_EQ(is_lt(&c.a, &c.b), c.lt);
        EXPECT_EQ(is_le(&c.a, &c.b), c.le);
    }
}

// An integer against a float compares their real values, so that <, <=, >
// and >= agree where single precision cannot hold the integer.
TEST_F(ValueSemantics, IntegersAgainstFloatsCompareExactly) {
    // 16777216 is 2^24, and above it single precision holds only even integers. Converting
    // 16777217 to float would give 16777216.0 and make the two look equal, yet the row wants
    // strictly greater. Likewise INT_MAX would round up to 2147483648.0 and no longer be less than
    // it.
    struct {
        svalue a, b;
        int lt, le, gt, ge;
    } cases[] = {
        {int_value(1), float_value(1.5f), 1, 1, 0, 0},
        {float_value(1.0f), int_value(1), 0, 1, 0, 1},
        {int_value(0), float_value(-0.0f), 0, 1, 0, 1},
        {int_value(16777216), float_value(16777216.0f), 0, 1, 0, 1},
        {int_value(16777217), float_value(16777216.0f), 0, 0, 1, 1},
        {float_value(16777216.0f), int_value(16777217), 1, 1, 0, 0},
        {int_value(16777217), float_value(16777218.0f), 1, 1, 0, 0},
        {int_value(INT_MAX), float_value(2147483648.0f), 1, 1, 0, 0},
        {float_value(2147483648.0f), int_value(INT_MAX), 0, 0, 1, 1},
        {int_value(INT_MIN), float_value(-2147483648.0f), 0, 1, 0, 1},
        {int_value(INT_MIN + 1), float_value(-2147483648.0f), 0, 0, 1, 1},
        {int_value(1), float_value(nan_value), 0, 0, 0, 0},
        {float_value(nan_value), int_value(16777217), 0, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        const auto &c = cases[i];
        EXPECT_EQ(is_lt(&c.a, &c.b), c.lt);
        EXPECT_EQ(is_le(&c.a, &c.b), c.le);
        // There are no separate calls for > and >=: a > b is asked as b < a, and a >= b as b <= a.
        EXPECT_EQ(is_lt(&c.b, &c.a), c.gt);
        EXPECT_EQ(is_le(&c.b, &c.a), c.ge);
    }
    // Every pair of these ints and floats: a <= b exactly when not a > b,
    // and a < b exactly when not a >= b.
    for (INT_TYPE n : {16777215, 16777216, 16777217, INT_MAX - 64, INT_MAX, INT_MIN, INT_MIN + 1}) {
        // NaN is left out because the negations fail for it: all four comparisons are false.
        // INT_MAX - 64 is 2147483583, between the neighbouring floats 2147483520 and 2147483648,
        // so rounding it to either one would break an order.
        for (FLOAT_TYPE f : {16777216.0f, 16777218.0f, 2147483520.0f, 2147483648.0f, -2147483648.0f}) {
            SCOPED_TRACE(std::to_string(n) + " against " + std::to_string(f));
            svalue i = int_value(n), x = float_value(f);
            EXPECT_EQ(is_le(&i, &x), !is_lt(&x, &i));
            EXPECT_EQ(is_lt(&i, &x), !is_le(&x, &i));
            EXPECT_EQ(is_le(&x, &i), !is_lt(&i, &x));
        }
    }
}

// Types are ordered by the subtype relation: < strictly, <= not.
TEST_F(ValueSemantics, TypesAreOrderedAsSubtypes) {
    svalue f = type_value(float_type), m = type_value(mixed_type);
    // float is a subtype of mixed, hence less. Equal types are <= but not <.
    struct {
        svalue a, b;
        int lt, le;
    } rows[] = {
        {f, m, 1, 1},
        {m, f, 0, 0},
        {f, f, 0, 1},
        {m, m, 0, 1},
    };
    for (auto &r : rows) {
        EXPECT_EQ(is_lt(&r.a, &r.b), r.lt);
        EXPECT_EQ(is_le(&r.a, &r.b), r.le);
    }
}

TEST_F(ValueSemantics, OrderErrors) {
    // The pattern matches a literal %s, so these tests expect the message with its format
    // directive still in place.
    const char *const unordered = "Cannot compare values of type %s\\.";
    const char *const mixed = "Cannot compare different types\\.";
    svalue array = fake_value(T_ARRAY, dummy_things);
    svalue mapping = fake_value(T_MAPPING, dummy_things);
    svalue multiset = fake_value(T_MULTISET, dummy_things);
    // Both operands are the same value, so a difference in kind cannot be the cause of the error.
    for (svalue v : {array, mapping, multiset, fake_value(3, dummy_things)}) {
        EXPECT_EXIT(less(v, v), ExitedWithCode(99), unordered);
        EXPECT_EXIT(less_or_equal(v, v), ExitedWithCode(99), unordered);
    }
    EXPECT_EXIT(less(int_value(1), string_value(narrow["a"])), ExitedWithCode(99), mixed);
    EXPECT_EXIT(less(string_value(narrow["a"]), float_value(1.0f)), ExitedWithCode(99), mixed);
    EXPECT_EXIT(less(type_value(float_type), int_value(0)), ExitedWithCode(99), mixed);
    // An array has no order even with itself, but with an integer on the other side the difference
    // in kind is what gets reported.
    EXPECT_EXIT(less_or_equal(int_value(0), array), ExitedWithCode(99), mixed);
}

TEST_F(ValueSemantics, SlotsOfNoValueKindAreFatal) {
    for (uint16_t tag : {uint16_t(2), uint16_t(T_ZERO), uint16_t(7), uint16_t(T_VOID),
                         uint16_t(T_FREE), uint16_t(T_LVALUE_LIST)}) {
        SCOPED_TRACE(tag);
        svalue odd = fake_value(tag, dummy_things);
        char hex[32];
        // The pattern is built for each tag, so the message must name the offending one, as in
        // "Unknown type 7". A 16-bit tag prints as at most four hex digits, which fits the buffer
        // easily.
        snprintf(hex, sizeof hex, "Unknown type %x\n", unsigned(tag));
        EXPECT_EXIT(identical(odd, odd), ExitedWithCode(250), hex);
        EXPECT_EXIT(hash_of(odd), ExitedWithCode(250), hex);
        // Deep equality reports the bad slot with a message of its own that does not contain the
        // tag.
        EXPECT_EXIT(deep_equal(odd, odd), ExitedWithCode(250), "Unknown type in is_equal\\.");
    }
}
