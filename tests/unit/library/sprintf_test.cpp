// The formatter for scripts: directives and arguments, conversions, field
// layout and the column modes, floats, iterations, objects' _sprintf and
// the errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "library/builtin_table.h"
#include "library/sprintf.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "types/type_printing.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "runtime/array_stack.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/string_builder.h"

namespace {

// A value given to sprintf: an integer, a float, a string of bytes, an
// array, a mapping of string keys to integers, or an object.
struct arg {
    // k tells which of the fields below is in use; the others keep their defaults.
    enum kind { i, f, s, a, m, o } k;
    INT_TYPE integer = 0;
    FLOAT_TYPE number = 0;
    std::string text;
    // Items are args themselves, so arrays can nest to any depth.
    std::vector<arg> items;
    std::vector<std::pair<std::string, INT_TYPE>> pairs;
    // Borrowed: the fixture owns the object, and push_arg adds a reference for the stack.
    object *obj = nullptr;
    // These constructors are implicit on purpose of the tables: {1, "a", 2.5} becomes three args
    // without naming the type.
    arg(INT_TYPE v) : k(i), integer(v) {}
    arg(double v) : k(f), number(FLOAT_TYPE(v)) {}
    arg(const char *v) : k(s), text(v) {}
    arg(std::string v) : k(s), text(std::move(v)) {}
    // Braces mean an array. As there is no default constructor, arg{} also lands here and gives an
    // empty array.
    arg(std::initializer_list<arg> v) : k(a), items(v) {}
    // Starts from integer 0 because arg has no default constructor, then switches the kind.
    static arg map(std::vector<std::pair<std::string, INT_TYPE>> p) {
        arg r(0);
        r.k = m;
        r.pairs = std::move(p);
        return r;
    }
    static arg of(object *ob) {
        arg r(0);
        r.k = o;
        r.obj = ob;
        return r;
    }
    arg(const arg &) = default;
};

// Leaves exactly one stack slot for each arg, whatever its kind, so callers can count arguments by
// counting args.
void push_arg(const arg &v) {
    switch (v.k) {
        case arg::i: push_int(v.integer); break;
        case arg::f: push_float(v.number); break;
        // The length is passed on, so text with zero bytes arrives whole.
        case arg::s: push_string(make_shared_binary_string(v.text.data(), ptrdiff_t(v.text.size()))); break;
        case arg::a: {
            // Items are pushed first, nested arrays included; aggregate_array then gathers that
            // many slots into one array.
            for (const arg &item : v.items) push_arg(item);
            push_array(aggregate_array(int(v.items.size())));
            break;
        }
        case arg::m: {
            mapping *mp = allocate_mapping(int(v.pairs.size()));
            for (auto &[key, n] : v.pairs) {
                vesk_string *k = make_shared_string(key.c_str());
                svalue value = int_value(n);
                mapping_string_insert(mp, k, &value);
                // The mapping holds its own reference to the key, so the local one is released.
                free_string(k);
            }
            *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = mp}};
            break;
        }
        case arg::o: {
            // The stack slot needs a reference of its own, which popping it gives back; without
            // this the fixture's object would be freed too early.
            v.obj->refs++;
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = v.obj}};
            break;
        }
    }
}

// The characters of sprintf(format, args...).
std::u32string chars_of(const vesk_string *s) {
    // Reads character by character through index_shared_string, so strings of any character width
    // work.
    std::u32string r;
    for (ptrdiff_t i = 0; i < s->len; i++) r += char32_t(index_shared_string(s, i));
    return r;
}

// The format is pushed first and counts as an argument, hence the + 1. compat selects f_sprintf_76
// instead of f_sprintf.
std::u32string format_chars(const std::string &format, const std::vector<arg> &args, bool compat = false) {
    push_arg(arg(format));
    for (const arg &a : args) push_arg(a);
    (compat ? f_sprintf_76 : f_sprintf)(int(args.size()) + 1);
    EXPECT_EQ(Vesk_sp()[-1].type, T_STRING);
    // Copied before the pop, which may free the string.
    std::u32string r = chars_of(Vesk_sp()[-1].u.string);
    pop_stack();
    return r;
}

