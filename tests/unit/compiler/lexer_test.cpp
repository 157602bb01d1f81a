// The lexer: token streams of the three widths, literals, backquote names,
// directives and the diagnostics of bad text.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "program/program.h"
#include "support/interpreter_support.h"
#include "strings/stralloc.h"

namespace {
// The test's stand-in for syntax-tree nodes: what the lexer asked to be made.
struct fake_node {
    // The printed form of the value the lexer asked for, such as "x" with its quotes for an
    // identifier or 31 for 0x1F; scan_string copies it behind the token's number.
    std::string text;
};
// A deque, because push_back leaves its existing elements where they are. remember hands out
// addresses of these elements as node pointers, and a vector could move them when it grows. They
// stay until TearDown clears them.
std::deque<fake_node> made_nodes;
// Each change of version a directive asked for, in order. It outlives a test, so SetUp clears it,
// and so does a test that scans the same text in several widths.
std::vector<std::pair<INT_TYPE, INT_TYPE>> compatibility_changes;
std::vector<std::string> recorded_files;
// What fake_compatibility reports to the lexer. A test may lower it before scanning; SetUp puts
// back 8.0 so that the next test does not inherit the change.
INT_TYPE compat_major = 8, compat_minor = 0;

// Reads through index_shared_string, so the same characters give the same description at every
// width. Characters outside 32 to 126 become hexadecimal in angle brackets: a tab gives <9>, and
// 0x100 gives <100>.
std::string describe_string(const vesk_string *s) {
    std::string out;
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE c = index_shared_string(s, i);
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            // The cast below keeps 32 bits, so the longest result is eight digits, two brackets
            // and the closing zero, 11 bytes in all. A negative character prints as its unsigned
            // value: -1 becomes <ffffffff>.
            char hex[16];
            snprintf(hex, sizeof hex, "<%x>", unsigned(c));
            out += hex;
        }
    }
    return out;
}

// The pointer is really to a fake_node and must not be read as a node_s. scan_string casts it back
// to compare it with the newest element of made_nodes.
node_s *remember(std::string text) {
    made_nodes.push_back({std::move(text)});
    return reinterpret_cast<node_s *>(&made_nodes.back());
}

// Serves identifiers as well as string literals, which is why both appear in quotes in the
// expected streams; the token number in front tells them apart.
node_s *fake_string_node(vesk_string *s) { return remember("\"" + describe_string(s) + "\""); }
// Integers are shown by value. Any other type gives just its type number, so a literal of an
// unexpected type shows up as a mismatch in the stream instead of being read as an integer.
node_s *fake_value_node(const svalue *v) {
    if (v->type == T_INT) return remember(std::to_string(v->u.integer));
    return remember("type " + std::to_string(v->type));
}
node_s *fake_version_node(INT_TYPE major, INT_TYPE minor) {
    return remember("v" + std::to_string(major) + "." + std::to_string(minor));
}
void fake_compatibility(INT_TYPE *major, INT_TYPE *minor) {
    *major = compat_major;
    *minor = compat_minor;
}
// Only records the request. compat_major and compat_minor keep their values, so a version
// directive in a scanned text does not alter what fake_compatibility answers afterwards.
void fake_change_compatibility(INT_TYPE major, INT_TYPE minor) {
    compatibility_changes.push_back({major, minor});
}
// Keeps a copy of the text, not the pointer, so the record can still be compared after the lexer's
// strings are released.
void fake_record_first_file(vesk_string *file) { recorded_files.push_back(describe_string(file)); }

void fake_position_changed(int32_t, vesk_string *) {}

// Filled by position: the order must be that of the members of lexer_services. Two of these
// functions could be swapped unnoticed by the compiler where their signatures agree.
const lexer_services fake_services = {fake_string_node,          fake_value_node,
                                      fake_version_node,         fake_compatibility,
                                      fake_change_compatibility, fake_record_first_file,
                                      fake_position_changed};

