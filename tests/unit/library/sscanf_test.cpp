// The scanning engine and its entry points: conversions, the %s look-ahead,
// sets, value literals, iterations, counts and positions, every pair of
// character widths, the construct over lvalues and the format errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library/sscanf.h"
#include "library/sscanf_engine.h"
#include "library/sscanf_set.h"
#include "library/sscanf_types.h"
#include "types/literal_types.h"
#include "types/type_parser.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"
#include "runtime/array_stack.h"
#include "runtime/bignum.h"
#include "support/gmp_test_support.h"

namespace {

// A value as text: 5, 1.5, "a\tb" (characters outside printable ASCII as
// \x{hex}), ({ ... }) and b:digits for a big integer.
std::string describe(const svalue *v) {
    // Large enough for a %g number and for \x{...} with the eight hex digits of a 32-bit code.
    char buf[64];
    switch (v->type) {
        // The subtype is not shown, so an UNDEFINED integer reads as its plain number. A test that
        // must tell them apart has to look at the subtype itself.
        case T_INT: return std::to_string(v->u.integer);
        case T_FLOAT: snprintf(buf, sizeof buf, "%g", double(v->u.float_number)); return buf;
        case T_STRING: {
            std::string r = "\"";
            for (ptrdiff_t i = 0; i < v->u.string->len; i++) {
                // Indexing through the library reads strings of all three character widths alike.
                INT_TYPE c = index_shared_string(v->u.string, i);
                // Quotes and backslashes go the hex way too, so a closing quote in the text cannot
                // be mistaken for one in the value: a quote becomes \x{22}.
                if (c >= ' ' && c < 127 && c != '"' && c != '\\') {
                    r += char(c);
                } else {
                    snprintf(buf, sizeof buf, "\\x{%x}", unsigned(c));
                    r += buf;
                }
            }
            return r + "\"";
        }
        case T_ARRAY: {
            std::string r = "({";
            // Elements are described recursively, which is how the nested arrays of %{ %} come out
            // in one string.
            for (ptrdiff_t i = 0; i < v->u.array->size; i++) r += (i ? ", " : "") + describe(&v->u.array->item[i]);
            return r + "})";
        }
        case T_OBJECT: {
            // An object is taken to be a big integer without a check. The digit string is a
            // reference owned here, so it is freed once its text has been copied.
            vesk_string *digits = string_from_bignum(v->u.object, 10);
            std::string r = "b:" + text_of(digits);
            free_string(digits);
            return r;
        }
        default: return "?";
    }
}

// A run of characters of one width, built from codes.
struct run {
    // Base-two logarithm of the bytes per character: 0, 1 or 2 for 8, 16 or 32 bits.
    int shift;
    std::vector<uint8_t> bytes;
    // The buffer gets exactly text.size() << width_shift bytes, so three characters at shift 2
    // take 12 bytes and nothing follows them.
    run(const std::u32string &text, int width_shift) : shift(width_shift), bytes(text.size() << width_shift) {
        for (size_t i = 0; i < text.size(); i++) {
            uint32_t c = uint32_t(text[i]);
            // A code above 255 loses its high bits here, so texts with wide characters have to be
            // built with shift 1 or 2.
            if (shift == 0) bytes[i] = uint8_t(c);
            else if (shift == 1) reinterpret_cast<uint16_t *>(bytes.data())[i] = uint16_t(c);
            else reinterpret_cast<int32_t *>(bytes.data())[i] = int32_t(c);
        }
    }
    // Length in characters, the unit in which the engine takes its lengths, not in bytes.
    ptrdiff_t length() const { return ptrdiff_t(bytes.size() >> shift); }
};

// Going through uint8_t keeps bytes from 0x80 up positive: "\xff" becomes 255, where a signed char
// would be extended to 0xffffffff.
std::u32string widen(const std::string &s) {
    std::u32string r;
    for (char c : s) r += char32_t(uint8_t(c));
    return r;
}

// The values of a scan of input against format, described as an array, or
// the message of the error raised. The runs are exactly as long as their
// text, so a read beyond either end is a fault the sanitizers see.
std::string scan_runs(const run &in, const run &format, int flags = 0, ptrdiff_t *position = nullptr) {
    // The scan leaves its values on the interpreter stack, so the depth before it tells how many
    // were pushed.
    ptrdiff_t depth = vesk_stack_depth();
    std::string result;
    // An empty message means that nothing was raised. The reached position is copied out inside
    // the lambda, so after an error the caller's variable keeps its old value.
    std::string message = error_of([&] {
        ptrdiff_t reached = 0;
        low_sscanf_charspan(in.bytes.data(), in.shift, in.length(), format.bytes.data(), format.shift,
                            format.length(), &reached, flags);
        if (position) *position = reached;
        // Gathers everything above the old depth into one array, in the order the values were
        // pushed, and takes it off the stack. With two values pushed the difference is 2.
        array *a = aggregate_array(INT_TYPE(vesk_stack_depth() - depth));
        // A borrowed wrapper for describe(): it adds no reference, so the single free_array()
        // below balances the array.
        svalue v = {T_ARRAY, 0, {.array = a}};
        result = describe(&v);
        free_array(a);
    });
    // Holds on both paths: after a success the values have moved into the array, and after an
    // error no half-finished results may remain on the stack.
    EXPECT_EQ(vesk_stack_depth(), depth);
    return message.empty() ? result : message;
}

// Both runs are 8-bit here. Tests that need other widths build their runs and call scan_runs()
// directly.
std::string scan(const std::string &in, const std::string &format, int flags = 0) {
    return scan_runs(run(widen(in), 0), run(widen(format), 0), flags);
}

struct scan_case {
    std::string input, format, result;
};

// The format and input are added to a failure, since the line number would be the same for all
// rows.
void expect_table(const std::vector<scan_case> &cases, int flags = 0) {
    for (const scan_case &c : cases) EXPECT_EQ(scan(c.input, c.format, flags), c.result) << c.format << " on " << c.input;
}

class SscanfTest : public GmpTest {};

// A width counts the sign but not the leading blanks: "  -123" with %2d gives -12 and leaves 3 for
// the next %d. A second sign ends a number, so "-17+3" is read as two. An ignored %*d consumes its
// digits and leaves no value.
TEST_F(SscanfTest, Integers) {
    // The rows around 2147483648 fix the edge of native integers in this build: -2147483648 still
    // fits, while 2147483648 and -2147483649 become big integers. In hex, ten f digits are 2^40 -
    // 1 = 1099511627775.
    expect_table({
        {"12 ab", "%d %s", "({12, \"ab\"})"},
        {" 42", "%d", "({42})"},
        {"x", "%d", "({})"},
        {"-17+3", "%d%d", "({-17, 3})"},
        {"0x1F", "%x", "({31})"},
        {"ff", "%x", "({255})"},
        {"0xg", "%x", "({0})"},
        {"017", "%o", "({15})"},
        {"0b101", "%b", "({5})"},
        {"101", "%b", "({5})"},
        {"010", "%i", "({8})"},
        {"0b101", "%i", "({5})"},
        {"0x10", "%D", "({16})"},
        {"99", "%D", "({99})"},
        {"123", "%2d", "({12})"},
        {"  -123", "%2d%d", "({-12, 3})"},
        {"99999999999", "%d", "({b:99999999999})"},
        {"-2147483648", "%d", "({-2147483648})"},
        {"2147483648", "%d", "({b:2147483648})"},
        {"-2147483649", "%d", "({b:-2147483649})"},
        {"ffffffffff", "%x", "({b:1099511627775})"},
        {"1 2", "%*d %d", "({2})"},
    });
}

// Binary conversions read the most significant byte first, and '-' reverses that: 01 02 is 1 * 256
// + 2 = 258 for %2c and 2 * 256 + 1 = 513 for %-2c. With '+' the top bit is the sign, so ff 7f is
// 65407 - 65536 = -129. Nine bytes led by 80 give -2^71, and led by 01 they give 2^64 when
// unsigned.
TEST_F(SscanfTest, FloatsAndBytes) {
    // Inputs with zero bytes are built with an explicit length, because a plain literal would end
    // at the first zero. For %H the number is the size of the length prefix, one byte if omitted:
    // 00 02 announces two characters, while 03 before "hi" announces more than are left and gives
    // no value. Too little input for a fixed width, such as three bytes for %F, fails in the same
    // way.
    expect_table({
        {"1.5", "%f", "({1.5})"},
        {" -2.5e2x", "%f%s", "({-250, \"x\"})"},
        {"inf", "%f", "({})"},
        {"nan", "%f", "({})"},
        {"0x1p3", "%f%s", "({0, \"x1p3\"})"},
        {"", "%f", "({})"},
        {".", "%f", "({})"},
        {"0.1", "%f", "({0.1})"},
        {std::string("\x3f\x80\x00\x00", 4), "%F", "({1})"},
        {std::string("\x00\x00\x80\x3f", 4), "%-F", "({1})"},
        {std::string("\x3f\xf8\x00\x00\x00\x00\x00\x00", 8), "%8F", "({1.5})"},
        {std::string("\x3f\x80\x00", 3), "%F", "({})"},
        {"A", "%c", "({65})"},
        {"", "%c", "({})"},
        {std::string("\x01\x02", 2), "%2c", "({258})"},
        {std::string("\x01\x02", 2), "%-2c", "({513})"},
        {"\xff", "%+1c", "({-1})"},
        {"\xff\x7f", "%+2c", "({-129})"},
        {"\xff", "%1c", "({255})"},
        {std::string("\x80\0\0\0", 4), "%4c", "({b:2147483648})"},
        {std::string("\x80\0\0\0", 4), "%+4c", "({-2147483648})"},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9), "%+9c", "({-1})"},
        {std::string("\x80\0\0\0\0\0\0\0\0", 9), "%+9c", "({b:-2361183241434822606848})"},
        {std::string("\x01\0\0\0\0\0\0\0\0", 9), "%9c", "({b:18446744073709551616})"},
        {std::string("\0\0\0\0\0\0\0\0\x05", 9), "%9c", "({5})"},
        {"ab", "%3c", "({})"},
        {std::string("\0\x02hi", 4), "%2H", "({\"hi\"})"},
        {std::string("\x02\0hi", 4), "%-2H", "({\"hi\"})"},
        {"\x03hi", "%H", "({})"},
        {std::string("\0", 1), "%H%n", "({\"\", 1})"},
    });
}