// For results that should hold byte-sized characters only: 256 or above fails the test instead of
// being cut silently.
std::string bytes(const std::u32string &chars) {
    std::string r;
    for (char32_t c : chars) {
        EXPECT_LT(uint32_t(c), 256u);
        r += char(c);
    }
    return r;
}

std::string format(const std::string &fmt, const std::vector<arg> &args = {}) {
    return bytes(format_chars(fmt, args));
}

// The pop is reached only if no error was raised, and keeps the stack balanced in that case.
std::string format_error(const std::string &fmt, const std::vector<arg> &args = {}) {
    return error_of([&] {
        push_arg(arg(fmt));
        for (const arg &a : args) push_arg(a);
        f_sprintf(int(args.size()) + 1);
        pop_stack();
    });
}

class SprintfTest : public ClassTest {};

// The result is a std::string so that it can contain zero bytes; the format ends at its first
// zero.
struct format_case {
    const char *format;
    std::vector<arg> args;
    std::string result;
};

void expect_table(const std::vector<format_case> &cases) {
    for (const format_case &c : cases) EXPECT_EQ(format(c.format, c.args), c.result) << c.format;
}

TEST_F(SprintfTest, DirectivesAndArguments) {
    // A position picked with [n] does not move the plain order: after %[1]s and %[0]s, the plain
    // %s still takes the first value. [*] reads its index from the arguments and counts that index
    // too, so 1 picks "p". For "%~5d" the pad text comes first: "7" needs four more characters,
    // giving "abab7".
    expect_table({
        {"%5%", {}, "%"},
        {"a%nb", {}, "ab"},
        {"%[1]s %[0]s %s", {"a", "b"}, "b a a"},
        {"%s %<s", {"x"}, "x x"},
        {"%[*]s", {1, "p", "q"}, "p"},
        {"%*d", {arg::map({{"width", 4}, {"flag_left", 1}}), 7}, "7   "},
        {"%*d|", {3, 7}, "  7|"},
        {"%~5d", {"ab", 7}, "abab7"},
        {"%t %t %t %t", {1, 1.0, "s", {1}}, "int float string array"},
        {"%s", {"abcdef"}, "abcdef"},
        {"%.2s", {"abcdef"}, "ab"},
        {"plain text", {}, "plain text"},
    });
}

TEST_F(SprintfTest, IntegerConversions) {
    // Without a precision, %x of a negative number prints a sign; with one, it keeps the low
    // digits, so 0x123 with .2 gives 23. A width on %c writes that many bytes, highest first, or
    // lowest first with the minus flag. Wider than the value, it repeats the sign: -2 in six bytes
    // is five ff and one fe.
    expect_table({
        {"%d", {-42}, "-42"},
        {"%x", {-1}, "-1"},
        {"%.8x", {-1}, "ffffffff"},
        {"%.2x", {0x123}, "23"},
        {"%X", {0xabc}, "ABC"},
        {"%o", {8}, "10"},
        {"%b", {5}, "101"},
        {"%b", {0}, "0"},
        {"%u", {-1}, "4294967295"},
        {"%x", {INT32_MIN}, "-80000000"},
        {"%c", {65}, "A"},
        {"%c", {-1}, "\xff"},
        {"%4c", {0x41424344}, "ABCD"},
        {"%-4c", {0x41424344}, "DCBA"},
        {"%6c", {-2}, "\xff\xff\xff\xff\xff\xfe"},
    });
    // Codes above 255 do not fit bytes(), so the characters are compared directly.
    EXPECT_EQ(format_chars("%c", {256}), std::u32string(1, char32_t(256)));
    EXPECT_EQ(format_chars("%c", {0x10000}), std::u32string(1, char32_t(0x10000)));
}