// A text of 8-bit characters widened to the width.
vesk_string *text_at_width(const std::string &text, int shift) {
    // The shift selects the width as 8 << shift bits: 0, 1 and 2 give 8, 16 and 32.
    vesk_string *s = begin_wide_shared_string(ptrdiff_t(text.size()), shift);
    // The cast to unsigned char matters where char is signed: the byte 0x9b would otherwise be
    // stored as a negative number and become a different character in wide text.
    for (size_t i = 0; i < text.size(); i++)
        set_index_charspan(string_charspan(s), ptrdiff_t(i), static_cast<unsigned char>(text[i]));
    return low_end_shared_string(s); // interned at the width asked
}

// Tokens below 256 are numbered by their own character, so 91 prints as '['. Illegal characters in
// the rows below come back as a blank and print as ' '.
std::string token_name(int token) {
    if (token < 256) return std::string("'") + char(token) + "'";
    return std::to_string(token);
}

// What one scan gave. After scan_string the caller owns the state and must free it; after scan the
// state is already freed, so only the two strings may be read.
struct scan_result {
    std::string tokens; // each token's number, and "=value" where it has one
    std::string diagnostics;
    lexer_state state;
};

class Lexer : public InterpreterTest {
protected:
    // Zeroed for each test, so that num_parse_error counts from 0 and can be compared exactly.
    compiler_state compiler = {};
    void SetUp() override {
        // Pass 1 is where the lexer's warnings are given. Tests of the second pass change this
        // themselves after SetUp.
        compiler.compiler_pass = 1;
        Vesk_compiler = &compiler;
        compat_major = 8;
        compat_minor = 0;
        // These two are globals, not members, so a new fixture object does not empty them.
        compatibility_changes.clear();
        recorded_files.clear();
    }
    // The global pointer is cleared while the member it points to still exists. The nodes can go
    // too, since the streams hold copies of their text.
    void TearDown() override {
        Vesk_compiler = nullptr;
        made_nodes.clear();
        InterpreterTest::TearDown();
    }

    // Scans the whole text (a text of the width made from 8-bit characters,
    // or the given string) and describes the stream.
    scan_result scan_string(vesk_string *text, uint32_t pragmas = 0) {
        scan_result r;
        r.state = {};
        // Also sets current_lexer, the function the loop calls for each token; in the zeroed state
        // it is null.
        reset_lexer_state(&r.state, text, pragmas, &fake_services);
        // Must begin before the first token, as diagnostics are printed while scanning, and must
        // be matched by GetCapturedStderr before another capture can start.
        testing::internal::CaptureStderr();
        // The bound ends the loop after 1000 tokens if the end of input does not come, so a lexer
        // that stops advancing fails the comparison instead of hanging the test run.
        for (int guard = 0; guard < 1000; guard++) {
            token_value value;
            // Cleared for each token, so that a lexer that makes a node but does not store it
            // fails the pointer check below instead of passing with an old value.
            value.n = nullptr;
            // A larger count after the call shows that this token carries a node. Punctuation
            // makes none and is written without a value.
            size_t before = made_nodes.size();
            int token = r.state.current_lexer(&r.state, &value);
            // Left before anything is appended, so the end marker is not in the stream and a text
            // without tokens gives an empty string.
            if (token == END_OF_INPUT) break;
            if (!r.tokens.empty()) r.tokens += ' ';
            r.tokens += token_name(token);
            // A float arrives as a number in the token value, not as a node. With %g both 1e3 and
            // 1000.0 are written as 1000.
            if (token == FLOAT_LITERAL) {
                char f[32];
                snprintf(f, sizeof f, "=%g", double(value.number));
                r.tokens += f;
            } else if (made_nodes.size() > before) {
                EXPECT_EQ(reinterpret_cast<fake_node *>(value.n), &made_nodes.back());
                r.tokens += "=" + made_nodes.back().text;
            }
        }
        r.diagnostics = testing::internal::GetCapturedStderr();
        return r;
    }
    // For tests that need no more than the stream and the diagnostics. The state is freed before
    // the text it was scanning. Tests that look at the state afterwards call scan_string and free
    // both themselves.
    scan_result scan(const std::string &text, int shift, uint32_t pragmas = 0) {
        vesk_string *s = text_at_width(text, shift);
        scan_result r = scan_string(s, pragmas);
        free_lexer_state(&r.state);
        free_string(s);
        return r;
    }
};

