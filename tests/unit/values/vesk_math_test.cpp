/*
 * Checks the reading of integers and floating-point numbers from text, the small integer helpers,
 * the table of 8-bit identifier characters, and the conversion of a string on the interpreter
 * stack. The integer tests put their text in a run, which owns the characters at a chosen width,
 * and call read, which turns the end pointer into a character count. One table row can so state
 * both the value and the place where reading stopped. Numbers beyond the integer range are tried
 * in child processes, because there the reader ends the process.
 */
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/interpreter_support.h"
#include "strings/stralloc.h"
#include "values/vesk_math.h"

using ::testing::ExitedWithCode;

namespace {
// A run of characters at a width, with its 0 terminator.
struct run {
    std::vector<char> bytes;
    int shift;
    // The size is in bytes: three characters at shift 2 take (3 + 1) << 2 = 16. In the
    // initialisers and the body, shift is the parameter, so the member need not be set before
    // bytes is sized.
    run(const std::vector<p_wchar2> &chars, int shift)
        : bytes((chars.size() + 1) << shift), shift(shift) {
        // The loop runs one step past the last character to write the terminator, which stops the
        // reader inside the buffer.
        for (size_t i = 0; i <= chars.size(); i++)
            set_index_charspan(span(), ptrdiff_t(i), i < chars.size() ? chars[i] : 0);
    }
    // Meant for ASCII text: where char is signed, a byte above 127 would become a negative
    // character here.
    explicit run(const char *text, int shift = 0)
        : run(std::vector<p_wchar2>(text, text + strlen(text)), shift) {}
    // The span points into bytes, so it is valid only while the run lives.
    CHARSPAN span() { return CHARSPAN{bytes.data(), shift}; }
};

struct reading {
    int found;
    svalue value;
    ptrdiff_t end; // in characters from the start
};

// Takes the run by reference because the end pointer must point into the same buffer for the
// subtraction to mean anything.
reading read(run &r, int base, ptrdiff_t maxlength = 0) {
    reading out;
    CHARSPAN end;
    out.found = charspan_to_svalue_inumber(&out.value, r.span(), &end, base, maxlength);
    // The pointers differ by bytes, and the shift makes characters of them: 12 bytes at shift 1
    // are 6 characters.
    out.end = (static_cast<char *>(end.ptr) - r.bytes.data()) >> r.shift;
    return out;
}

// The run dies on return, which is harmless to the end position, as that is kept as an offset and
// not as a pointer.
reading read(const char *text, int base, ptrdiff_t maxlength = 0) {
    run r(text);
    return read(r, base, maxlength);
}

// A regular expression matched against the child's error output, hence the escaped points and
// parentheses.
const char *const not_loaded = "Gmp\\.mpz conversion failed \\(Gmp\\.bignum not loaded\\)\\.";
} // namespace