TEST_F(SprintfTest, BinaryConversions) {
    // 300 is above 255, the largest length that the single byte of %1H can hold.
    std::string long_text(300, 'x');
    // %H puts a length before the text: one byte by default, more with a width, highest byte first
    // unless the minus flag is given. %F writes four bytes by default or eight with a width.
    // Expected strings with zero bytes need an explicit length.
    expect_table({
        {"%2H", {"abc"}, std::string("\0\3abc", 5)},
        {"%H", {"abc"}, "\3abc"},
        {"%-3H", {"ab"}, std::string("\2\0\0ab", 5)},
        {"%F", {1.0}, std::string("\x3f\x80\0\0", 4)},
        {"%-F", {1.0}, std::string("\0\0\x80\x3f", 4)},
        {"%8F", {1.0}, std::string("\x3f\xf0\0\0\0\0\0\0", 8)},
    });
    EXPECT_EQ(format_error("%1H", {long_text}), "sprintf: Length of string to %1H too large.\n");
    EXPECT_EQ(format_error("%0H", {"a"}), "sprintf: Length of string to %H is 0.\n");
    EXPECT_EQ(format_error("%3F", {1.0}), "sprintf: Invalid IEEE width 3.\n");
}

TEST_F(SprintfTest, QuotingAndDescriptions) {
    // A digit after \1 would be read as part of the octal escape, so that case uses the four-digit
    // form. The precision of %q counts the quotes: .4 leaves room for "ab", but after a the two
    // characters of \n would make five, so they are left out whole.
    expect_table({
        {"%q", {"a\"b\\c\n"}, "\"a\\\"b\\\\c\\n\""},
        {"%q", {std::string("\1" "7", 2)}, "\"\\u00017\""},
        {"%q", {std::string("\1x", 2)}, "\"\\1x\""},
        {"%q", {"\x1b\x7f\xa0"}, "\"\\e\\177\xa0\""},
        {"%.4q", {"abcdef"}, "\"ab\""},
        {"%.4q", {"a\nb"}, "\"a\""},
        {"%.-1q", {"ab"}, "\"\""},
        {"%O", {"ab"}, "\"ab\""},
        {"%O", {{1, 2}}, "({ /* 2 elements */\n    1,\n    2\n})"},
        {"%O", {12}, "12"},
    });
    // The older variant ends the literal after the escape and opens a new one, which also keeps
    // the 7 apart.
    EXPECT_EQ(bytes(format_chars("%O", {std::string("\1" "7", 2)}, true)), "\"\\1\"\"7\"");
}

TEST_F(SprintfTest, FieldLayout) {
    // Zero padding goes between sign and digits: -42 in five gives -0042. A plain width never cuts
    // text; with ! it does, keeping the end, or the start with the minus flag. A pad pattern
    // follows the column: after "abc" it goes on at its fourth character, giving "-*-*-".
    expect_table({
        {"%5d", {42}, "   42"},
        {"%-5d|", {42}, "42   |"},
        {"%|6d", {42}, "  42  "},
        {"%05d", {-42}, "-0042"},
        {"%05d", {42}, "00042"},
        {"%+05d", {42}, "+0042"},
        {"%+d", {5}, "+5"},
        {"% d", {-5}, "-5"},
        {"% d", {5}, " 5"},
        {"%+5d", {5}, "   +5"},
        {"%'*-'8s", {"abc"}, "*-*-*abc"},
        {"%-'*-'8s", {"abc"}, "abc-*-*-"},
        {"%3s", {"abcdef"}, "abcdef"},
        {"%!3s", {"abcdef"}, "def"},
        {"%-!3s", {"abcdef"}, "abc"},
        {"%_s|", {"abc"}, "abc|"},
        {"%:3s", {"abcdef"}, "abc"},
    });
}