// A %s followed by a conversion runs up to the first character that may start it. Before %d that
// is a digit or '-', but not '+', so "ab+5" splits into "ab+" and 5. Before %x the lower-case
// letters count and the upper-case ones do not: "zzfe" gives 254, while in "zzFE" the %s swallows
// everything and %x finds no input.
TEST_F(SscanfTest, StringsAndLookAhead) {
    // The look-ahead passes over %n to the directive behind it, and an ignored %*d still stops the
    // %s. Before %c nothing stops it, so the whole input is taken. If the literal after %s is not
    // found, as in "a;b" for "%s,%s", the %s itself fails and pushes nothing. With a width,
    // exactly that many characters are needed and "a" is too short for %2s.
    expect_table({
        {"a,b", "%s,%s", "({\"a\", \"b\"})"},
        {"abc123", "%s%d", "({\"abc\", 123})"},
        {"ab+5", "%s%d", "({\"ab+\", 5})"},
        {"ab-5", "%s%d", "({\"ab\", -5})"},
        {"ab.5", "%s%f", "({\"ab\", 0.5})"},
        {"xy78", "%s%o%s", "({\"xy\", 7, \"8\"})"},
        {"zzfe", "%s%x", "({\"zz\", 254})"},
        {"zzFE", "%s%x", "({\"zzFE\"})"},
        {"ab12", "%s%*d", "({\"ab\"})"},
        {"ab12", "%s%n%d", "({\"ab\", 2, 12})"},
        {"abc123", "%s%c", "({\"abc123\"})"},
        {"abc", "%s", "({\"abc\"})"},
        {"", "%s", "({\"\"})"},
        {"abcd", "%2s%s", "({\"ab\", \"cd\"})"},
        {"a", "%2s", "({})"},
        {"key=val", "%s=%s", "({\"key\", \"val\"})"},
        {"a%b", "%s%%%s", "({\"a\", \"b\"})"},
        {"a::b", "%s::%s", "({\"a\", \"b\"})"},
        {"a;b", "%s,%s", "({})"},
        {"ab:c", "%s%n:%s", "({\"ab\", \"c\"})"},
        {"abc123", "%[a-z]%s", "({\"abc\", \"123\"})"},
        {"abc123", "%s%[0-9]", "({\"abc\", \"123\"})"},
    });
}