std::string n(int token) { return std::to_string(token); }
} // namespace

// Every row is scanned as 8-, 16- and 32-bit text with the same result.
TEST_F(Lexer, TokenStreamsInEveryWidth) {
    // Values worth tracing: 'ab' is 97 * 256 + 98 = 24930. In 1..2 the first dot begins a range,
    // not a fraction. 0x-1 has no hexadecimal digit, so it gives 0, then a minus and 1. 019 is
    // complained about and then read as the float 19. The octal escape of eleven sevens needs 33
    // bits and is held at ffffffff.
    const std::string ident = n(IDENTIFIER), number = n(NUMBER_LITERAL), flt = n(FLOAT_LITERAL);
    // The text is a std::string so that the last row can carry a zero byte; a C string would end
    // there. The row starting with 0x9b is split into two literals because the digit 1 would
    // otherwise be taken into the hexadecimal escape. Its terminal control sequences give no
    // tokens.
    struct {
        std::string text, tokens, diagnostics;
    } rows[] = {
        {"1..2", number + "=1 " + n(SYM_RANGE) + " " + number + "=2", ""},
        {"x[1..]", ident + "=\"x\" '[' " + number + "=1 " + n(SYM_RANGE) + " ']'", ""},
        {"1.5", flt + "=1.5", ""},
        {"1e3", flt + "=1000", ""},
        {".5", flt + "=0.5", ""},
        {"1.", number + "=1 '.'", ""},
        {"7.8::foo", n(VERSION_PREFIX) + "=v7.8 " + n(SYM_SCOPE) + " " + ident + "=\"foo\"", ""},
        {"7.8 :: foo", n(VERSION_PREFIX) + "=v7.8 " + n(SYM_SCOPE) + " " + ident + "=\"foo\"", ""},
        {"string(8bit)", n(KW_STRING) + " '(' " + n(BIT_WIDTH) + "=8 ')'", ""},
        {"8bits", n(BIT_WIDTH) + "=8", ""},
        {"12abc", number + "=12", "Invalid char 'a' in constant.\n"},
        {"1.5e", flt + "=1.5", "Invalid char 'e' in constant.\n"},
        {"0x1F", number + "=31", ""},
        {"0X1f", number + "=31", ""},
        {"0b101", number + "=5", ""},
        {"0x", number + "=0", ""},
        {"0x-1", number + "=0 '-' " + number + "=1", ""},
        {"017", number + "=15", ""},
        {"019", flt + "=19", "Illegal octal digit '9'.\n"},
        {"0x7fffffff", number + "=2147483647", ""},
        {"'ab'", number + "=24930", ""},
        {"'a'", number + "=97", ""},
        {"'\\n'", number + "=10", ""},
        {"'abcd'", number + "=1633837924", ""},
        {"''", number + "=0", "Zero-length character constant.\n"},
        {"'a", number + "=97", "Unexpected end of file\n\n"},
        {"a ?: b", ident + "=\"a\" " + n(SYM_LOGICAL_OR) + " " + ident + "=\"b\"", ""},
        {"a?->b", ident + "=\"a\" " + n(SYM_SAFE_ARROW) + " " + ident + "=\"b\"", ""},
        {"a->?b", ident + "=\"a\" " + n(SYM_SAFE_ARROW) + " " + ident + "=\"b\"", ""},
        {"a?-b", ident + "=\"a\" '?' '-' " + ident + "=\"b\"", ""},
        {"x->y", ident + "=\"x\" " + n(SYM_ARROW) + " " + ident + "=\"y\"", ""},
        {"! != % %= & &= && ( (< * *= + += ++",
         n(SYM_NOT) + " " + n(SYM_NOT_EQUAL) + " '%' " + n(SYM_MODULO_ASSIGN) + " '&' " +
             n(SYM_AND_ASSIGN) + " " + n(SYM_LOGICAL_AND) + " '(' " + n(SYM_MULTISET_OPEN) +
             " '*' " + n(SYM_MULTIPLY_ASSIGN) + " '+' " + n(SYM_ADD_ASSIGN) + " " + n(SYM_INCREMENT),
         ""},
        {"- -= -- / /= : :: < <= << <<= = ==",
         "'-' " + n(SYM_SUBTRACT_ASSIGN) + " " + n(SYM_DECREMENT) + " '/' " + n(SYM_DIVIDE_ASSIGN) +
             " ':' " + n(SYM_SCOPE) + " '<' " + n(SYM_LESS_EQUAL) + " " + n(SYM_SHIFT_LEFT) + " " +
             n(SYM_SHIFT_LEFT_ASSIGN) + " '=' " + n(SYM_EQUAL),
         ""},
        {"> >) >= >> >>= [ [? ^ ^= | |= || ... .",
         "'>' " + n(SYM_MULTISET_CLOSE) + " " + n(SYM_GREATER_EQUAL) + " " + n(SYM_SHIFT_RIGHT) +
             " " + n(SYM_SHIFT_RIGHT_ASSIGN) + " '[' " + n(SYM_SAFE_BRACKET) + " '^' " +
             n(SYM_XOR_ASSIGN) + " '|' " + n(SYM_OR_ASSIGN) + " " + n(SYM_LOGICAL_OR) + " " +
             n(SYM_ELLIPSIS) + " '.'",
         ""},
        {"),;@]{}~", "')' ',' ';' '@' ']' '{' '}' '~'", ""},
        {"int x; return foreach __attribute__ __func__ __deprecated__",
         n(KW_INT) + " " + ident + "=\"x\" ';' " + n(KW_RETURN) + " " + n(KW_FOREACH) + " " +
             n(KW_ATTRIBUTE) + " " + n(KW_FUNC_NAME) + " " + n(KW_DEPRECATED),
         ""},
        {"__weak__ __Weak__ ___x__ __reserved_name__ __ab",
         n(RESERVED_NAME) + "=\"__weak__\" " + ident + "=\"__Weak__\" " + ident + "=\"___x__\" " +
             ident + "=\"__reserved_name__\" " + ident + "=\"__ab\"",
         ""},
        {"integer voids x1 _", ident + "=\"integer\" " + ident + "=\"voids\" " + ident + "=\"x1\" " +
                                   ident + "=\"_\"",
         ""},
        {"auto x;", ident + "=\"auto\" " + ident + "=\"x\" ';'",
         "Warning: auto will soon be a reserved keyword.\n"},
        {"const", ident + "=\"const\"", "Warning: const will soon be a reserved keyword.\n"},
        {"`+=", ident + "=\"`+=\"", ""},
        {"``+", ident + "=\"``+\"", ""},
        {"```[..]", ident + "=\"```[..]\"", ""},
        {"`->x=", ident + "=\"`->x=\"", ""},
        {"`->=", ident + "=\"`->=\"", ""},
        {"`create", ident + "=\"`create\"", ""},
        {"`()`[]=`!", ident + "=\"`()\" " + ident + "=\"`[]=\" " + ident + "=\"`!\"", ""},
        {"`(x", ident + "=\"`()\" " + ident + "=\"x\"", "Illegal ` identifier. Expected `().\n"},
        {"`[x", ident + "=\"`[]\" " + ident + "=\"x\"",
         "Illegal ` identifier. Expected `[], `[]= or `[..].\n"},
        {"`$", ident + "=\"`\" ' '", "Illegal ` identifier.\nIllegal character '$' (0x24)\n"},
        {"\"a\\tb\"", n(STRING_LITERAL) + "=\"a<9>b\"", ""},
        {"\"\\u12\"", n(STRING_LITERAL) + "=\"\\u12\"", "Too few hex digits in \\u escape.\n"},
        {"\"ab\ncd", n(STRING_LITERAL) + "=\"ab\" " + ident + "=\"cd\"", "Newline in string.\n"},
        {"\"ab", n(STRING_LITERAL) + "=\"ab\"", "End of file in string.\n"},
        {"\"\\77777777777\"", n(STRING_LITERAL) + "=\"<ffffffff>\"",
         "Too large character value in escape.\n"},
        {"\x9b" "1;31mx\x1b" "(By", ident + "=\"x\" " + ident + "=\"y\"", ""},
        {"a\rb", ident + "=\"a\" ' ' " + ident + "=\"b\"", "Illegal character 0x0d\n"},
        {"\\", "' '", "Illegal character '\\' (0x5c)\n"},
        {"#pragma strict_types\nx", ident + "=\"x\"", ""},
        {"#pragma foo\n", "", "Warning: Unknown #pragma directive.\n"},
        {"#foo bar\nx", ident + "=\"x\"", "Unknown preprocessor directive foo.\n"},
        {"#line x\n", "", "Unknown preprocessor directive line.\n"},
        {"#vesk 7\nx", ident + "=\"x\"", "Missing '.' in #vesk directive.\n"},
        {"#vesk 7.8.1\n", "", "Build numbers not supported in #vesk directive.\n"},
        {std::string("ab\0cd", 5), ident + "=\"ab\"", "Illegal character (NUL)\n"},
    };
    for (int shift = 0; shift <= 2; shift++) {
        for (const auto &row : rows) {
            SCOPED_TRACE("width " + std::to_string(8 << shift) + ": " + row.text);
            scan_result r = scan(row.text, shift);
            EXPECT_EQ(r.tokens, row.tokens);
            // Compared as a whole, also when empty, so a row with no expected diagnostic fails on
            // any output.
            EXPECT_EQ(r.diagnostics, row.diagnostics);
        }
    }
}