TEST_F(SprintfTest, FloatConversions) {
    // Three decimals are the default. A negative precision rounds left of the point: -2 turns
    // 1234.5 into 1200. Twice FLT_MAX is beyond single precision and is expected to print as inf.
    expect_table({
        {"%.2f", {3.14159}, "3.14"},
        {"%f", {1.5}, "1.500"},
        {"%.0f", {2.5}, "3"},
        {"%.-2f", {1234.5}, "1200"},
        {"%e", {1e7}, "1.000e+07"},
        {"%g", {1e7}, "1e+07"},
        {"%G", {0.0001}, "0.0001"},
        {"%E", {-2.5}, "-2.500E+00"},
        {"%8.1f|", {2.25}, "     2.2|"},
        {"%e", {double(NAN)}, "nan"},
        {"%f", {double(FLT_MAX) * 2}, "inf"},
        {"%f", {-double(FLT_MAX) * 2}, "-inf"},
    });
}

TEST_F(SprintfTest, LineBreaksAndColumns) {
    // With = lines break between words, with / exactly at the width. Later lines are indented to
    // the column where the field began, and the text after the field follows its last line, as in
    // the "X: " row. # fills columns downwards, $ fills rows across. Width 0 puts one character on
    // each line. Text after a zero byte is not shown in the table, so c and d are missing from the
    // last row.
    expect_table({
        {"%-=10s", {"aaa bbb ccc ddd"}, "aaa bbb   \nccc ddd   "},
        {"%-/4s", {"abcdefghij"}, "abcd\nefgh\nij  "},
        {"X: %-=8s!", {"one two three"}, "X: one two \n   three   !"},
        {"%-#6s", {"a\nb\nc\nd\ne"}, "a d \nb e \nc "},
        {"%-$6s", {"a\nb\nc\nd\ne"}, "a b \nc d \ne "},
        {"%-=4s\n%>s", {"ab cd", "z"}, "ab  \ncd  \nz"},
        {"%-=5s\n%>s", {"ab cd", "z"}, "ab cd\nz"},
        {"%=*s", {0, "abc"}, "a\nb\nc"},
        {"%-$6s|", {std::string("a\nb\0c\nd", 7)}, "a   \nb   |"},
    });
}

TEST_F(SprintfTest, Iterations) {
    // Each item runs the inner format once. An array item supplies its elements as arguments, any
    // other item is itself the one argument, so 1, {2} and 3 print alike. An empty array prints
    // nothing. Each @ goes one array level deeper, and the field width applies to each element: "1
    // 2  ".
    expect_table({
        {"%{%d,%}", {{1, {2}, 3}}, "1,2,3,"},
        {"%{%s=%d %}", {{{"a", 1}}}, "a=1 "},
        {"%{%d%}|", {arg{}}, "|"},
        {"%{<%{%d%}>%}", {{{{1, 2}}}}, "<12>"},
        {"%@d", {{1, 2}}, "12"},
        {"%@@d", {{{1}, {2, 3}}}, "123"},
        {"%@-3d|", {{1, 2}}, "1  2  |"},
    });
}

