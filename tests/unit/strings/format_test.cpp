/*
 * Checks the text that string_builder_sprintf writes for integers, strings, floats and values.
 * Most checks go through one helper that takes a builder from its start to a finished shared
 * string and hands back plain text. Wide text bypasses the helper, which insists on an 8-bit
 * result. The fatal case runs in a child process and sets up its own string table, because it has
 * no fixture to do so.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "strings/format.h"
#include "strings/string_builder.h"
#include "values/svalue.h"
#include "support/string_builder_support.h"

using ::testing::ExitedWithCode;

namespace {
class Format : public StringBuilderTest {};

// The arguments pass through C varargs unconverted, so each must have the type its directive
// reads.
template <class... Args> std::string format(const char *fmt, Args... args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, fmt, args...);
    vesk_string *s = finish_string_builder(&sb);
    EXPECT_EQ(s->size_shift, 0);
    return text(s);
}
} // namespace

TEST_F(Format, Integers) {
    struct {
        const char *fmt;
        INT_TYPE value;
        const char *expected;
    } cases[] = {
        {"%d", 42, "42"},        {"%5d|", 42, "   42|"}, {"%-5d|", 42, "42   |"},
        {"%05d", 42, "00042"},   {"%x", 255, "ff"},     {"%X", 255, "FF"},
        {"%b", 5, "101"},        {"%o", 8, "10"},       {"%+d", 7, "+7"},
        {"%d", -12, "-12"},      {"%u", -1, "4294967295"}, {"%.3d", 7, "007"},
        {"%5d|", -42, "   -42|"}, {"%c", 'z', "z"},     {"100%%", 0, "100%"},
    };
    for (auto c : cases) EXPECT_EQ(format(c.fmt, c.value), c.expected) << c.fmt;
    EXPECT_EQ(format("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042");
    // The low 32 bits of 1 << 40 are all zero, so a directive that read only half of the argument
    // would print 0.
    EXPECT_EQ(format("%ld %zd %lld", INT64{1} << 40, INT64{-5}, INT64{-1} << 40),
              "1099511627776 -5 -1099511627776");
    // Only the low 16 bits count: 0x2345 is 9029.
    EXPECT_EQ(format("%hd", 0x12345), "9029");
}

TEST_F(Format, TextsAndFloats) {
    EXPECT_EQ(format("%.2s", "hello"), "he");
    EXPECT_EQ(format("%8s", "hello"), "   hello");
    EXPECT_EQ(format("%-8s|", "hello"), "hello   |");
    vesk_string *s = make_shared_string("shared");
    EXPECT_EQ(format("[%S]", s), "[shared]");
    free_string(s);
    EXPECT_EQ(format("%f", -1.5), "-1.500000");
    EXPECT_EQ(format("%e", INFINITY), "inf");
    EXPECT_EQ(format("%e", -INFINITY), "-inf");
    EXPECT_EQ(format("%g", NAN), "nan");
    EXPECT_EQ(format("%+g", 2.5), "+2.5");

    // Wide texts keep their width in the result.
    string_builder sb;
    init_string_builder(&sb, 0);
    const p_wchar1 wide[] = {'w', 0x263a, 0};
    // The first "<" is stored in 8 bits and must be widened once 0x263a arrives.
    string_builder_sprintf(&sb, "<%ls>", wide);
    vesk_string *w = finish_string_builder(&sb);
    EXPECT_EQ(chars(w), (std::vector<INT_TYPE>{'<', 'w', 0x263a, '>'}));
    free_string(w);
}

// "%T" is tested with the type printer.
TEST_F(Format, Values) {
    vesk_string *s = make_shared_string("a\nb");
    svalue values[] = {{T_INT, 0, {.integer = -3}},
                       {T_FLOAT, 0, {.float_number = 1.0f}},
                       {T_STRING, 0, {.string = s}}};
    // A newline inside a string ends the literal after its escape, and the rest goes on in a new
    // literal on the next line. The float keeps ".0" to differ from an integer.
    EXPECT_EQ(format("%O %O %O", &values[0], &values[1], &values[2]), "-3 1.0 \"a\\n\"\n\"b\"");
    free_string(s);
}

namespace {
void bad_directive() {
    init_shared_string_table();
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, "%q");
}
} // namespace

TEST(FormatDeathTest, UnknownDirectiveIsFatal) {
    // The message gives the directive and its character code, 0x71 for q.
    EXPECT_EXIT(bad_directive(), ExitedWithCode(250), "Invalid formatting method: \"%q\" 0x71.\n");
}