// A ']' placed first is a member of the set, and a '-' at either end stands for itself. In the
// default form "^-" opens a range instead of a negation: [^-z] holds the codes 0x5e to 0x7a, so
// '^', '_' and 'z' match and '-' (0x2d) does not. With SSCANF_COMPAT_SETS the same set excludes
// '-' and 'z', so "ab-z" stops after "ab".
TEST_F(SscanfTest, Sets) {
    // Without a width a set may match nothing and still push an empty string. With a width it
    // needs that many members in a row, so "12a" gives no value for %3[0-9].
    expect_table({
        {"x,y", "%[^,],%s", "({\"x\", \"y\"})"},
        {"12a", "%3[0-9]", "({})"},
        {"123", "%3[0-9]", "({\"123\"})"},
        {"]]a", "%[]]", "({\"]]\"})"},
        {"--a", "%[-]", "({\"--\"})"},
        {"a-b", "%[a-]", "({\"a-\"})"},
        {"a]b", "%[^]]", "({\"a\"})"},
        {"bcda", "%[b-d]", "({\"bcd\"})"},
        {"", "%[a]", "({\"\"})"},
        {"z", "%[^-z]", "({\"z\"})"},
        {"^_z-", "%[^-z]", "({\"^_z\"})"},
        {"ab^", "%[^^]", "({\"ab\"})"},
    });
    // '^' always negates in the compatibility form.
    expect_table({
        {"z", "%[^-z]", "({\"\"})"},
        {"ab-z", "%[^-z]", "({\"ab\"})"},
    },
                 SSCANF_COMPAT_SETS);
}