TEST_F(Lexer, WideCharactersAreIdentifierCharacters) {
    // In wide text every character above 255 belongs to identifiers; a
    // reserved-looking name that needs 16 bits is an identifier.
    std::vector<p_wchar2> chars = {'x', 0x100, 'y', ' ', '_', '_', 'w', 0x1234, 'k', '_', '_',
                                   ' ', 0x10000, ' ', -5, 0};
    // One less than the vector's size, since the closing 0 is not part of the text. The loop below
    // stops at the same place, so 15 characters are stored.
    vesk_string *s = begin_wide_shared_string(ptrdiff_t(chars.size() - 1), 2);
    for (size_t i = 0; i + 1 < chars.size(); i++) set_index_charspan(string_charspan(s), ptrdiff_t(i), chars[i]);
    s = low_end_shared_string(s);
    scan_result r = scan_string(s);
    free_lexer_state(&r.state);
    free_string(s);
    // The middle name begins and ends with two underscores like __weak__, but 0x1234 makes it an
    // ordinary identifier. The last character, -5, is illegal and gives the blank token.
    EXPECT_EQ(r.tokens, n(IDENTIFIER) + "=\"x<100>y\" " + n(IDENTIFIER) + "=\"__w<1234>k__\" " +
                            n(IDENTIFIER) + "=\"<10000>\" ' '");
    // Only the two ends of the message are compared, leaving out the printed character between the
    // quotes. As an unsigned 32-bit number -5 is 0xfffffffb.
    EXPECT_EQ(r.diagnostics.substr(0, 19), "Illegal character '");
    EXPECT_TRUE(r.diagnostics.ends_with("' (0xfffffffb)\n")) << r.diagnostics;
}