TEST_F(SprintfTest, Errors) {
    // Messages count the format as argument 1, so a wrong first value is reported as argument 2.
    const struct {
        const char *format;
        std::vector<arg> args;
        const char *message;
    } cases[] = {
        {"%<d", {}, "sprintf: No last argument.\n"},
        {"%d %d", {1}, "sprintf: Too few arguments to sprintf.\n"},
        {"%d", {"x"}, "sprintf: Wrong type for argument 2: expected integer, got string.\n"},
        {"%s %s", {"a", 1}, "sprintf: Wrong type for argument 3: expected string, got int.\n"},
        {"%f", {1}, "sprintf: Wrong type for argument 2: expected float, got int.\n"},
        {"%*d", {"w", 1}, "sprintf: Wrong type for argument 2: expected int|mapping(string:int), got string.\n"},
        {"%{%}", {1}, "sprintf: Wrong type for argument 2: expected array, got int.\n"},
        {"%*d", {-1, 1}, "sprintf: Illegal width -1.\n"},
        {"%[2]d", {1}, "sprintf: Not enough arguments to [2].\n"},
        {"%[0x", {1}, "sprintf: Expected ] in format string, not x.\n"},
        {"%=/5s", {"a"}, "sprintf: Combining modifiers '=' and '/' is not allowed.\n"},
        {"%'ab", {}, "sprintf: Unfinished pad string in format string.\n"},
        {"%{%d", {{1}}, "sprintf: Missing %} in format string.\n"},
        {"%y", {}, "sprintf: Error in format string, y is not a format.\n"},
        {"%", {}, "sprintf: Error in format string, U00000000 is not a format.\n"},
        {"%=s", {"a"}, "sprintf: Must have field width for linebreak.\n"},
        {"%#s", {"a"}, "sprintf: Must have field width for column mode.\n"},
        {"%2147483647d", {1}, "sprintf: Field width 2147483646 too large.\n"},
        {"%2147483647c", {1}, "sprintf: Field width 2147483647 too large.\n"},
        {"%.2147483647f", {1.0}, "sprintf: Precision 2147483647 too large.\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(format_error(c.format, c.args), c.message) << c.format;
    // Raised outside the table because format_error can only pass a string as the format.
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  f_sprintf(1);
              }),
              "Bad argument 1 to sprintf(). Expected string|object.\n");
}

TEST_F(SprintfTest, WideFormatsAndPads) {
    // Three 16-bit characters: the wide one, the percent sign and the s. The result has to stay
    // wide although "x" is narrow.
    push_string(make_shared_binary_string1(reinterpret_cast<const p_wchar1 *>(u"\u0100%s"), 3));
    push_text("x");
    f_sprintf(2);
    EXPECT_EQ(chars_of(Vesk_sp()[-1].u.string), U"\u0100x");
    pop_stack();
    push_text("%~4s");
    // The pad is pushed before the value. Width 4 less the one character of "a" leaves three pads,
    // which widen the narrow text.
    push_string(make_shared_binary_string1(reinterpret_cast<const p_wchar1 *>(u"\u0101"), 1));
    push_text("a");
    f_sprintf(3);
    EXPECT_EQ(chars_of(Vesk_sp()[-1].u.string), U"\u0101\u0101\u0101a");
    pop_stack();
}

TEST_F(SprintfTest, RegistrationGivesTheFunctionsAndTheirTypes) {
    // The constants have to be registered before the lookups below, and exit_builtin_constants at
    // the end undoes this.
    init_builtin_constants();
    init_sprintf_constants();
    init_builtin_efuns();
    mapping *constants = get_builtin_constants();
    auto type_text = [](vesk_type *t) {
        vesk_string *s = describe_type_string(t);
        std::string r = text_of(s);
        // The text is copied first, then the description is released.
        free_string(s);
        return r;
    };
    svalue *result = simple_mapping_string_lookup(constants, "sprintf_result");
    // Stops the test here, as the next lines would read through a null pointer.
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->type, T_TYPE);
    EXPECT_EQ(type_text(result->u.type), "__attribute__(\"sprintf_result\", string)");
    svalue *f = simple_mapping_string_lookup(constants, "sprintf");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->type, T_FUNCTION);
    EXPECT_EQ(f->u.efun->flags, 16);
    EXPECT_NE(type_text(f->u.efun->type).find("sprintf_args"), std::string::npos);
    // A plain copy without a new reference; the constants table keeps the function alive during
    // the call.
    svalue callee = *f;
    push_text("%s!");
    push_text("hi");
    // Takes the two pushed arguments and leaves the result in their place.
    apply_svalue(&callee, 2);
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "hi!");
    pop_stack();
    svalue *old = simple_mapping_string_lookup(constants, "sprintf_76");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(type_text(old->u.efun->type), "function(object | string, mixed ... : string)");
    exit_builtin_constants();
}