// Escapes are decoded by their base: \d65 is decimal 65 'A', \x42 is hex 66 'B' and \103 is octal
// 67 'C', while an unknown escape such as \q yields the letter itself. A character literal gives
// an integer and must hold exactly one character.
TEST_F(SscanfTest, ValueLiterals) {
    // A literal without its closing quote gives no value, and a raw newline inside a string ends
    // the attempt. The width bounds what the reader may see: %3O takes 123 out of "12345", and
    // cuts "abc" in quotes before its closing quote.
    expect_table({
        {"\"a\\tb\"", "%O", "({\"a\\x{9}b\"})"},
        {"'x'", "%O", "({120})"},
        {"'\\n'", "%O", "({10})"},
        {"-5", "%O", "({5})"},
        {"  0x1f", "%O", "({31})"},
        {"99999999999", "%O", "({b:99999999999})"},
        {"\"\\d65\\x42\\103\\q\"", "%O", "({\"ABCq\"})"},
        {"\"\\a\\b\\e\\f\\n\\r\\v\"", "%O", "({\"\\x{7}\\x{8}\\x{1b}\\x{c}\\x{a}\\x{d}\\x{b}\"})"},
        {"\"ab", "%O", "({})"},
        {"\"a\nb\"", "%O", "({})"},
        {"\"a\\", "%O", "({})"},
        {"'x", "%O", "({})"},
        {"'xy'", "%O", "({})"},
        {"abc", "%O", "({})"},
        {"", "%O", "({})"},
        {"12345", "%3O%s", "({123, \"45\"})"},
        {"\"abc\"", "%3O", "({})"},
    });
}

// Each complete round of %{ %} becomes one inner array. A round that fails midway is dropped and
// its input given back: in "1,2,x" the 'x' goes to the %s behind the loop. In "1;2,3;" the inner
// loop reads 1, finds no comma and gives it back, so the outer %d still gets 1 beside an empty
// array.
TEST_F(SscanfTest, IterationsAndPositions) {
    // Characters matched under '!' are passed over by the scan but left out of the position %n
    // reports. In "ab12" with "%!2s%d%n" the %d starts after "ab", and the result is 4 - 2 = 2.
    // For "xyz" the position is 3 - 3 = 0.
    expect_table({
        {"1,2,3,", "%{%d,%}", "({({({1}), ({2}), ({3})})})"},
        {"1,2,x", "%{%d,%}%s", "({({({1}), ({2})}), \"x\"})"},
        {"", "%{%d%}", "({({})})"},
        {"a1b2", "%{%[a-z]%d%}", "({({({\"a\", 1}), ({\"b\", 2})})})"},
        {"1;2,3;", "%{%{%d,%}%d;%}", "({({({({}), 1}), ({({({2})}), 3})})})"},
        {"5%5%", "%{%d%%%}", "({({({5}), ({5})})})"},
        {"12", "%*{%d%}%n", "({2})"},
        {"ab", "ab%n", "({2})"},
        {"xyz", "%!s%n", "({\"xyz\", 0})"},
        {"ab12", "%!2s%d%n", "({\"ab\", 12, 2})"},
        {"abc", "abd", "({})"},
        {"a%b", "a%%b", "({})"},
        {"a%", "a%%", "({})"},
        {"abc", "", "({})"},
    });
}

// Count, completion and position reached, through the 8-bit engine.
TEST_F(SscanfTest, CountsAndPositions) {
    // The count includes ignored conversions, so "%*d %d" gives 2 although one value is pushed.
    // completed tells whether the format was used up, not the input: "ab" on "abc" completes at
    // position 2.
    struct row {
        std::string input, format;
        int count, completed;
        ptrdiff_t position;
    };
    // After a mismatch the position is where matching stopped: 2 for "abx" against "abc", and 2
    // for "7 x", where the blank has been consumed but no number follows. A failed conversion
    // gives its input back, so %2H with a length of 9 stays at 0, length bytes included.
    for (const row &r : std::vector<row>{
             {"12 ab", "%d %s", 2, 1, 5},
             {"12", "%d %s", 1, 0, 2},
             {"x", "%d", 0, 0, 0},
             {"1 2", "%*d %d", 2, 1, 3},
             {"ab", "a%n", 1, 1, 1},
             {"abc", "ab", 0, 1, 2},
             {"abx", "abc", 0, 0, 2},
             {"ab,c", "%s;", 0, 0, 0},
             {std::string("\0\x09hi", 4), "%2H", 0, 0, 0},
             {"7 x", "%d %d", 1, 0, 2},
             {"", "", 0, 1, 0},
         }) {
        // Both outputs start at -1, a value no row expects, so one that the engine leaves unset
        // shows up as a failure.
        ptrdiff_t depth = vesk_stack_depth(), position = -1;
        int completed = -1;
        int count = scan_with_format(reinterpret_cast<const p_wchar0 *>(r.input.data()), ptrdiff_t(r.input.size()),
                                     reinterpret_cast<const p_wchar0 *>(r.format.data()),
                                     ptrdiff_t(r.format.size()), &position, &completed, 0);
        EXPECT_EQ(count, r.count) << r.format;
        EXPECT_EQ(completed, r.completed) << r.format;
        EXPECT_EQ(position, r.position) << r.format;
        // The values are not compared here, but they still have to leave the stack before the next
        // row records its depth.
        pop_n_elems(vesk_stack_depth() - depth);
    }
}

