// The escape reader: every escape form, its statuses, and the three widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/escape_reader.h"
#include "program/program.h"
#include "support/string_table_environment.h"

namespace {
struct read_escape {
    int status;
    // Keeps the -1 set by read0 when the reader reports a status without storing a character.
    p_wchar2 value;
    ptrdiff_t length;
};

// Takes the text that follows the backslash, not the backslash itself, and reads it as 8-bit
// characters.
read_escape read0(const char *after_backslash) {
    read_escape r = {-1, -1, -1};
    r.status = parse_escape0(reinterpret_cast<const p_wchar0 *>(after_backslash), &r.value, &r.length);
    return r;
}
} // namespace

// Lengths count the form letter and the digits used: "u00e9z" gives 5 and leaves the z. A doubled
// u yields only a backslash of length 1, so "u0041" stays in the text. The largest character is 32
// bits of ones, which is 37777777777 in octal, and larger numbers fail but still report their
// whole length.
TEST(EscapeReader, RecognisesEachForm) {
    struct {
        const char *text;
        int status;
        p_wchar2 value; // -1: not written
        ptrdiff_t length;
    } rows[] = {
        {"x41", ESCAPE_OK, 'A', 3},
        {"101", ESCAPE_OK, 'A', 3},
        {"d65", ESCAPE_OK, 'A', 3},
        {"u00e9z", ESCAPE_OK, 0xe9, 5},
        {"U0001F600", ESCAPE_OK, 0x1f600, 9},
        {"uu0041", ESCAPE_OK, '\\', 1},
        {"UU", ESCAPE_OK, '\\', 1},
        {"x", ESCAPE_OK, 0, 1},
        {"d", ESCAPE_OK, 0, 1},
        {"q", ESCAPE_OK, 'q', 1},
        {"\\", ESCAPE_OK, '\\', 1},
        {"\"", ESCAPE_OK, '"', 1},
        {"a", ESCAPE_OK, 7, 1},
        {"e", ESCAPE_OK, 27, 1},
        {"n", ESCAPE_OK, 10, 1},
        {"9", ESCAPE_OK, '9', 1},
        {"0", ESCAPE_OK, 0, 1},
        {"37777777777", ESCAPE_OK, p_wchar2(0xffffffffu), 11},
        {"xffffffff", ESCAPE_OK, p_wchar2(0xffffffffu), 9},
        {"d4294967295", ESCAPE_OK, p_wchar2(0xffffffffu), 11},
        {"77777777777", ESCAPE_OCTAL_TOO_LARGE, -1, 11},
        {"x123456789a", ESCAPE_HEX_TOO_LARGE, -1, 11},
        {"d4294967296", ESCAPE_DECIMAL_TOO_LARGE, -1, 11},
        {"u12\"", ESCAPE_SHORT_U, -1, 3},
        {"U1234567", ESCAPE_SHORT_BIG_U, -1, 8},
        {"", ESCAPE_END_OF_TEXT, -1, 1},
        {"\n", ESCAPE_NEWLINE, -1, 1},
        {"\r", ESCAPE_CARRIAGE_RETURN, -1, 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        read_escape got = read0(r.text);
        EXPECT_EQ(got.status, r.status);
        // Rows with -1 make no claim about the value.
        if (r.value != -1) {
            EXPECT_EQ(got.value, r.value);
        }
        EXPECT_EQ(got.length, r.length);
    }
}

TEST(EscapeReader, WideTextsReadTheSameEscapes) {
    std::vector<p_wchar1> narrow_wide = {'u', '0', '0', 'e', '9', 0};
    // The character 0x10000 must end the hex digits as it is. Cut to 8 or 16 bits it would look
    // like the terminating zero.
    std::vector<p_wchar2> wide = {'x', '4', '1', 0x10000, 0};
    std::vector<p_wchar2> odd = {0x10000, 0};
    p_wchar2 value;
    ptrdiff_t length;
    EXPECT_EQ(parse_escape1(narrow_wide.data(), &value, &length), ESCAPE_OK);
    EXPECT_EQ(value, 0xe9);
    EXPECT_EQ(length, 5);
    // The width argument is a shift: 2 means 32-bit characters and 0, used below, means 8-bit
    // ones.
    EXPECT_EQ(parse_escape_by_width(wide.data(), 2, &value, &length), ESCAPE_OK);
    EXPECT_EQ(value, 'A');
    EXPECT_EQ(length, 3);
    // A character that starts no known form stands for itself, even beyond 16 bits.
    EXPECT_EQ(parse_escape2(odd.data(), &value, &length), ESCAPE_OK);
    EXPECT_EQ(value, 0x10000);
    EXPECT_EQ(parse_escape_by_width("t", 0, &value, &length), ESCAPE_OK);
    EXPECT_EQ(value, 9);
}

TEST(EscapeReader, NonOctalDigitWarnsOnlyInAFirstPass) {
    compiler_state state = {};
    // The reader looks at the pass number of the current compiler state, so the test needs no real
    // compilation.
    state.compiler_pass = 1;
    Vesk_compiler = &state;
    testing::internal::CaptureStderr();
    read_escape first = read0("9");
    std::string warned = testing::internal::GetCapturedStderr();
    state.compiler_pass = 2;
    testing::internal::CaptureStderr();
    read0("8");
    std::string second = testing::internal::GetCapturedStderr();
    // The state is a local variable, so the global pointer must be cleared before the test
    // returns.
    Vesk_compiler = nullptr;
    EXPECT_EQ(first.value, '9');
    EXPECT_EQ(warned, "Warning: 9 is not a valid octal digit.\n");
    EXPECT_EQ(second, "");
    // The bad digit is only warned about and never counted as a parse error.
    EXPECT_EQ(state.num_parse_error, 0);
}
