// The UTF conversions as script functions: their registration, types and
// argument handling.
#include <gtest/gtest.h>

#include <string>

#include "library/builtin_table.h"
#include "library/utf8_efuns.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "support/class_support.h"
#include "types/type_printing.h"
#include "values/mapping.h"

namespace {

// Exercises the UTF conversions the way a script reaches them, by looking each function up by name
// in the table of builtin constants and applying it to values on the stack. That table is made
// anew for each test and the functions are registered into it before the test body runs. The tests
// cover the declared types, the byte order argument and the errors for bad input.
class Utf8EfunsTest : public ClassTest {
protected:
    void SetUp() override {
        // The table of constants has to exist before the functions are added to it.
        init_builtin_constants();
        init_builtin_efuns();
    }
    void TearDown() override {
        exit_builtin_constants();
        ClassTest::TearDown();
    }
};

std::string type_text(vesk_type *t) {
    vesk_string *s = describe_type_string(t);
    std::string r = text_of(s);
    free_string(s);
    return r;
}

// Calls the registered function with a string and, when order is not -1,
// an integer; the result's text.
std::string call(const char *name, const std::string &text, INT_TYPE second = -1) {
    // The copied svalue takes no reference of its own. It relies on the table to keep the function
    // alive during the call, so it is not freed.
    svalue callee = *simple_mapping_string_lookup(get_builtin_constants(), name);
    push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
    // A negative second argument stands for an absent one, and the function is then applied to one
    // argument instead of two.
    if (second >= 0) push_int(second);
    apply_svalue(&callee, second >= 0 ? 2 : 1);
    // The text is copied out before the pop releases the string.
    std::string r = text_of(Vesk_sp()[-1].u.string);
    pop_stack();
    return r;
}

TEST_F(Utf8EfunsTest, TheFunctionsAreRegisteredWithTheirTypes) {
    const std::pair<const char *, const char *> expected[] = {
        {"string_to_unicode", "function(string, void | int(0..2) : string(8bit))"},
        {"unicode_to_string", "function(string(8bit), void | int(0..2) : string)"},
        {"string_to_utf8", "function(string, void | int : string(8bit))"},
        {"utf8_to_string", "function(string(8bit), void | int : string)"},
    };
    for (auto [name, type] : expected) {
        SCOPED_TRACE(name);
        svalue *f = simple_mapping_string_lookup(get_builtin_constants(), name);
        // The two assertions guard the reads below, which need an entry that exists and holds a
        // native function.
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->type, T_FUNCTION);
        EXPECT_EQ(f->u.efun->flags, 16);
        EXPECT_EQ(type_text(f->u.efun->type), type);
    }
}

TEST_F(Utf8EfunsTest, TheSecondArgumentIsOptional) {
    // The character 0xe9 takes two bytes in UTF-8, 0xc3 0xa9. In the two-byte form "a" is 00 61 by
    // default and 61 00 with order 1. Strings with a zero byte are given an explicit length, since
    // they would otherwise end there.
    EXPECT_EQ(call("string_to_utf8", "\xe9"), "\xc3\xa9");
    EXPECT_EQ(call("utf8_to_string", "\xc3\xa9", 0), "\xe9");
    EXPECT_EQ(call("string_to_unicode", "a"), std::string("\0a", 2));
    EXPECT_EQ(call("string_to_unicode", "a", 1), std::string("a\0", 2));
    EXPECT_EQ(call("unicode_to_string", std::string("\0a", 2)), "a");
    EXPECT_EQ(call("unicode_to_string", std::string("a\0", 2), 1), "a");
}

TEST_F(Utf8EfunsTest, BadArgumentsRaise) {
    // The order 3 lies just above the declared range of 0 to 2.
    EXPECT_EQ(error_of([] { call("string_to_unicode", "a", 3); }),
              "Bad argument 2 to string_to_unicode(). Expected int(0..2)|void.\n");
    // Three bytes cannot be split into two-byte units.
    EXPECT_EQ(error_of([] { call("unicode_to_string", "abc"); }), "String length is odd.\n");
    EXPECT_EQ(error_of([] {
                  svalue callee = *simple_mapping_string_lookup(get_builtin_constants(), "utf8_to_string");
                  // The integer is pushed by hand because the helper always passes a string first.
                  push_int(1);
                  apply_svalue(&callee, 1);
              }),
              "Bad argument 1 to utf8_to_string(). Expected string(8bit).\n");
}

} // namespace