// Messages are compared in full, with their spelling and final newline. For an unknown token they
// show the character and its code, as 0x79 for 'y'. "%s%[z-a]" fails already while the %s is being
// matched, because its look-ahead must read the set to know where to stop.
TEST_F(SscanfTest, FormatErrors) {
    // The input mostly does not matter, but a directive has to be reached: in the last row "1"
    // satisfies %d, and only then does the scan come to %y.
    expect_table({
        {"a", "%", "Missing format specifier in sscanf format string.\n"},
        {"a", "%5", "Missing format specifier in sscanf format string.\n"},
        {"a", "%!", "Missing format specifier in sscanf format string.\n"},
        {"a", "%*", "Missing format specifier in ignored sscanf format string.\n"},
        {"a", "%y", "Unknown sscanf token %y(0x79)\n"},
        {"a", "%}", "Unknown sscanf token %}(0x7d)\n"},
        {"abcd", "%3F", "Invalid IEEE width 3 in sscanf format string.\n"},
        {"a", "%0H", "%H size field is 0.\n"},
        {"a", "%s%s", "Illegal to have two adjecent %s.\n"},
        {"a", "%s%*s", "Illegal to have two adjecent %s.\n"},
        {"a", "%s%", "% without conversion specifier.\n"},
        {"a", "%s%*", "% without conversion specifier.\n"},
        {"a", "%{%d", "Missing %} in format string.\n"},
        {"a", "%{%d%", "Missing %} in format string.\n"},
        {"a", "%{%{%d%}", "Missing %} in format string.\n"},
        {"a", "%[a", "Unterminated sscanf set.\n"},
        {"a", "%[", "Unterminated sscanf set.\n"},
        {"a", "%[^", "Unterminated negated sscanf set.\n"},
        {"a", "%[]", "Empty sscanf range.\n"},
        {"a", "%[^-", "Empty sscanf range.\n"},
        {"a", "%[a-", "Unterminated sscanf range.\n"},
        {"a", "%[z-a]", "Inverted sscanf range [z-a].\n"},
        {"a", "%s%[z-a]", "Inverted sscanf range [z-a].\n"},
        // Errors are raised when the scan reaches them, after earlier matches.
        {"1", "%d%y", "Unknown sscanf token %y(0x79)\n"},
    });
    // A mismatch ends the scan before a later broken directive.
    EXPECT_EQ(scan("x", "%d%y"), "({})");
}

// Oversized lengths and digit runs in untrusted input.
TEST_F(SscanfTest, HostileInput) {
    // The prefix ff ff ff ff asks for 4294967295 characters where two remain, and the 11-byte
    // prefix exceeds 64 bits, so the length has to be compared without wrapping. In the escapes
    // 4294967361 - 2^32 = 65, and hex 100000041 and octal 40000000101 are the same number, so all
    // three give 'A'.
    expect_table({
        // A length prefix of 2^32 + 2 must not wrap to 2.
        {std::string("\0\0\0\x01\0\0\0\x02hi", 10), "%8H", "({})"},
        {std::string("\xff\xff\xff\xffhi", 6), "%4H", "({})"},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xffhi", 13), "%11H", "({})"},
        {std::string("\x7f\xff\xff\xffhi", 6), "%4H", "({})"},
        // Escape digit runs wrap around 32 bits.
        {"'\\d4294967361'", "%O", "({65})"},
        {"'\\x100000041'", "%O", "({65})"},
        {"'\\40000000101'", "%O", "({65})"},
    });
}