// Checks both sides of the boundary: at 7.6 the names are plain identifiers, at 7.7 __func__ is a
// keyword. The second scan uses 16-bit text, so the rule is not tied to one width.
TEST_F(Lexer, DoubleUnderscoreNamesBeforeCompatibility77AreIdentifiers) {
    compat_major = 7;
    compat_minor = 6;
    EXPECT_EQ(scan("__func__ __weak__", 0).tokens,
              n(IDENTIFIER) + "=\"__func__\" " + n(IDENTIFIER) + "=\"__weak__\"");
    compat_minor = 7;
    EXPECT_EQ(scan("__func__", 1).tokens, n(KW_FUNC_NAME));
}

TEST_F(Lexer, WarningsAndPassOneErrorsAreNotRepeatedInPassTwo) {
    compiler.compiler_pass = 2;
    for (int shift = 0; shift <= 2; shift++) {
        scan_result r = scan("#pragma foo\nauto \"\\u1\" \"\\x123456789\"", shift);
        EXPECT_EQ(r.diagnostics, "");
        EXPECT_EQ(r.tokens, n(IDENTIFIER) + "=\"auto\" " + n(STRING_LITERAL) + "=\"\\u1\" " +
                                n(STRING_LITERAL) + "=\"<ffffffff>\"");
    }
}