TEST(NumberReading, Integers) {
    struct {
        const char *text;
        // Base 0 lets the prefix choose: "017" is 15 in base 0 but 17 in base 10. In base 16 the b
        // of "0b1" is a digit, which gives 0xb1.
        int base;
        // 0 sets no limit. Signs and prefixes are not counted, so "0x1234" with limit 2 reads 0x12
        // and ends at 4. A negative limit finds nothing.
        ptrdiff_t maxlength;
        int found;
        INT_TYPE value;
        // Goes back to 0 when no number is found, even if white space or a sign came first.
        ptrdiff_t end;
    } cases[] = {
        {"0b101", 0, 0, 1, 5, 5},
        {"0x1F", 0, 0, 1, 31, 4},
        {"0X1f", 16, 0, 1, 31, 4},
        {"1F", 16, 0, 1, 31, 2},
        {"017", 0, 0, 1, 15, 3},
        {"017", 10, 0, 1, 17, 3},
        {"08", 0, 0, 1, 0, 1},
        {"0", 0, 0, 1, 0, 1},
        {"  +42", 0, 0, 1, 42, 5},
        {"\t\n\v\f\r -7x", 10, 0, 1, -7, 8},
        {"1_000", 10, 0, 1, 1, 1},
        {"zZ", 36, 0, 1, 35 * 36 + 35, 2},
        {"0b12", 0, 0, 1, 1, 3},
        {"111", 1, 0, 0, 0, 0},
        {"000", 1, 0, 1, 0, 3},
        // A prefix stays unread when no digit of the base follows it.
        {"0xg", 0, 0, 1, 0, 1},
        {"0xg", 16, 0, 1, 0, 1},
        {"0b2", 2, 0, 1, 0, 1},
        {"0b1", 16, 0, 1, 0xb1, 3},
        // The digit limit counts digits after a prefix.
        {"12345", 10, 2, 1, 12, 2},
        {"0x1234", 0, 2, 1, 0x12, 4},
        {"-12345", 10, 1, 1, -1, 2},
        // No number.
        {"abc", 10, 0, 0, 0, 0},
        {"  abc", 10, 0, 0, 0, 0},
        {"- 5", 10, 0, 0, 0, 0},
        {"+-5", 10, 0, 0, 0, 0},
        {"", 10, 0, 0, 0, 0},
        {"   ", 0, 0, 0, 0, 0},
        {"ff", 15, 0, 0, 0, 0},
        {"99", 37, 0, 0, 0, 0},
        {"99", -10, 0, 0, 0, 0},
        {"99", 10, -1, 0, 0, 0},
        // The edges of the integer range.
        {"2147483647", 10, 0, 1, INT_MAX, 10},
        {"-2147483648", 10, 0, 1, INT_MIN, 11},
        {"00000000002147483647", 10, 0, 1, INT_MAX, 20},
        {"0x7fffffff", 0, 0, 1, INT_MAX, 10},
        {"-0x80000000", 0, 0, 1, INT_MIN, 11},
        {"017777777777", 0, 0, 1, INT_MAX, 12},
        {"-020000000000", 0, 0, 1, INT_MIN, 13},
        {"0b1111111111111111111111111111111", 0, 0, 1, INT_MAX, 33},
        {"zik0zj", 36, 0, 1, INT_MAX, 6},
        {"-zik0zk", 36, 0, 1, INT_MIN, 7},
        // A limit that stops before the digit that would overflow.
        {"21474836480", 10, 9, 1, 214748364, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        reading r = read(c.text, c.base, c.maxlength);
        EXPECT_EQ(r.found, c.found);
        // Checked for failed reads too: the value is then a plain integer 0, not left unset.
        EXPECT_EQ(r.value.type, T_INT);
        EXPECT_EQ(r.value.subtype, SUBTYPE_NUMBER);
        EXPECT_EQ(r.value.u.integer, c.value);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST(NumberReading, WideCharacters) {
    for (int shift : {1, 2}) {
        SCOPED_TRACE(shift);
        // 0x2a is 42, and the end is 6 characters at both widths, though the byte distance is 12
        // or 24.
        run spaced(" -0x2a", shift);
        reading r = read(spaced, 0);
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.value.u.integer, -42);
        EXPECT_EQ(r.end, 6);

        // Characters of 256 and above are neither white space, signs nor
        // digits, whatever their low byte.
        run digits_then_wide(std::vector<p_wchar2>{'1', '2', 0x133, '4'}, shift);
        // The low byte of 0x133 is '3', so a reader that cut characters to 8 bits would return
        // 1234 instead of 12.
        r = read(digits_then_wide, 10);
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.value.u.integer, 12);
        EXPECT_EQ(r.end, 2);
        // The low bytes are a space, '-', '1' and 'a'; 0x661 is also a digit in Unicode, but not
        // one for this reader.
        for (p_wchar2 lead : {0x120, 0x12d, 0x131, 0x661}) {
            run wide_first(std::vector<p_wchar2>{lead, '5'}, shift);
            r = read(wide_first, 0);
            EXPECT_EQ(r.found, 0) << lead;
            EXPECT_EQ(r.end, 0) << lead;
        }
    }
    // Negative 32-bit characters are no 8-bit characters either.
    for (p_wchar2 lead : {-1, -256 + ' ', -256 + '7'}) {
        // Only shift 2 has room for these values. The low bytes of the last two are a space and
        // '7', so a test for "below 256" alone would let them through.
        run negative(std::vector<p_wchar2>{lead, '5'}, 2);
        reading r = read(negative, 10);
        EXPECT_EQ(r.found, 0) << lead;
    }
}

TEST(NumberReading, PlainPointerForm) {
    char text[] = " 0x10z";
    svalue v;
    void *end;
    EXPECT_EQ(chars_to_svalue_inumber(&v, text, &end, 0, 0, 0), 1);
    EXPECT_EQ(v.u.integer, 16);
    EXPECT_EQ(end, text + 5);
    // Reading starts at the 'z', so nothing is found and the end equals the start.
    EXPECT_EQ(chars_to_svalue_inumber(&v, text + 5, &end, 0, 0, 0), 0);
    EXPECT_EQ(end, text + 5);
    // The end pointer is optional.
    EXPECT_EQ(chars_to_svalue_inumber(&v, text, nullptr, 16, 0, 0), 1);
    EXPECT_EQ(v.u.integer, 16);

    std::vector<p_wchar1> wide = {'7', 0x100, 0};
    EXPECT_EQ(chars_to_svalue_inumber(&v, wide.data(), &end, 10, 0, 1), 1);
    EXPECT_EQ(v.u.integer, 7);
    // One 16-bit character on, so two bytes past the start.
    EXPECT_EQ(end, wide.data() + 1);
}

// Every number beyond the integer range is seen to overflow, also when only
// its last digit passes the limit; without a big-integer class the promotion
// raises.
TEST(NumberReadingDeathTest, OverflowNeedsBigIntegers) {
    // Includes values that look harmless once wrapped to 32 bits: 4294967296 becomes 0 and
    // 4294967297 becomes 1, so overflow can't be judged from the wrapped result.
    struct {
        const char *text;
        int base;
    } cases[] = {
        {"2147483648", 10},  {"2147483649", 10},      {"-2147483649", 10},
        {"4294967296", 10},  {"4294967297", 10},      {"99999999999999999999", 10},
        {"0x80000000", 0},   {"-0x80000001", 0},      {"0x100000000", 16},
        {"020000000000", 0}, {"-020000000001", 0},    {"zik0zk", 36},
        {"-zik0zl", 36},     {"0b10000000000000000000000000000000", 0},
        {"  -99999999999", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each read runs in a child process, so its exit with status 99 leaves the loop running.
        EXPECT_EXIT(read(c.text, c.base), ExitedWithCode(99), not_loaded);
    }
}

// The C library's strtod would take "3." whole; here the end stays before a point that no digit
// follows.
TEST(MyStrtod, TrailingPointStaysUnread) {
    struct {
        const char *text;
        double value;
        ptrdiff_t end;
    } cases[] = {
        {"3.", 3, 1},   {"3.5", 3.5, 3}, {"-2.x", -2, 2}, {"1e3.", 1000, 3},
        {".", 0, 0},    {"x", 0, 0},     {"  7.", 7, 3},  {".5.", 0.5, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *end;
        // Exact comparison works because each expected value has an exact binary form.
        EXPECT_EQ(my_strtod(c.text, &end), c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
    EXPECT_EQ(my_strtod("4.", nullptr), 4);
}

TEST(UtilityMaths, Log2) {
    // Zero has no logarithm; the function returns 0 for it, the same as for 1.
    EXPECT_EQ(my_log2(0), 0);
    EXPECT_EQ(my_log2(1), 0);
    EXPECT_EQ(my_log2(255), 7);
    EXPECT_EQ(my_log2(256), 8);
    EXPECT_EQ(my_log2(0xffffffff), 31);
    // Starts at bit 1, since for power 1 the neighbours 0 and 2 don't fit the pattern checked
    // below.
    for (int bit = 1; bit < 32; bit++) {
        uint32_t power = uint32_t{1} << bit;
        EXPECT_EQ(my_log2(power), bit);
        EXPECT_EQ(my_log2(power - 1), bit - 1);
        EXPECT_EQ(my_log2(power + 1), bit);
    }
    // Runs past 65536 to cross the 16-bit boundary. ASSERT stops at the first mismatch instead of
    // reporting thousands.
    for (uint32_t n = 1; n < 70000; n++) ASSERT_EQ(my_log2(n), std::bit_width(n) - 1) << n;
}

TEST(UtilityMaths, NextPower) {
    struct {
        uint32_t n;
        // 64 bits wide, because for n above 0x80000000 the next power is 2^32.
        uint64_t power;
    } cases[] = {
        {0, 1},           {1, 2},           {2, 2},
        {3, 4},           {5, 8},           {8, 8},
        {9, 16},          {255, 256},       {256, 256},
        {257, 512},       {0x80000000, 0x80000000},
        {0x80000001, uint64_t{1} << 32},    {0xffffffff, uint64_t{1} << 32},
    };
    for (const auto &c : cases) EXPECT_EQ(find_next_power(c.n), c.power) << c.n;
}

TEST(UtilityMaths, SquareRoot) {
    struct {
        // The root is rounded down: 0xfffe0001 is 65535 squared, and 0x3fffffff is one less than
        // 32768 squared.
        uint32_t n, root;
    } cases[] = {
        {0, 0},           {1, 1},          {3, 1},           {4, 2},
        {15, 3},          {16, 4},         {0xfffe0001, 65535}, {0xffffffff, 65535},
        {0x3fffffff, 32767}, {0x40000000, 32768},
    };
    for (const auto &c : cases) EXPECT_EQ(my_sqrt(c.n), c.root) << c.n;
    // The counter has 64 bits because a 32-bit one would wrap and never pass the limit.
    for (uint64_t n = 0; n <= 0xffffffff; n += 65521) {
        // Kept in 64 bits: for root 65535, the square of root + 1 is 2^32.
        uint64_t root = my_sqrt(uint32_t(n));
        ASSERT_LE(root * root, n);
        ASSERT_GT((root + 1) * (root + 1), n);
    }
}

TEST(IdentifierCharacters, Table) {
    // Both ends are included. From 192 up, only 215 and 247 are left out, the Latin-1
    // multiplication and division signs.
    const int ranges[][2] = {{48, 57},   {65, 90},   {95, 95},   {97, 122},  {160, 160},
                             {162, 165}, {167, 167}, {169, 170}, {174, 174}, {176, 176},
                             {178, 179}, {181, 182}, {185, 186}, {188, 190}, {192, 214},
                             {216, 246}, {248, 255}};
    char expected[256];
    memset(expected, '0', sizeof expected);
    for (const auto &r : ranges)
        for (int c = r[0]; c <= r[1]; c++) expected[c] = '1';
    EXPECT_EQ(std::string(Vesk_is8bitalnum_vector, 256), std::string(expected, 256));
    // A 0 follows the 256 entries, so the table also ends as a C string.
    EXPECT_EQ(Vesk_is8bitalnum_vector[256], 0);
}

class StackTopNumber : public InterpreterTest {};

TEST_F(StackTopNumber, ReplacesTheStringByItsInteger) {
    struct {
        const char *text;
        int base;
        INT_TYPE value;
    } cases[] = {{"  -42xyz", 10, -42}, {"ff", 16, 255}, {"0x1f", 0, 31}, {"none", 10, 0}};
    for (auto c : cases) {
        push_string(make_shared_string(c.text));
        convert_stack_top_string_to_inumber(c.base);
        // The stack pointer is one past the top, so index -1 is the converted value. Text after
        // the number is ignored, and "none" gives 0.
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT) << c.text;
        EXPECT_EQ(Vesk_sp()[-1].u.integer, c.value) << c.text;
        pop_stack();
    }
    // A value that is not a string raises an error and stays on the stack, so it is popped below.
    push_int(7);
    EXPECT_EQ(error_of([] { convert_stack_top_string_to_inumber(10); }),
              "Cannot convert stack top to integer number.\n");
    pop_stack();
}