// Each case gives the same values for every pair of widths.
TEST_F(SscanfTest, EveryWidthPair) {
    // All codes here stay below 256, so each text can be stored at every width without loss. The
    // rows with raw bytes show that binary conversions take one byte per character even when a
    // character occupies two or four: 01 02 remains 258.
    const std::vector<scan_case> cases = {
        {"12 ab", "%d %s", "({12, \"ab\"})"},
        {"ab+5", "%s%d", "({\"ab+\", 5})"},
        {"x=0x1F;", "x=%x;", "({31})"},
        {"abc123", "%[a-c]%s", "({\"abc\", \"123\"})"},
        {"k:v", "%s:%s", "({\"k\", \"v\"})"},
        {"1,2,x", "%{%d,%}%s", "({({({1}), ({2})}), \"x\"})"},
        {"\"a\\tb\" 'c'", "%O %O", "({\"a\\x{9}b\", 99})"},
        {"1.5", "%f", "({1.5})"},
        {std::string("\x01\x02\x02hi", 5), "%2c%H", "({258, \"hi\"})"},
        {std::string("\x3f\x80\x00\x00", 4), "%F", "({1})"},
        {"a%b", "a%%%s", "({\"b\"})"},
        {"z", "%[^-z]", "({\"z\"})"},
        {"a", "%s%s", "Illegal to have two adjecent %s.\n"},
        {"a", "%[z-a]", "Inverted sscanf range [z-a].\n"},
    };
    // Nine pairs of widths times fourteen cases. Two rows expect an error, since the set and
    // look-ahead code must report the same text at each width.
    for (int in_shift = 0; in_shift < 3; in_shift++)
        for (int format_shift = 0; format_shift < 3; format_shift++)
            for (const scan_case &c : cases)
                EXPECT_EQ(scan_runs(run(widen(c.input), in_shift), run(widen(c.format), format_shift)), c.result)
                    << c.format << " widths " << in_shift << "," << format_shift;
}

// Characters above 255 in wide inputs and formats.
TEST_F(SscanfTest, WideCharacters) {
    // Each row picks its own widths, because a text with codes above 255 would be truncated at
    // shift 0.
    struct row {
        std::u32string input, format;
        int in_shift, format_shift;
        std::string result;
    };
    // Plain %c accepts code 257, but %1c wants a byte and refuses it. %F uses the low eight bits:
    // 01bf 0180 0100 0200 reads as bf 80 00 00, which is -1. Literals compare whole codes, so 'a'
    // (0x61) does not match U+0161 although their low bytes agree. The set from U+00FE to U+0100
    // crosses the 8-bit boundary: 0xfe, 0xff and 0x100 are in, 0x101 is out.
    for (const row &r : std::vector<row>{
             {U"\u0101x", U"%c%s", 1, 0, "({257, \"x\"})"},
             {U"\u0101", U"%1c", 1, 0, "({})"},
             {U"\u0101\u0102", U"%2s", 1, 0, "({\"\\x{101}\\x{102}\"})"},
             {U"\u0101", U"\u0101%n", 1, 1, "({1})"},
             {U"a", U"\u0161%n", 0, 1, "({})"},
             // An 8-bit format's set never holds a wide character.
             {U"a\u0101", U"%[^b]", 1, 0, "({\"a\\x{101}\"})"},
             {U"a\u0101", U"%[a-z]%s", 1, 0, "({\"a\", \"\\x{101}\"})"},
             {U"\u0101\u0150\u0200a", U"%[\u0100-\u01ff]%s", 1, 1, "({\"\\x{101}\\x{150}\", \"\\x{200}a\"})"},
             {U"x\u0100\u0101\u0102y", U"%[x\u0100\u0101\u0102]%s", 1, 1, "({\"x\\x{100}\\x{101}\\x{102}\", \"y\"})"},
             {U"\u00fe\u00ff\u0100\u0101!", U"%[\u00fe-\u0100]%s", 1, 1, "({\"\\x{fe}\\x{ff}\\x{100}\", \"\\x{101}!\"})"},
             {U"\U00012345\u0300", U"%[^\U00012345]%s", 2, 2, "({\"\", \"\\x{12345}\\x{300}\"})"},
             {U"ab\u0101", U"%[^\u0101]", 1, 1, "({\"ab\"})"},
             {U"\u0100", U"%[\u0100-\u0110\u0105-\u0120]", 1, 1, "Overlapping ranges in sscanf not supported.\n"},
             {U"\u0100", U"%[\u0100\u0100]", 1, 1, "Overlapping ranges in sscanf not supported.\n"},
             // Wide characters stop the look-ahead of %s before numbers.
             {U"ab\u01015", U"%s%d", 1, 0, "({\"ab\"})"},
             {U"\u0102\u0103\u0104", U"%*c%H", 1, 0, "({})"},
             {U"\u01bf\u0180\u0100\u0200", U"%F", 1, 0, "({-1})"},
         }) {
        EXPECT_EQ(scan_runs(run(r.input, r.in_shift), run(r.format, r.format_shift)), r.result)
            << r.in_shift << "," << r.format_shift;
    }
}