TEST_F(Lexer, PragmasSetAndClearTheirBits) {
    struct {
        const char *text;
        uint32_t start, pragmas;
    } rows[] = {
        {"#pragma strict_types\n", 0, PRAGMA_STRICT_TYPES},
        {"#pragma all_nomask\n", 0, PRAGMA_ALL_FINAL},
        {"#pragma all_final\n", 0, PRAGMA_ALL_FINAL},
        {"#pragma all_inline\n#pragma save_parent\n", 0, PRAGMA_ALL_INLINE | PRAGMA_SAVE_PARENT},
        {"#  pragma   dont_save_parent", 0, PRAGMA_DONT_SAVE_PARENT},
        {"#pragma no_deprecation_warnings\n", 0, PRAGMA_NO_DEPRECATION_WARNINGS},
        {"#pragma deprecation_warnings\n", PRAGMA_NO_DEPRECATION_WARNINGS | PRAGMA_STRICT_TYPES,
         PRAGMA_STRICT_TYPES},
        {"#pragma strict_typesx\n", 0, 0},
    };
    for (int shift = 0; shift <= 2; shift++) {
        for (const auto &row : rows) {
            SCOPED_TRACE(row.text);
            vesk_string *s = text_at_width(row.text, shift);
            scan_result r = scan_string(s, row.start);
            EXPECT_EQ(r.state.pragmas, row.pragmas);
            free_lexer_state(&r.state);
            free_string(s);
        }
    }
}

TEST_F(Lexer, LineMarkersSetLineAndFile) {
    // The number in a marker is that of the line after it, so the marker's own line end is not
    // counted: #10 followed by one empty line gives 11. Without a name the file stays "-". From
    // 2147483646 the first further line end reaches INT32_MAX and the next leaves it there.
    struct {
        const char *text;
        int32_t line;
        const char *file;
        // The names passed on in pass one: one for each marker, even when it names no file, and
        // none for plain line ends.
        std::vector<std::string> recorded;
    } rows[] = {
        {"# 10 \"lib/a.vesk\"\nx", 10, "lib/a.vesk", {"lib/a.vesk"}},
        {"#10\n\nx", 11, "-", {"-"}},
        {"#line 5 \"b\"\n", 5, "b", {"b"}},
        {"#line\t7\n", 7, "-", {"-"}},
        {"a\nb", 2, "-", {}},
        {"\"a\\\nb\"", 2, "-", {}},
        // The number saturates at the 32-bit limit, and so does the count.
        {"#99999999999\n\n\n", INT32_MAX, "-", {"-"}},
        {"#2147483646\n\n\n", INT32_MAX, "-", {"-"}},
    };
    for (int shift = 0; shift <= 2; shift++) {
        for (const auto &row : rows) {
            SCOPED_TRACE(row.text);
            recorded_files.clear();
            vesk_string *s = text_at_width(row.text, shift);
            scan_result r = scan_string(s);
            EXPECT_EQ(r.state.current_line, row.line);
            EXPECT_EQ(describe_string(r.state.current_file), row.file);
            EXPECT_EQ(recorded_files, row.recorded);
            free_lexer_state(&r.state);
            free_string(s);
        }
    }
    // The same kind of marker in pass two must not report a file again.
    compiler.compiler_pass = 2;
    recorded_files.clear();
    scan("#3 \"c\"\n", 0);
    EXPECT_TRUE(recorded_files.empty());
}

