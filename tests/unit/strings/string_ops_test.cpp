/*
 * Checks the string primitives of a table-interned string type whose characters are stored 8, 16
 * or 32 bits wide, given by a shift of 0, 1 or 2. Expected values are written as 32-bit character
 * vectors, then either interned through a holder that frees its reference, or laid out raw at a
 * chosen width for the functions that take bare spans. Interning gives equal text one address, so
 * many checks compare pointers where the aim is equal content. Reference counts and the cached
 * range flags live on the shared strings themselves, so the tests must balance what they take and
 * some clear the flags they set.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "strings/stralloc.h"
#include "support/string_table_environment.h"
#include "strings/string_ops.h"

using ::testing::ExitedWithCode;

namespace {

using chars = std::vector<p_wchar2>;

// Goes through p_wchar0 so that a byte such as "\xe9" becomes 0xe9, not a negative character where
// char is signed. It stops at the first NUL, so cases that need one inside the text append
// chars{0}.
chars of(const char *text) {
    chars c;
    for (const char *p = text; *p; p++) c.push_back(p_wchar0(*p));
    return c;
}

// The left side is taken by value and extended, so constants such as omega can stand on either
// side without being changed.
chars operator+(chars a, const chars &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Interned in the narrowest width.
vesk_string *make(const chars &c) { return make_shared_binary_string2(c.data(), ptrdiff_t(c.size())); }
vesk_string *make(const char *text) { return make_shared_string(text); }

// Reads one character at a time by index, so strings of different widths can be compared with the
// same expected vector.
chars chars_of(const vesk_string *s) {
    chars c;
    for (ptrdiff_t i = 0; i < s->len; i++) c.push_back(index_shared_string(s, i));
    return c;
}

// A string held for one test.
struct held {
    vesk_string *s;
    // Takes over a reference the caller already owns and adds none. The other two constructors
    // make their own string, and the destructor drops one reference in each case.
    explicit held(vesk_string *s) : s(s) {}
    held(const chars &c) : s(make(c)) {}
    held(const char *text) : s(make(text)) {}
    ~held() { free_string(s); }
    // A copy would hold the same pointer and free the single reference twice.
    held(const held &) = delete;
    operator vesk_string *() const { return s; }
    vesk_string *operator->() const { return s; }
};

// A run of characters at a width, with its terminator.
struct run {
    std::vector<char> bytes;
    int shift;
    // Room for the characters plus a terminator, in bytes: 3 characters at shift 2 take (3 + 1) <<
    // 2 = 16. A character too wide for the shift loses its high bits when stored, so callers that
    // need true values skip such widths.
    run(const chars &c, int shift) : bytes((c.size() + 1) << shift), shift(shift) {
        for (size_t i = 0; i <= c.size(); i++)
            set_index_charspan(span(), ptrdiff_t(i), i < c.size() ? c[i] : 0);
    }
    // The span points into bytes and is good only while this run lives.
    CHARSPAN span() { return CHARSPAN{bytes.data(), shift}; }
};

const chars omega = {0x3a9};
const chars gothic = {0x10348};
} // namespace

TEST(StringWidths, NeededShifts) {
    // The values sit on both sides of each limit. Negative characters need the full 32 bits, since
    // a narrower width would read them back as positive.
    struct {
        INT_TYPE ch;
        int shift;
    } cases[] = {{0, 0}, {255, 0}, {256, 1}, {65535, 1}, {65536, 2}, {-1, 2}, {INT32_MIN, 2}, {INT32_MAX, 2}};
    for (auto c : cases) {
        EXPECT_EQ(char_shift(c.ch), c.shift) << c.ch;
        chars run = {'a', c.ch, 'b'};
        EXPECT_EQ(needed_shift_32(run.data(), 3), c.shift) << c.ch;
        // The 16-bit scan can only be given characters that fit its input type.
        if (c.shift < 2) {
            p_wchar1 narrow[] = {'a', p_wchar1(c.ch), 'b'};
            EXPECT_EQ(needed_shift_16(narrow, 3), c.shift) << c.ch;
        }
    }
    // The scan for the widest width goes on after the first 16-bit character.
    chars mixed = {300, 'x', 70000};
    EXPECT_EQ(needed_shift_32(mixed.data(), 3), 2);
    // With length 2 the 70000 lies outside the scan, so 300 decides and the answer drops from 2 to
    // 1.
    EXPECT_EQ(needed_shift_32(mixed.data(), 2), 1);
    EXPECT_EQ(needed_shift_32(nullptr, 0), 0);
}

TEST(StringWidths, CopiesBetweenEveryPairOfWidths) {
    const chars source = {'a', 0x7f, 0xff, 0x100, 0xffff, 0x10000, -2};
    for (int from = 0; from < 3; from++) {
        for (int to = 0; to < 3; to++) {
            // The target starts filled with 0x55, so a character the copy failed to write would
            // show up as a mismatch.
            run in(source, from), out(chars(source.size(), 0x55), to);
            charspan_memcpy(out.bytes.data(), to, in.bytes.data(), from, ptrdiff_t(source.size()));
            for (size_t i = 0; i < source.size(); i++) {
                // Widening zero-extends; narrowing keeps the low bits.
                uint32_t through = uint32_t(index_charspan(in.span(), ptrdiff_t(i)));
                // The expected value comes from the input as stored, which has already been cut
                // when from is narrow. From 32 to 16 bits, -2 becomes 0xfffe; from 16 to 8 bits,
                // 0x100 becomes 0.
                if (to < 2) through &= to ? 0xffffu : 0xffu;
                EXPECT_EQ(uint32_t(index_charspan(out.span(), ptrdiff_t(i))), through)
                    << from << "->" << to << " at " << i;
            }
        }
    }
    held s(chars{'x', 0x3a9});
    p_wchar2 wide[2];
    vesk_string_cpy(wide, 2, s);
    EXPECT_EQ(wide[0], 'x');
    EXPECT_EQ(wide[1], 0x3a9);
}

TEST(StringWidths, WideCharacterViews) {
    held narrow("view"), mid(of("v") + omega), wide(of("v") + gothic);
    void *to_free;
    // The result has three forms: the string's own characters with to_free null, a widened copy
    // with to_free set for the caller to release, or null when the string is wider than the width
    // asked for.
    EXPECT_EQ(require_wstring0(narrow, &to_free), STR0(narrow.s));
    EXPECT_EQ(to_free, nullptr);
    EXPECT_EQ(require_wstring0(mid, &to_free), nullptr);

    const p_wchar1 *v1 = require_wstring1(narrow, &to_free);
    ASSERT_NE(to_free, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(v1)), u"view"); // terminated copy
    dlfree(to_free);
    EXPECT_EQ(require_wstring1(mid, &to_free), STR1(mid.s));
    EXPECT_EQ(to_free, nullptr);
    EXPECT_EQ(require_wstring1(wide, &to_free), nullptr);

    const p_wchar2 *v2 = require_wstring2(mid, &to_free);
    ASSERT_NE(to_free, nullptr);
    EXPECT_EQ(v2[0], 'v');
    EXPECT_EQ(v2[1], 0x3a9);
    // The copy ends in a zero character, just as the string's own storage does.
    EXPECT_EQ(v2[2], 0);
    dlfree(to_free);
    EXPECT_EQ(require_wstring2(wide, &to_free), STR2(wide.s));
    EXPECT_EQ(to_free, nullptr);
}

TEST(StringCompare, MismatchAcrossWidths) {
    struct {
        chars a, b;
        // The sign tells which side is greater and the value tells where: position + 1 when a is
        // greater, ~position when b is, 0 when equal. So "abd" against "abc" differs at 2 and
        // gives 3, and the reverse gives ~2 = -3. A string that ends early differs at its own
        // length.
        ptrdiff_t expected;
    } cases[] = {
        {of("abc"), of("abd"), ~ptrdiff_t(2)},
        {of("abd"), of("abc"), 3},
        {of("abc"), of("abc"), 0},
        {of("ab"), of("abc"), ~ptrdiff_t(2)},
        {of("abc"), of("ab"), 3},
        {of(""), of(""), 0},
        {of("a") + omega, of("a") + gothic, ~ptrdiff_t(1)},
        {chars{-1}, chars{1}, ~ptrdiff_t(0)}, // 32-bit characters are signed
    };
    for (auto &c : cases) {
        for (int sa = 0; sa < 3; sa++) {
            for (int sb = 0; sb < 3; sb++) {
                // Both sides are laid out at widths chosen apart from each other, so an answer
                // must not depend on how the characters are stored.
                run a(c.a, sa), b(c.b, sb);
                // Only widths that hold the characters give the same answer.
                if (sa < needed_shift_32(c.a.data(), ptrdiff_t(c.a.size())) ||
                    sb < needed_shift_32(c.b.data(), ptrdiff_t(c.b.size())))
                    continue;
                EXPECT_EQ(charspan_mismatch(a.bytes.data(), ptrdiff_t(c.a.size()), sa, b.bytes.data(),
                                            ptrdiff_t(c.b.size()), sb),
                          c.expected)
                    << sa << " " << sb;
            }
        }
    }
}

TEST(StringCompare, CompareCharsGivesTheFirstDifference) {
    const p_wchar0 a0[] = {'a', 'b', 'c'};
    const p_wchar1 a1[] = {'a', 'b', 0x3a9};
    const p_wchar2 a2[] = {'a', 'b', -5};
    // The result is the plain difference of the first unequal pair: 0x3a9 - 'c' is 937 - 99 = 838.
    // Swapping the arguments negates it.
    EXPECT_EQ(compare_chars_1_0(a1, a0, 3), 0x3a9 - 'c');
    EXPECT_EQ(compare_chars_0_1(a0, a1, 3), 'c' - 0x3a9);
    EXPECT_EQ(compare_chars_2_0(a2, a0, 3), -5 - 'c');
    EXPECT_EQ(compare_chars_0_2(a0, a2, 3), 'c' + 5);
    EXPECT_EQ(compare_chars_2_1(a2, a1, 3), -5 - 0x3a9);
    EXPECT_EQ(compare_chars_1_2(a1, a2, 3), 0x3a9 + 5);
    EXPECT_EQ(compare_chars_1_0(a1, a0, 2), 0);
    const p_wchar2 extreme[] = {INT32_MIN};
    const p_wchar1 top[] = {0xffff};
    // The difference is -2147549183, below what 32 bits can hold, so the subtraction has to be
    // done in 64 bits.
    EXPECT_EQ(compare_chars_2_1(extreme, top, 1), INT64(INT32_MIN) - 0xffff); // no overflow
}

TEST(StringCompare, QuickOrderByCodePoints) {
    struct {
        chars a, b;
        int sign;
    } cases[] = {
        {of("ab"), of("abc"), -1},
        {of("abc"), of("ab"), 1},
        {of("abc"), of("abd"), -1},
        {of("b"), of("abc"), 1},
        {of("a") + omega, of("a") + gothic, -1},
        {of("z"), omega, -1},
        {omega + of("a"), omega, 1},
        {chars{-1}, of("a"), -1},
        {of("a\xe9"), of("a\x41"), 1}, // bytes compare unsigned
    };
    for (auto &c : cases) {
        held a(c.a), b(c.b);
        int r = my_quick_strcmp(a, b);
        // Only the sign of the result is compared, as its size is not part of what is checked
        // here. The swapped call below must give the opposite sign.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        r = my_quick_strcmp(b, a);
        EXPECT_EQ((r > 0) - (r < 0), -c.sign);
    }
    held same("same");
    EXPECT_EQ(my_quick_strcmp(same, same), 0);
    EXPECT_TRUE(c_compare_string(same, "same", 4));
    EXPECT_FALSE(c_compare_string(same, "sam", 3));
    // The first four characters match, but the string has five and is 16 bits wide, so it is not
    // equal to the 4-byte text.
    held wide(of("same") + omega);
    EXPECT_FALSE(c_compare_string(wide, "same", 4));
}

TEST(StringCompare, CollationOrder) {
    // The expected signs assume plain code order. The locale belongs to the whole process, and
    // another collation could order these texts differently.
    ASSERT_NE(setlocale(LC_COLLATE, "C"), nullptr);
    struct {
        chars a, b;
        int sign;
    } cases[] = {
        {of("abc"), of("abd"), -1},
        {of("ab"), of("abc"), -1},
        {of("ab") + chars{0} + of("c"), of("ab"), 1}, // segments past a NUL
        {of("ab") + chars{0} + of("c"), of("ab") + chars{0} + of("d"), -1},
        {of("ab") + chars{0}, of("ab"), 1},
        {of("a") + omega, of("b"), -1},
        {of("a") + omega, of("a") + gothic, -1},
        {omega, of("z"), 1},
        {of("b") + omega, of("a") + gothic, 1},
    };
    for (auto &c : cases) {
        held a(c.a), b(c.b);
        // A NUL must not end the comparison: "ab" NUL "c" and "ab" NUL "d" are equal up to the NUL
        // and are told apart by what follows it.
        int r = my_strcmp(a, b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        r = my_strcmp(b, a);
        EXPECT_EQ((r > 0) - (r < 0), -c.sign);
    }
}

TEST(StringRange, ScanCachesRangeAndCaseFlags) {
    struct {
        chars c;
        INT_TYPE min, max;
        uint8_t case_flags;
    } cases[] = {
        {of("hello"), 'e', 'o', STR_NO_UPPER},
        {of("HELLO"), 'E', 'O', STR_NO_LOWER},
        {of("Hello"), 'H', 'o', 0},
        {of("1+2"), '+', '2', STR_NO_UPPER | STR_NO_LOWER},
        {of("caf\xe9"), 'a', 0xe9, 0}, // not all below 128: no case flags
        {of("a") + omega, 'a', 0x3a9, 0},
        {chars{-7, 'a', 0x10348}, -7, 0x10348, 0},
    };
    for (auto &c : cases) {
        held s(c.c);
        INT_TYPE min, max;
        // With second argument 0 the scan is exact and records its result in the string, together
        // with flags saying that no upper or no lower case letters occur.
        check_string_range(s, 0, &min, &max);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
        EXPECT_TRUE(s->flags & STR_RANGE_CACHED);
        EXPECT_EQ(s->flags & (STR_NO_UPPER | STR_NO_LOWER), c.case_flags);
        // The cached range, read back, holds the exact one.
        INT_TYPE lmin, lmax;
        check_string_range(s, 1, &lmin, &lmax);
        EXPECT_LE(lmin, min);
        EXPECT_GE(lmax, max);
        // An 8-bit bound fits the cache whole, so it reads back unchanged. Wider strings can only
        // promise bounds that enclose the real ones.
        if (s->size_shift == 0) {
            EXPECT_EQ(lmin, min);
            EXPECT_EQ(lmax, max);
        }
        EXPECT_TRUE(string_range_contains(s, c.min));
        EXPECT_TRUE(string_range_contains(s, c.max));
        // The cache sits on the interned string, so any other holder of the same text would see
        // it. It is cleared before the reference goes.
        s->flags &= uint8_t(~(STR_RANGE_CACHED | STR_NO_UPPER | STR_NO_LOWER));
    }
    // Wide strings cache high bytes: read back as whole blocks of characters.
    held w(chars{0x1234, 0x3456});
    check_string_range(w, 0, nullptr, nullptr);
    INT_TYPE min, max;
    check_string_range(w, 1, &min, &max);
    // 0x1234 is kept as its high byte 0x12 and comes back as the start of that block, 0x1200;
    // 0x3456 is kept as 0x34 and comes back as the block's end, 0x34ff.
    EXPECT_EQ(min, 0x1200);
    EXPECT_EQ(max, 0x34ff);
    check_string_range(w, 0, &min, nullptr); // only the minimum: from the cache
    EXPECT_EQ(min, 0x1200);
    check_string_range(w, 0, &min, &max); // both: scanned again, exact
    EXPECT_EQ(min, 0x1234);
    EXPECT_EQ(max, 0x3456);
    held negative(chars{-100, -5});
    check_string_range(negative, 0, nullptr, nullptr);
    check_string_range(negative, 1, &min, &max);
    // Both characters have the top byte 0xff, which stands for -1 when signed. Its block of 2^24
    // characters runs from -16777216 to -1.
    EXPECT_EQ(min, -16777216);
    EXPECT_EQ(max, -1);
    w->flags &= uint8_t(~STR_RANGE_CACHED);
    negative->flags &= uint8_t(~STR_RANGE_CACHED);
}

TEST(StringRange, UncachedAndEmpty) {
    held a("uncached"), w(of("u") + omega), g(of("u") + gothic);
    INT_TYPE min, max;
    // With second argument 1 and nothing cached, no scan is made: the limits of the width come
    // back, and the string stays uncached, as the last check shows.
    check_string_range(a, 1, &min, &max);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 255);
    check_string_range(w, 1, &min, &max);
    EXPECT_EQ(max, 65535);
    check_string_range(g, 1, &min, &max);
    EXPECT_EQ(min, INT32_MIN);
    EXPECT_EQ(max, INT32_MAX);
    EXPECT_FALSE(a->flags & STR_RANGE_CACHED);

    vesk_string *e = begin_shared_string(0);
    check_string_range(e, 0, &min, &max);
    // The scan of no characters leaves minimum above maximum, a range that contains nothing. Read
    // back from the cache it is still inverted, but held in byte-sized bounds as 255 and 0.
    EXPECT_EQ(min, INT32_MAX);
    EXPECT_EQ(max, INT32_MIN);
    check_string_range(e, 0, &min, &max);
    EXPECT_EQ(min, 255);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(e->flags & (STR_NO_UPPER | STR_NO_LOWER), STR_NO_UPPER | STR_NO_LOWER);
    // The string was never linked into the table, so it goes back through the call for unlinked
    // strings and not through free_string.
    do_free_unlinked_vesk_string(e);
}

TEST(StringRange, RangeContainsString) {
    held hay("abcdef"), lower("bcd"), upper("XYZ"), wide(of("b") + omega);
    // True only means the range does not rule the string out; false is definite. That is why hay
    // can "contain" XYZ below until both ranges are known.
    EXPECT_TRUE(string_range_contains_string(hay, empty_vesk_string));
    // Nothing cached: the width decides.
    EXPECT_TRUE(string_range_contains_string(hay, upper));
    EXPECT_FALSE(string_range_contains_string(hay, wide));
    EXPECT_TRUE(string_range_contains_string(wide, hay));
    check_string_range(hay, 0, nullptr, nullptr);
    check_string_range(upper, 0, nullptr, nullptr);
    EXPECT_FALSE(string_range_contains_string(hay, upper)); // both cached, disjoint
    EXPECT_TRUE(string_range_contains_string(hay, lower));  // one cached, same width
    check_string_range(lower, 0, nullptr, nullptr);
    EXPECT_TRUE(string_range_contains_string(hay, lower));
    EXPECT_FALSE(string_range_contains(hay, 'z'));
    // The search must agree with the range check: a needle whose range is disjoint from the
    // haystack's is not found.
    EXPECT_EQ(string_search(hay, upper, 0), -1);
    for (vesk_string *s : {hay.s, lower.s, upper.s}) s->flags &= uint8_t(~(STR_RANGE_CACHED | STR_NO_UPPER | STR_NO_LOWER));
}

TEST(StringConcat, EveryWidthPair) {
    const chars parts[] = {of("ab"), of("x") + omega, of("y") + gothic, of("")};
    for (auto &x : parts) {
        for (auto &y : parts) {
            held a(x), b(y), expected(x + y);
            // Counted after expected is made. When y is empty, x + y is the same interned string
            // as a, which then already has an extra reference.
            int a_refs = a->refs, b_refs = b->refs;
            vesk_string *r = add_shared_strings(a, b);
            EXPECT_EQ(r, expected.s);
            free_string(r);
            // This form uses up one reference to each argument, so extra ones are passed in and
            // the counts must end where they began.
            r = add_and_free_shared_strings(add_ref(a), add_ref(b));
            EXPECT_EQ(r, expected.s);
            free_string(r);
            EXPECT_EQ(a->refs, a_refs);
            EXPECT_EQ(b->refs, b_refs);
        }
    }
}

TEST(StringConcat, GrowsAnUnsharedStringInPlace) {
    vesk_string *a = make("grown in place: ");
    vesk_string *record = a;
    // The only reference to a is handed over, so its block can be reused: 16 characters plus 3
    // still fit. From here on a may be used only through the result.
    vesk_string *r = add_and_free_shared_strings(a, make("yes"));
    EXPECT_EQ(r, record); // short block kept
    EXPECT_STREQ(r->str, "grown in place: yes");
    // Growing changes the text, so the string must leave the table under its old text and be found
    // under the new one.
    EXPECT_EQ(find_shared_cstring("grown in place: "), nullptr);
    EXPECT_EQ(find_shared_cstring("grown in place: yes"), r);
    // A string added to itself.
    vesk_string *twice = add_and_free_shared_strings(add_ref(r), r);
    EXPECT_STREQ(twice->str, "grown in place: yesgrown in place: yes");
    free_string(twice);
    EXPECT_EQ(find_shared_cstring("grown in place: yes"), nullptr);
}

TEST(StringConcat, RangeBookkeeping) {
    held a("abc"), b("xyz"), w(omega + of("q"));
    check_string_range(a, 0, nullptr, nullptr);
    check_string_range(b, 0, nullptr, nullptr);
    vesk_string *r = add_shared_strings(a, b);
    EXPECT_TRUE(r->flags & STR_RANGE_CACHED);
    // The ranges a to c and x to z merge into a to z without scanning the result. The no-upper
    // flag stays because both parts have it.
    EXPECT_EQ(r->range_min, 'a');
    EXPECT_EQ(r->range_max, 'z');
    EXPECT_TRUE(r->flags & STR_NO_UPPER);
    free_string(r);
    // With a 16-bit part the range is not cached, and an 8-bit character of
    // the result is still found.
    r = add_shared_strings(a, w);
    EXPECT_FALSE(r->flags & STR_RANGE_CACHED);
    held q("q");
    check_string_range(q, 0, nullptr, nullptr);
    // Text is abc, omega, q, so q is at 4. Had the result kept a's range of a to c, the range test
    // would rule q out and the search would miss it.
    EXPECT_EQ(string_search(r, q, 0), 4);
    free_string(r);
    // An empty b keeps a's flags.
    r = add_shared_strings(a, empty_vesk_string);
    EXPECT_EQ(r, a.s);
    free_string(r);
    // Adding an empty string returns a itself, so the flag rule is also called directly on a
    // separate unlinked string.
    vesk_string *t = begin_shared_string(3);
    memcpy(t->str, "abc", 3);
    set_flags_for_add(t, a, empty_vesk_string);
    EXPECT_EQ(t->flags & STR_CONTENT_FLAGS, a->flags & STR_CONTENT_FLAGS);
    do_free_unlinked_vesk_string(t);
    for (vesk_string *s : {a.s, b.s, q.s}) s->flags &= uint8_t(~(STR_RANGE_CACHED | STR_NO_UPPER | STR_NO_LOWER));
}

TEST(StringResize, UnlinkedStrings) {
    // A short block stays while the characters fit it.
    vesk_string *s = begin_shared_string(4);
    memcpy(s->str, "abcd", 4);
    vesk_string *r = resize_unlinked_string(s, 27);
    EXPECT_EQ(r, s);
    EXPECT_EQ(r->len, 27);
    // The terminator must move to the new length, though the added characters before it are left
    // for the caller to fill.
    EXPECT_EQ(r->str[27], 0);
    EXPECT_EQ(memcmp(r->str, "abcd", 4), 0);
    // Past it, a heap string holds the characters.
    r->flags |= STR_RANGE_CACHED | STR_NO_UPPER;
    r->range_min = 'a';
    // The block may be replaced here, so the old pointer must give way to the returned one. The
    // flags and cached minimum were set by hand above to show that they are carried across.
    r = resize_unlinked_string(r, 100);
    EXPECT_FALSE(r->flags & STR_IS_SHORT);
    EXPECT_EQ(r->flags & (STR_RANGE_CACHED | STR_NO_UPPER), STR_RANGE_CACHED | STR_NO_UPPER);
    EXPECT_EQ(r->range_min, 'a');
    EXPECT_EQ(memcmp(r->str, "abcd", 4), 0);
    r = resize_unlinked_string(r, 2);
    EXPECT_EQ(r->len, 2);
    EXPECT_TRUE(r->flags & STR_NOT_HASHED);
    // Hashes and links the string, and may return another one with the same text, so only the
    // returned pointer is used afterwards.
    vesk_string *e = end_shared_string(r);
    EXPECT_STREQ(e->str, "ab");
    free_string(e);
}

TEST(StringResize, SharedStrings) {
    vesk_string *s = make("resize me");
    add_ref(s); // shared: copied
    vesk_string *r = resize_shared_string(s, 12);
    EXPECT_NE(r, s);
    // The resize gave up one of the two references and left the original text untouched for the
    // other holder.
    EXPECT_EQ(s->refs, 1);
    // The text has 9 characters, so the new places are 9 to 11 and have to be filled before the
    // string is linked.
    memcpy(r->str + 9, "!!!", 3);
    vesk_string *e = end_shared_string(r);
    EXPECT_STREQ(e->str, "resize me!!!");
    free_string(e);
    // Unshared: unlinked and grown.
    r = resize_shared_string(s, 10);
    EXPECT_EQ(r, s);
    // While its characters can change the string is out of the table, and it stays so until
    // end_shared_string.
    EXPECT_TRUE(r->flags & STR_NOT_SHARED);
    EXPECT_EQ(find_shared_cstring("resize me"), nullptr);
    r->str[9] = '?';
    e = end_shared_string(r);
    EXPECT_STREQ(e->str, "resize me?");
    // To a wider width: the characters converted, case flags kept.
    check_string_range(e, 0, nullptr, nullptr);
    r = resize_shared_string_to_shift(e, 11, 2);
    EXPECT_EQ(r->size_shift, 2);
    // The bounds were cached as 8-bit values, while a 32-bit string caches high bytes, so they
    // cannot be kept. That no upper case occurs is true at either width.
    EXPECT_EQ(r->flags & (STR_RANGE_CACHED | STR_NO_UPPER), STR_NO_UPPER);
    STR2(r)[10] = 0x10348;
    e = end_shared_string(r);
    EXPECT_EQ(chars_of(e), of("resize me?") + gothic);
    // A narrower width asked for never narrows the characters.
    r = resize_shared_string_to_shift(e, 12, 0);
    EXPECT_EQ(r->size_shift, 2);
    EXPECT_EQ(STR2(r)[10], 0x10348);
    STR2(r)[11] = '.';
    e = end_shared_string(r);
    EXPECT_EQ(chars_of(e), of("resize me?") + gothic + of("."));
    free_string(e);
}

TEST(StringEdit, SetCharacterChangesWidthAsNeeded) {
    vesk_string *abc = make("abc");
    // The call uses up the reference it is given, so add_ref keeps abc alive. Writing the
    // character already there gives the same string back.
    vesk_string *r = set_shared_string_char(add_ref(abc), 1, 'b');
    EXPECT_EQ(r, abc);
    free_string(r);
    r = set_shared_string_char(add_ref(abc), 1, 0x100);
    EXPECT_EQ(r->size_shift, 1);
    EXPECT_EQ(chars_of(r), (chars{'a', 0x100, 'c'}));
    // With 0x100 gone the text fits 8 bits again. It is narrowed and interned, which leads back to
    // abc, now held by both abc and r.
    r = set_shared_string_char(r, 1, 'b');
    EXPECT_EQ(r, abc);
    EXPECT_EQ(abc->refs, 2);
    free_string(r);
    // 32-bit to the width the rest needs.
    r = make(chars{0x10348, 0x3a9, 'x'});
    // The 0x10348 is overwritten, and the widest character left is 0x3a9, so the result drops to
    // 16 bits and not to 8.
    r = set_shared_string_char(r, 0, 'y');
    EXPECT_EQ(r->size_shift, 1);
    EXPECT_EQ(chars_of(r), (chars{'y', 0x3a9, 'x'}));
    // Another character still needs the width: edited at that width.
    r = set_shared_string_char(r, 0, 0x3a9);
    r = set_shared_string_char(r, 0, 'z');
    EXPECT_EQ(r->size_shift, 1);
    EXPECT_EQ(chars_of(r), (chars{'z', 0x3a9, 'x'}));
    free_string(r);
    free_string(abc);
}

TEST(StringEdit, InPlaceWhenUnshared) {
    vesk_string *s = make("edit");
    check_string_range(s, 0, nullptr, nullptr);
    vesk_string *r = set_shared_string_char(s, 0, 'E');
    EXPECT_EQ(r, s);
    EXPECT_STREQ(r->str, "Edit");
    // The new E makes both the cached range and the no-upper flag untrue, so they must go.
    EXPECT_EQ(r->flags & STR_CONTENT_FLAGS, 0);
    EXPECT_EQ(find_shared_cstring("Edit"), r);
    EXPECT_EQ(find_shared_cstring("edit"), nullptr);
    // Shared: a copy.
    add_ref(r);
    vesk_string *c = set_shared_string_char(r, 0, 'e');
    EXPECT_NE(c, r);
    EXPECT_EQ(r->refs, 1);
    free_string(c);
    // Becoming equal to an existing string gives that one.
    vesk_string *other = make("Exit");
    // This edit already turns "Edit" into "Exit", so the reference moves to the existing string.
    // The next edit writes the i that is there and changes nothing.
    c = set_shared_string_char(r, 1, 'x');
    c = set_shared_string_char(c, 2, 'i');
    EXPECT_EQ(c, other);
    EXPECT_EQ(other->refs, 2);
    free_string(c);
    free_string(other);
}

TEST(StringEdit, EditPastTheHashPrefixKeepsTheHash) {
    // Taken from the table so that the edited positions lie past the prefix whatever its size is.
    // The 20 extra characters leave room for them.
    size_t prefix = shared_string_table.hash_prefix;
    std::string text(prefix + 20, 'h');
    vesk_string *s = make_shared_binary_string(text.data(), ptrdiff_t(text.size()));
    uint32_t hval = s->hval;
    vesk_string *r = set_shared_string_char(s, ptrdiff_t(prefix) + 2, 'k');
    EXPECT_EQ(r, s);
    EXPECT_EQ(r->hval, hval);
    text[prefix + 2] = 'k';
    // The lookup works from the new text, so it succeeds only if the edited string is still linked
    // where its unchanged hash leads.
    EXPECT_EQ(find_shared_binary_charspan(CHARSPAN{text.data(), 0}, ptrdiff_t(text.size())), r);
    // Equal to an existing string: that one is returned.
    std::string other = text;
    other[prefix + 3] = 'k';
    vesk_string *o = make_shared_binary_string(other.data(), ptrdiff_t(other.size()));
    r = set_shared_string_char(r, ptrdiff_t(prefix) + 3, 'k');
    EXPECT_EQ(r, o);
    free_string(r);
    free_string(o);
}

TEST(StringSlice, SubstringsShareAndNarrow) {
    held s(of("ab") + omega + of("cd"));
    // Arguments are start and length. The full slice is the string itself with one more reference,
    // an empty slice is the shared empty string, and "cd" drops to 8 bits once omega is left out.
    vesk_string *whole = string_slice(s, 0, 5);
    EXPECT_EQ(whole, s.s);
    free_string(whole);
    vesk_string *none = string_slice(s, 3, 0);
    EXPECT_EQ(none, empty_vesk_string);
    free_string(none);
    vesk_string *tail = string_slice(s, 3, 2);
    EXPECT_EQ(tail->size_shift, 0);
    EXPECT_STREQ(tail->str, "cd");
    free_string(tail);
    vesk_string *mid = string_slice(s, 1, 2);
    EXPECT_EQ(chars_of(mid), of("b") + omega);
    free_string(mid);
}

TEST(StringSearch, Positions) {
    struct {
        chars haystack, needle;
        // Positions count characters from the start of the haystack, not from start and not in
        // bytes. An empty needle is found at start itself as long as start is within the length.
        // In "aaab" the search must step back after a partial match at 0 to find "aab" at 1.
        ptrdiff_t start, expected;
    } cases[] = {
        {of("hello"), of("l"), 3, 3},
        {of("hello"), of("lo"), 4, -1}, // 4 + 2 exceeds the length
        {of("hello"), of("lo"), 0, 3},
        {of("hello"), of(""), 2, 2},
        {of("hello"), of(""), 6, -1},
        {of("hello"), of("hello!"), 0, -1},
        {of("aaab"), of("aab"), 0, 1},
        {of("x") + omega + of("y"), omega, 0, 1},
        {of("x") + omega + of("y"), of("y"), 0, 2},
        {of("x") + gothic + of("y") + gothic, gothic, 2, 3},
        {of("x") + gothic, omega, 0, -1},
        {of("xyz"), omega, 0, -1},
    };
    for (auto &c : cases) {
        held h(c.haystack), n(c.needle);
        EXPECT_EQ(string_search(h, n, c.start), c.expected);
    }
}

TEST(StringReplace, Occurrences) {
    struct {
        chars s, from, to, expected;
    } cases[] = {
        {of("abc"), of(""), of("-"), of("a-b-c")},
        {of("aaa"), of("aa"), of("b"), of("ba")},
        {of("abcabc"), of("b"), of("xyz"), of("axyzcaxyzc")},
        {of("abcabc"), of("bc"), of("XY"), of("aXYaXY")},
        {of("abc"), of("x"), of("y"), of("abc")},
        {of("a") + omega + of("a"), omega, of("o"), of("aoa")}, // narrowed result
        {of("aba"), of("b"), gothic, of("a") + gothic + of("a")},
        {of("abc"), of("abc"), of(""), of("")},
        {of("x"), of(""), of("-"), of("x")},
        {of(""), of("a"), of("b"), of("")},
    };
    for (auto &c : cases) {
        held s(c.s), from(c.from), to(c.to);
        vesk_string *r = string_replace(s, from, to);
        EXPECT_EQ(chars_of(r), c.expected);
        held expected(c.expected);
        // Pointer equality also proves that the result was interned at its narrowest width, for
        // instance after omega was replaced by o.
        EXPECT_EQ(r, expected.s);
        free_string(r);
    }
}

TEST(StringScan, MemchrByWidth) {
    for (int shift = 0; shift < 3; shift++) {
        // The seventh character is 0x161. At shift 0 it is stored as 0x61, the letter a, which a
        // search for 0x161 must not accept.
        run r(of("abcabc") + chars{0x61 + 0x100}, shift);
        CHARSPAN found = MEMCHR_CHARSPAN(r.span(), 'c', 6);
        EXPECT_EQ(found.ptr, r.bytes.data() + (2 << shift));
        EXPECT_EQ(found.shift, shift);
        EXPECT_EQ(MEMCHR_CHARSPAN(r.span(), 'z', 6).ptr, nullptr);
        EXPECT_EQ(MEMCHR_CHARSPAN(r.span(), 'a', 0).ptr, nullptr);
        // A character wider than the run never matches its low bits.
        CHARSPAN wide = MEMCHR_CHARSPAN(r.span(), 0x161, 7);
        if (shift == 0)
            EXPECT_EQ(wide.ptr, nullptr);
        else
            EXPECT_EQ(wide.ptr, r.bytes.data() + (6 << shift));
        // At 16 bits the low half of 0x10061 is 0x61, so comparing cut values would wrongly find
        // the first a.
        EXPECT_EQ(MEMCHR_CHARSPAN(r.span(), 0x10061, 7).ptr, nullptr);
    }
}

TEST(StringScan, Strtol) {
    struct {
        chars text;
        int base;
        INT_TYPE value;
        // Counted in characters and scaled by the width when checked. Out-of-range numbers clamp
        // to the limit but still take in their remaining digits, so "-99999999999x" ends at 12.
        // With no digits, or with base 37, the end goes back to the start, before any blanks or
        // sign.
        ptrdiff_t end;
        bool range_error;
    } cases[] = {
        {of("0x1f"), 0, 31, 4, false},
        {of("  -12abc"), 10, -12, 5, false},
        {of("99999999999"), 10, INT32_MAX, 11, true},
        {of("-99999999999x"), 10, INT32_MIN, 12, true},
        {of("2147483647"), 10, INT32_MAX, 10, false},
        {of("-2147483648"), 10, INT32_MIN, 11, false},
        {of("2147483648"), 0, INT32_MAX, 10, true},
        {of("017"), 0, 15, 3, false},
        {of("0"), 0, 0, 1, false},
        {of("0xg"), 16, 0, 1, false}, // the prefix needs a hex digit after it
        {of("0X1A"), 16, 26, 4, false},
        {of("zz"), 36, 35 * 36 + 35, 2, false},
        {of("12"), 37, 0, 0, false},
        {of("+7"), 10, 7, 2, false},
        {of("- 7"), 10, 0, 0, false},
        {of("abc"), 10, 0, 0, false},
        {of("\t\n 42"), 10, 42, 5, false},
        {of("12") + omega, 10, 12, 2, false},
        {omega + of("12"), 10, 0, 0, false},
        {of("1e5"), 10, 1, 1, false},
    };
    for (auto &c : cases) {
        for (int shift = 0; shift < 3; shift++) {
            if (shift < needed_shift_32(c.text.data(), ptrdiff_t(c.text.size()))) continue;
            run r(c.text, shift);
            CHARSPAN end;
            // Cleared first, since an ERANGE left by an earlier case would look like a new one.
            errno = 0;
            EXPECT_EQ(STRTOL_CHARSPAN(r.span(), &end, c.base), c.value) << shift;
            EXPECT_EQ(end.ptr, r.bytes.data() + (c.end << shift)) << shift;
            EXPECT_EQ(errno == ERANGE, c.range_error) << shift;
        }
    }
}

TEST(StringScan, Strtod) {
    struct {
        chars text;
        double value;
        // An unfinished tail is not part of the number: "1.", "1e" and "1.e" all end after the 1.
        // The long case has a mantissa of 1e300, so its exponent of -400 gives 1e-100, and neither
        // part may be judged out of range alone. Its end is 1 + 300 + 5 = 306.
        ptrdiff_t end;
        bool range_error;
    } cases[] = {
        {of("1."), 1.0, 1, false},
        {of("1e"), 1.0, 1, false},
        {of("1.e"), 1.0, 1, false},
        {of("-0.5e1"), -5.0, 6, false},
        {of("  +2.5x"), 2.5, 6, false},
        {of(".25"), 0.25, 3, false},
        {of("."), 0, 0, false},
        {of("x"), 0, 0, false},
        {of("1.5e-3"), 1.5e-3, 6, false},
        {of("12e+2"), 1200, 5, false},
        {of("1e400"), HUGE_VAL, 5, true},
        {of("-1e400"), -HUGE_VAL, 6, true},
        {of("1e-400"), 0, 6, true},
        {of("1e99999999999"), HUGE_VAL, 13, true},
        {of("1e-99999999999"), 0, 14, true},
        {of("0e99999999999"), 0, 13, false}, // zero stays zero
        {of("0.000"), 0, 5, false},
        {of("1.7976931348623157e308"), DBL_MAX, 22, false},
        {of("1") + chars(300, '0') + of("e-400"), 1e-100, 306, false},
        {of("2") + omega, 2, 1, false},
    };
    for (auto &c : cases) {
        for (int shift = 0; shift < 3; shift++) {
            if (shift < needed_shift_32(c.text.data(), ptrdiff_t(c.text.size()))) continue;
            run r(c.text, shift);
            CHARSPAN end;
            errno = 0;
            double v = STRTOD_CHARSPAN(r.span(), &end);
            // Infinity minus infinity is not a number, so a nearness check would fail; infinities
            // are compared for equality. For a value of 0 the tolerance is 0 as well, which
            // demands an exact result.
            if (std::isinf(c.value))
                EXPECT_EQ(v, c.value);
            else
                EXPECT_NEAR(v, c.value, std::fabs(c.value) * 1e-15) << shift;
            EXPECT_EQ(end.ptr, r.bytes.data() + (c.end << shift)) << shift;
            EXPECT_EQ(errno == ERANGE, c.range_error) << shift;
        }
    }
    errno = 0;
    CHARSPAN end;
    EXPECT_EQ(STRTOD_CHARSPAN(CHARSPAN{nullptr, 0}, &end), 0);
    EXPECT_EQ(errno, EINVAL);
    // errno is left as it was when the number is in range.
    errno = EDOM;
    run r(of("3e2"), 0);
    // The end pointer is optional, and null is accepted.
    EXPECT_EQ(STRTOD_CHARSPAN(r.span(), nullptr), 300);
    EXPECT_EQ(errno, EDOM);
}

namespace {
void slice_out_of_range() {
    // Five characters long, so a slice of 3 from position 3 would end at 6.
    held s("short");
    string_slice(s, 3, 3);
}
} // namespace

TEST(StringOpsDeathTest, InconsistentArgumentsAreFatal) {
    // The call runs in a child process, which must exit with 250. The message is matched as a
    // regular expression, hence the escaped plus.
    EXPECT_EXIT(slice_out_of_range(), ExitedWithCode(250), "Slice 3\\+3 out of range");
}