// Formats read to their end and no further: the runs hold no terminator.
TEST_F(SscanfTest, TruncatedFormats) {
    // Strings together the kinds of directive with modifiers, widths, a set and an iteration, so
    // that the cuts fall inside each of them as well as between them.
    const std::string format = "%d %s,%[a-z]%{%O%}%8H%+4c%-F%!*n";
    // Runs from the empty format up to and including the full one.
    for (size_t cut = 0; cut <= format.size(); cut++) {
        std::string result = scan("12 ab,cd\"x\"", format.substr(0, cut));
        // The exact result of a cut is left open. It is either an array, at least "({})", or a
        // message, so an empty string would mean that neither came out. The check for reads past
        // the end comes from the exactly sized runs in scan().
        EXPECT_FALSE(result.empty()) << cut;
    }
    EXPECT_EQ(scan("123", "%12"), "Missing format specifier in sscanf format string.\n");
    // An empty run may come without characters.
    ptrdiff_t depth = vesk_stack_depth(), position = -1;
    // With length 0 the null pointer must not be dereferenced. %s matches the empty string and %n
    // pushes position 0, which makes two conversions.
    EXPECT_EQ(low_sscanf_charspan(nullptr, 0, 0, "%s%n", 0, 4, &position, 0), 2);
    // The %n value was pushed last, so the string lies one cell below the top.
    EXPECT_EQ(describe(Vesk_sp() - 2), "\"\"");
    EXPECT_EQ(position, 0);
    pop_n_elems(vesk_stack_depth() - depth);
    EXPECT_EQ(scan("123", "%2d%[0-"), "Unterminated sscanf range.\n");
}

TEST_F(SscanfTest, ArraySscanf) {
    // Calls the built-in function the way the interpreter does: the input and then the format go
    // on the stack, and the two arguments are replaced by one result.
    auto call = [](bool compat, const std::string &in, const std::string &format) {
        std::string result;
        std::string message = error_of([&] {
            // The length is passed along, so inputs with zero bytes such as 80 00 00 00 arrive
            // whole.
            push_string(make_shared_binary_string(in.data(), ptrdiff_t(in.size())));
            push_string(make_shared_binary_string(format.data(), ptrdiff_t(format.size())));
            (compat ? f_sscanf_76 : f_sscanf)(2);
            result = describe(Vesk_sp() - 1);
            pop_stack();
        });
        return message.empty() ? result : message;
    };
    EXPECT_EQ(call(false, "ab+5", "%s%d"), "({\"ab+\", 5})");
    EXPECT_EQ(call(false, std::string("\x80\0\0\0", 4), "%4c"), "({b:2147483648})");
    EXPECT_EQ(call(false, "1,2,x", "%{%d,%}%s"), "({({({1}), ({2})}), \"x\"})");
    EXPECT_EQ(call(false, "a", "%s%s"), "Illegal to have two adjecent %s.\n");
    // This call and the next differ in the function alone: the default form reads a range from '^'
    // to 'z' and matches, the compatibility form a negation that excludes 'z'.
    EXPECT_EQ(call(false, "z", "%[^-z]"), "({\"z\"})");
    EXPECT_EQ(call(true, "z", "%[^-z]"), "({\"\"})");
    EXPECT_EQ(call(false, "x", "%d"), "({})");
    // An integer in place of the input string must raise. The name array_sscanf is all that is
    // looked for, since the rest of the message is not fixed here.
    std::string message = error_of([] {
        push_int(1);
        push_text("%d");
        f_sscanf_76(2);
    });
    EXPECT_NE(message.find("array_sscanf"), std::string::npos) << message;
}

// The construct assigns to variables through lvalues.
TEST_F(SscanfTest, Construct) {
    // y starts at -1 so that a variable left alone can be told from one that was assigned.
    svalue x = {T_INT, 0, {.integer = 0}}, y = {T_INT, 0, {.integer = -1}};
    auto run_construct = [&](const char *in, const char *format, int targets) {
        std::string result;
        std::string message = error_of([&] {
            push_text(in);
            push_text(format);
            svalue *vars[] = {&x, &y};
            // Each target takes two stack cells, the pointer to the variable and a filler, in the
            // order of the conversions.
            for (int i = 0; i < targets; i++) {
                *Vesk_sp()++ = {T_SVALUE_PTR, 0, {.lval = vars[i]}};
                *Vesk_sp()++ = {T_VOID, 0, {.integer = 0}};
            }
            // The argument count is in cells: two strings plus two per target, so 6 for two
            // variables. The cells are replaced by the number of conversions made.
            sscanf_construct(2 + 2 * targets, 0);
            result = describe(Vesk_sp() - 1);
            pop_stack();
        });
        return message.empty() ? result : message;
    };
    EXPECT_EQ(run_construct("12 ab", "%d %s", 2), "2");
    EXPECT_EQ(describe(&x), "12");
    EXPECT_EQ(describe(&y), "\"ab\"");
    // y now owns the string "ab", which has to be released before the plain assignment overwrites
    // it.
    free_svalue(&y);
    y = {T_INT, 0, {.integer = -1}};
    // The input ends before %s can match. The count is 1, x is assigned and y keeps its old value.
    EXPECT_EQ(run_construct("7", "%d %s", 2), "1");
    EXPECT_EQ(describe(&x), "7");
    EXPECT_EQ(describe(&y), "-1");
    // The ignored %*d is counted but uses up no target, so the single variable receives the second
    // number.
    EXPECT_EQ(run_construct("1 2", "%*d %d", 1), "2");
    EXPECT_EQ(describe(&x), "2");
    // Two values for one target raise an error when the second has nowhere to go.
    EXPECT_EQ(run_construct("1 2", "%d %d", 1), "Too few arguments for sscanf format.\n");
    std::string bad = error_of([] {
        push_int(5);
        push_text("%d");
        sscanf_construct(2, 0);
    });
    EXPECT_EQ(bad, "Bad argument 1 to sscanf(). Expected string.\n");
    bad = error_of([] {
        push_text("5");
        push_int(1);
        sscanf_construct(2, 0);
    });
    EXPECT_EQ(bad, "Bad argument 2 to sscanf(). Expected string.\n");
}

} // namespace