// What the test class's _sprintf answers and the options it was given.
svalue sprintf_answer;
// Written on each call of _sprintf and read by the test afterwards, so it shows the latest call
// only.
int sprintf_conversion;
std::string sprintf_options;

// The conversion letter and the options mapping are the last two arguments. Both are read before
// the pop, which may free the mapping.
void test_sprintf(int args) {
    sprintf_conversion = Vesk_sp()[-2].u.integer;
    mapping *options = Vesk_sp()[-1].u.mapping;
    sprintf_options.clear();
    // A fixed order of keys makes the text independent of the order inside the mapping; options
    // that were not given are left out.
    for (const char *key : {"precision", "width", "flag_left"})
        if (svalue *v = simple_mapping_string_lookup(options, key))
            sprintf_options += std::string(key) + "=" + std::to_string(v->u.integer) + ";";
    pop_n_elems(args);
    // Pushes a copy, so the same answer can serve several calls.
    push_svalue(&sprintf_answer);
}

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

class SprintfObjectTest : public SprintfTest {
protected:
    program *p = nullptr;
    object *o = nullptr;
    // The method is added while the program is open; only then can the finished program be cloned.
    // The answer starts as 0, which means that the object declines.
    void SetUp() override {
        debug_start_new_program(__LINE__, "sprintf_test.cpp");
        quick_add_function("_sprintf", 8, test_sprintf, ANY_FUNCTION_TYPE, 4, 0, 0);
        p = debug_end_program();
        o = debug_clone_object(p, 0);
        sprintf_answer = int_value(0);
    }
    void TearDown() override {
        // The global owns its answer. It is freed and set back to 0, so that the next test does
        // not meet a dead value.
        free_svalue(&sprintf_answer);
        sprintf_answer = int_value(0);
        // The object goes before the program it was cloned from.
        do_free_object(o);
        do_free_program(p);
        SprintfTest::TearDown();
    }
};

TEST_F(SprintfObjectTest, ObjectsAnswerThroughSprintf) {
    sprintf_answer = {T_STRING, 0, {.string = make_shared_string("obj")}};
    // The width is applied to the answer, padding "obj" to eight, but the precision is not: it is
    // handed to the method, which decides what to do with it.
    EXPECT_EQ(format("%-8.2s|%d", {arg::of(o), 5}), "obj     |5");
    EXPECT_EQ(sprintf_conversion, 's');
    EXPECT_EQ(sprintf_options, "precision=2;width=8;flag_left=1;");
    EXPECT_EQ(format("%x", {arg::of(o)}), "obj");
    // A directive without flags passes none of the three options, and the text of the earlier call
    // has been cleared.
    EXPECT_EQ(sprintf_options, "");
}

TEST_F(SprintfObjectTest, AZeroAnswerLeavesTheConversion) {
    // After an answer of 0 the value is treated like any other, so %s refuses an object while %t
    // can name its type.
    EXPECT_EQ(format_error("%s", {arg::of(o)}),
              "sprintf: Wrong type for argument 2: expected string, got object.\n");
    EXPECT_EQ(format("%t", {arg::of(o)}), "object");
    // Neither a string nor 0, so the answer itself is the error, whatever the directive.
    sprintf_answer = {T_FLOAT, 0, {.float_number = 1}};
    EXPECT_EQ(format_error("%d", {arg::of(o)}), "sprintf: (object) returned illegal value from _sprintf()\n");
}

TEST_F(SprintfObjectTest, BuilderCallersAppend) {
    string_builder b;
    init_string_builder(&b, 0);
    // Text already in the builder has to stay in front of what the formatter adds.
    string_builder_strcat(&b, "<");
    push_text("%d-%s");
    push_int(4);
    push_text("z");
    low_sprintf_into_builder(3, 0, &b);
    // The call leaves its arguments on the stack, unlike f_sprintf, so the caller removes them.
    pop_n_elems(3);
    vesk_string *s = finish_string_builder(&b);
    EXPECT_EQ(text_of(s), "<4-z");
    free_string(s);
}

} // namespace