TEST_F(Lexer, VersionDirectiveChangesCompatibility) {
    for (int shift = 0; shift <= 2; shift++) {
        compatibility_changes.clear();
        // Three changes come from four directives. #vesk 7 has no dot and changes nothing; 7.8.1
        // draws a complaint about the build number but still sets 7.8; 0012.3x is read as decimal
        // 12 and 3, with the x ignored.
        scan("#vesk 7.8\n#vesk 7\n#vesk 7.8.1\n# vesk  0012.3x\n", shift);
        std::vector<std::pair<INT_TYPE, INT_TYPE>> expected = {{7, 8}, {7, 8}, {12, 3}};
        EXPECT_EQ(compatibility_changes, expected);
    }
}

TEST_F(Lexer, LongDirectiveWordsAreNotQuoted) {
    // Exactly one character too long to be quoted. substr(1) drops one, and a word of 255
    // characters is named in the message.
    std::string word(256, 'w');
    EXPECT_EQ(scan("#" + word + "\n", 0).diagnostics, "Unknown preprocessor directive.\n");
    EXPECT_EQ(scan("#" + word.substr(1) + "\n", 2).diagnostics,
              "Unknown preprocessor directive " + word.substr(1) + ".\n");
}

TEST_F(Lexer, IntegersBeyond32BitsGoThroughTheBigIntegerReader) {
    // Without the Gmp module the conversion error is reported, not raised,
    // and the digits are consumed.
    scan_result r = scan("0x100000000 ;", 0);
    // 0x100000000 is 2 to the power 32. The semicolon right after the 0 shows that all its digits
    // were consumed.
    EXPECT_EQ(r.tokens, n(NUMBER_LITERAL) + "=0 ';'");
    EXPECT_NE(r.diagnostics.find("Gmp.mpz conversion failed (Gmp.bignum not loaded)."), std::string::npos);
    // Five characters of 8 bits make 40 bits, so a long character constant takes the same path as
    // a long number.
    r = scan("'abcde'", 1);
    EXPECT_EQ(r.tokens, n(NUMBER_LITERAL) + "=0");
    EXPECT_NE(r.diagnostics.find("Gmp.mpz conversion failed (Gmp.bignum not loaded)."), std::string::npos);
}

TEST_F(Lexer, EndOfInputRepeats) {
    // The explicit length keeps the zero byte and the y behind it, which a C string would lose.
    vesk_string *s = text_at_width(std::string("x\0y", 3), 1);
    // Driven by hand, because scan_string stops at the first end of input and could not ask again.
    lexer_state state = {};
    reset_lexer_state(&state, s, 0, &fake_services);
    token_value value;
    testing::internal::CaptureStderr();
    EXPECT_EQ(state.current_lexer(&state, &value), IDENTIFIER);
    EXPECT_EQ(state.current_lexer(&state, &value), END_OF_INPUT);
    // Asking again must neither go on to the y nor repeat the complaint: the message is captured
    // once and the error count is 1.
    EXPECT_EQ(state.current_lexer(&state, &value), END_OF_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Illegal character (NUL)\n");
    EXPECT_EQ(compiler.num_parse_error, 1);
    free_lexer_state(&state);
    free_string(s);
}