namespace {
// __handle_sscanf_format over a signature: the refined type printed,
// "UNDEFINED", or the message of the error raised.
std::string refined(const char *attribute, const char *format, const char *signature) {
    std::string result;
    std::string message = error_of([&] {
        push_text(attribute);
        push_text(format);
        // The stack cell owns a reference, which popping gives up. mixed_type_string is shared, so
        // it needs one more, while the type made by parse_type() is handed over as it is.
        add_type_ref(mixed_type_string);
        *Vesk_sp()++ = {T_TYPE, 0, {.type = mixed_type_string}};
        *Vesk_sp()++ = {T_TYPE, 0, {.type = parse_type(signature)}};
        // The four arguments are the attribute name, the format, the type of the format argument
        // and the function type to refine.
        f___handle_sscanf_format(4);
        svalue *top = Vesk_sp() - 1;
        if (top->type == T_TYPE) {
            // The printed form is a new string owned here, freed after its text is copied.
            vesk_string *printed = describe_type_string(top->u.type);
            result = text_of(printed);
            free_string(printed);
        } else {
            // UNDEFINED is an integer with a special subtype, so the type alone does not identify
            // it. Other results become "?", which matches no expected row.
            result = top->type == T_INT && top->subtype == UNDEFINED ? "UNDEFINED" : "?";
        }
        pop_stack();
    });
    return message.empty() ? result : message;
}
} // namespace

TEST_F(SscanfTest, ConstantFormatsRefineTheCallType) {
    // The result element carries the sscanf_args mark, and that is the part replaced. For "%d %s"
    // it becomes int | string, and for "abc", which yields no values, it becomes zero. A foreign
    // attribute name or a signature without the mark gives UNDEFINED.
    const char *array_sscanf_type =
        "function(string, __attribute__(\"sscanf_format\", string) : array(__attribute__(\"sscanf_args\", mixed)))";
    struct row {
        const char *attribute, *format, *signature, *result;
    };
    for (const row &r : std::vector<row>{
             {"sscanf_format", "%d %s", array_sscanf_type,
              "function(string, __attribute__(\"sscanf_format\", string) : array(int | string))"},
             {"sscanf_format", "%d %f", array_sscanf_type,
              "function(string, __attribute__(\"sscanf_format\", string) : array(int | float))"},
             {"sscanf_format", "abc", array_sscanf_type,
              "function(string, __attribute__(\"sscanf_format\", string) : array(zero))"},
             {"sscanf_76_format", "%[^-z]", array_sscanf_type,
              "function(string, __attribute__(\"sscanf_format\", string) : array(string))"},
             {"sprintf_format", "%d", array_sscanf_type, "UNDEFINED"},
             {"sscanf_format", "%d", "function(string : int)", "UNDEFINED"},
             // A rest parameter takes the value types as parameters.
             {"sscanf_format", "%d%s", "function(string, string, __attribute__(\"sscanf_args\", mixed) ... : int)",
              "function(string, string, int, string : int)"},
             // So does a plain parameter, with no further arguments after it.
             {"sscanf_format", "%f", "function(string, __attribute__(\"sscanf_args\", mixed), int ... : int)",
              "function(string, float : int)"},
             // Inside arrays it becomes the union wrapped as deep.
             {"sscanf_format", "%d%s", "function(array(__attribute__(\"sscanf_args\", mixed)), int : void)",
              "function(array(int | string), int : void)"},
             {"sscanf_format", "%d", "function(string : array(array(__attribute__(\"sscanf_args\", mixed))))",
              "function(string : array(array(int)))"},
             {"sscanf_format", "%d", "int", "Bad argument 4 to __handle_sscanf_format(). Expected type(function).\n"},
         })
        EXPECT_EQ(refined(r.attribute, r.format, r.signature), r.result) << r.format << " " << r.signature;
    // One argument is too few. The message need only name the function.
    std::string message = error_of([] {
        push_text("sscanf_format");
        f___handle_sscanf_format(1);
    });
    EXPECT_NE(message.find("__handle_sscanf_format"), std::string::npos) << message;
}
