/*
 * Checks how a string builder collects characters and turns them into a shared string. A builder
 * goes from initialisation through appends to a finish, which interns the text and hands the
 * caller a reference. In between, its buffer doubles when full and widens when a character needs
 * more bits. The tests also cover quoting, filling and joining of surrogates. Calls with
 * impossible arguments end the process, so they run in child processes with their own string
 * table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/string_builder.h"
#include "values/svalue.h"
#include "support/string_builder_support.h"

using ::testing::ExitedWithCode;

namespace {
class StringBuilder : public StringBuilderTest {};
} // namespace

TEST_F(StringBuilder, GrowsByDoublingAndStaysNarrow) {
    string_builder sb;
    init_string_builder(&sb, 0);
    EXPECT_EQ(sb.malloced, 256);
    for (int i = 0; i < 300; i++) string_builder_putchar(&sb, 'a' + i % 26);
    // The 257th character no longer fits in 256, so the capacity doubles once, to 512.
    EXPECT_EQ(sb.malloced, 512);
    EXPECT_EQ(sb.s->size_shift, 0);
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(s->len, 300);
    EXPECT_EQ(STR0(s)[299], 'a' + 299 % 26);
    free_string(s);
}

TEST_F(StringBuilder, WidensOnDemandKeepingCapacity) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_strcat(&sb, "ab");
    string_builder_putchar(&sb, 0x263a);
    EXPECT_EQ(sb.s->size_shift, 1);
    // Capacity counts characters, not bytes, so widening has to enlarge the buffer while this
    // number stays the same.
    EXPECT_EQ(sb.malloced, 256);
    string_builder_putchar(&sb, 0x1f600);
    EXPECT_EQ(sb.s->size_shift, 2);
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(chars(s), (std::vector<INT_TYPE>{'a', 'b', 0x263a, 0x1f600}));
    EXPECT_EQ(s->size_shift, 2);
    free_string(s);
}

TEST_F(StringBuilder, FinishNarrowsAndInterns) {
    string_builder sb;
    init_string_builder(&sb, 2); // wide from the start, but only 8-bit text
    string_builder_strcat(&sb, "narrow");
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(s->size_shift, 0);
    vesk_string *same = make_shared_string("narrow");
    // Narrowing comes before interning, so the result is the same record that an 8-bit text gives.
    EXPECT_EQ(s, same);
    free_string(same);
    free_string(s);

    // Wide characters appended in bulk, then a narrow finish.
    const p_wchar2 wide[] = {'x', 0x100, 'y'};
    // After a finish the builder holds no string of its own and must be initialised before it is
    // used again.
    init_string_builder(&sb, 0);
    // One character beyond 8 bits, 0x100, is enough to widen the whole builder.
    string_builder_binary_strcat2(&sb, wide, 3);
    EXPECT_EQ(sb.s->size_shift, 1);
    const p_wchar1 narrowable[] = {'a', 'b'};
    string_builder_binary_strcat1(&sb, narrowable, 2);
    s = finish_string_builder(&sb);
    EXPECT_EQ(chars(s), (std::vector<INT_TYPE>{'x', 0x100, 'y', 'a', 'b'}));
    free_string(s);
}

TEST_F(StringBuilder, AppendAndFillAcrossWidths) {
    string_builder sb;
    init_string_builder(&sb, 0);
    const p_wchar1 pattern[] = {'-', 0x2022, '='};
    // Repeats the three characters until 8 are written, starting at index 1: two to finish the
    // first round, then two full rounds.
    string_builder_fill(&sb, 8, CHARSPAN{const_cast<p_wchar1 *>(pattern), 1}, 3, 1);
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(chars(s), (std::vector<INT_TYPE>{0x2022, '=', '-', 0x2022, '=', '-', 0x2022, '='}));
    free_string(s);

    init_string_builder(&sb, 0);
    string_builder_fill(&sb, 5, CHARSPAN{const_cast<char *>("*"), 0}, 1, 0);
    string_builder_fill(&sb, 0, CHARSPAN{const_cast<char *>("*"), 0}, 1, 0);
    const p_wchar2 narrow_wide[] = {'o', 'k'};
    string_builder_append(&sb, CHARSPAN{const_cast<p_wchar2 *>(narrow_wide), 2}, 2);
    // The width follows the characters and not the type they arrive in, so 32-bit input that fits
    // in 8 bits does not widen the builder.
    EXPECT_EQ(sb.s->size_shift, 0);
    EXPECT_EQ(text(finish_string_builder(&sb)), "*****ok");
}

TEST_F(StringBuilder, Utf16SurrogatesJoinInEitherOrder) {
    string_builder sb;
    init_string_builder(&sb, 0);
    // The pair 0xd83d, 0xde00 gives 0x10000 + (0x3d << 10) + 0x200, which is 0x1f600. The second
    // pair comes in reverse order and gives the same character.
    const p_wchar1 units[] = {0xd83d, 0xde00, 'a', 0xde00, 0xd83d, 0};
    string_builder_utf16_strcat(&sb, units);
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(chars(s), (std::vector<INT_TYPE>{0x1f600, 'a', 0x1f600}));
    free_string(s);
}

TEST_F(StringBuilder, QuotesStrings) {
    struct {
        std::vector<p_wchar2> in;
        int flags;
        const char *expected;
    } cases[] = {
        {{1, '2'}, 0, "\\1\"\"2"},
        {{1, '2'}, QUOTE_NO_STRING_CONCAT, "\\u00012"},
        {{1, 'x'}, 0, "\\1x"},
        {{'"', '\\', '\n', 27}, 0, "\\\"\\\\\\n\\e"},
        {{0x263a, 0x1f600, -1}, 0, "\\u263a\\U0001f600\\Uffffffff"},
        {{127, 0x80, 0xe9}, 0, "\\177\\200\xe9"},
    };
    for (auto &c : cases) {
        vesk_string *s = make_shared_binary_string2(c.in.data(), ptrdiff_t(c.in.size()));
        string_builder sb;
        init_string_builder(&sb, 0);
        // The result is the index where quoting stopped, which is the length when the limit is not
        // reached.
        EXPECT_EQ(string_builder_quote_string(&sb, s, 0, 1000, c.flags), s->len);
        EXPECT_EQ(text(finish_string_builder(&sb)), c.expected);
        free_string(s);
    }
}

TEST_F(StringBuilder, QuotingStopsAtTheLimitOrAfterANewline) {
    vesk_string *s = make_shared_string("ab\ncd\x01");
    string_builder sb;
    init_string_builder(&sb, 0);
    // The limit counts characters written, not characters read.
    EXPECT_EQ(string_builder_quote_string(&sb, s, 0, 3, 0), 2); // "\\n" would pass 3
    EXPECT_EQ(text(finish_string_builder(&sb)), "ab");
    init_string_builder(&sb, 0);
    EXPECT_EQ(string_builder_quote_string(&sb, s, 0, 100, QUOTE_BREAK_AT_LF), 3);
    // The earlier result serves as the next start, so a long string can be quoted line by line
    // into one builder.
    EXPECT_EQ(string_builder_quote_string(&sb, s, 3, 100, QUOTE_BREAK_AT_LF), 6);
    EXPECT_EQ(text(finish_string_builder(&sb)), "ab\\ncd\\1");
    free_string(s);
}

TEST_F(StringBuilder, CopyAndReset) {
    string_builder a, b;
    init_string_builder(&a, 0);
    string_builder_strcat(&a, "copy me");
    init_string_builder_copy(&b, &a);
    // The copy must own its buffer, or clearing the first builder would change the second.
    reset_string_builder(&a);
    string_builder_strcat(&a, "x");
    EXPECT_EQ(text(finish_string_builder(&a)), "x");
    EXPECT_EQ(text(finish_string_builder(&b)), "copy me");
    init_string_builder(&a, 1);
    string_builder_putchar(&a, 0x263a);
    // A builder that is never finished is released this way, and no string is interned.
    free_string_builder(&a);
}

namespace {
void putchars_negative() {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_putchars(&sb, 'x', -1);
}

// The base 17 stands for one the integer printer does not support.
void bad_base() {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_append_integer(&sb, 1, 17, 0, 0, 0);
}

// Builders need the string table, which these death tests must create themselves because they use
// no fixture.
void setup_and(void (*f)()) {
    init_shared_string_table();
    f();
}
} // namespace

TEST(StringBuilderDeathTest, ProgrammingErrorsAreFatal) {
    EXPECT_EXIT(setup_and(putchars_negative), ExitedWithCode(250),
                "Non-positive count in call to string_builder_putchars\\(\\).\n");
    EXPECT_EXIT(setup_and(bad_base), ExitedWithCode(250), "Unsupported base 17.\n");
}
