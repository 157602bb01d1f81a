// search, has_prefix and has_suffix over strings, arrays, mappings and
// objects.
#include <gtest/gtest.h>

#include "library/search_builtins.h"
#include "support/operator_test_support.h"

namespace {

struct call_case {
    std::vector<std::string> arguments;
    const char *expected;
};

class SearchTest : public OperatorTest {
protected:
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            EXPECT_EQ(run(c.arguments, f), c.expected);
        }
    }
};

TEST_F(SearchTest, StringsArraysAndMappings) {
    expect_calls(f_search, {
                               {{"\"xyzxyz\"", "\"z\"", "3"}, "5"},
                               {{"\"xyzxyz\"", "\"yz\"", "2"}, "4"},
                               {{"\"abc\"", "\"\""}, "0"},
                               {{"\"abc\"", "\"\"", "2"}, "2"},
                               {{"\"abc\"", "98"}, "1"},
                               {{"\"abc\"", "300"}, "-1"},
                               {{"\"a\\u0100\"", "256"}, "1"},
                               {{"\"a\\u0100\"", "\"\\u0100\""}, "1"},
                               {{"\"abc\"", "\"x\"", "3"}, "-1"},
                               {{"({ 1, 2, 1 })", "1", "1"}, "2"},
                               {{"({ 1, 2 })", "3"}, "-1"},
                               {{"([ \"a\": 1, \"b\": 2 ])", "2"}, "\"b\""},
                               {{"([ \"a\": 1 ])", "2"}, "u"},
                           });
}

TEST_F(SearchTest, BadSearchesRaise) {
    expect_calls(f_search,
                 {
                     {{"\"abc\""}, "Too few arguments to search(). Expected at least 2 (got 1).\n"},
                     {{"\"abc\"", "\"x\"", "4"}, "Start must not be greater than the length of the string.\n"},
                     {{"({ 1, 2 })", "2", "-1"}, "Start must be greater or equal to zero.\n"},
                     {{"({ 1, 2 })", "2", "\"a\""}, "Bad argument 3 to search(). Expected int.\n"},
                     {{"\"abc\"", "1.5"}, "Bad argument 2 to search(). Expected string | int.\n"},
                     {{"1", "1"}, "Bad argument 1 to search(). Expected string|array|mapping|object.\n"},
                     {{"P", "1"}, "Bad argument 1 to search(). Expected string|array|mapping|object.\n"},
                 });
}

TEST_F(SearchTest, AffixTests) {
    expect_calls(f_has_prefix, {
                                   {{"\"abc\"", "\"\""}, "1"},
                                   {{"\"abc\"", "\"ab\""}, "1"},
                                   {{"\"ab\"", "\"abc\""}, "0"},
                                   {{"\"abc\"", "\"\\u0100\""}, "0"},
                                   {{"\"\\u0100ab\"", "\"\\u0100a\""}, "1"},
                                   {{"\"\\u0100ab\"", "\"\\u0100b\""}, "0"},
                                   {{"\"\\u0100ab\"", "\"\\u0100\""}, "1"},
                               });
    expect_calls(f_has_suffix, {
                                   {{"\"abc\"", "\"bc\""}, "1"},
                                   {{"\"abc\"", "\"ab\""}, "0"},
                                   {{"\"bc\"", "\"abc\""}, "0"},
                                   {{"\"a\\u0100b\"", "\"b\""}, "1"},
                                   {{"\"abc\"", "\"\""}, "1"},
                               });
}

TEST_F(SearchTest, BadAffixCallsRaise) {
    EXPECT_EQ(run({"1", "\"a\""}, f_has_prefix), "Bad argument 1 to has_prefix(). Expected string|object.\n");
    EXPECT_EQ(run({"\"a\"", "1"}, f_has_prefix), "Bad argument 2 to has_prefix(). Expected string.\n");
    EXPECT_EQ(run({"P", "\"a\""}, f_has_prefix), "Object in argument 1 lacks lfun::_sizeof().\n");
    EXPECT_EQ(run({"P", "\"a\""}, f_has_suffix), "Bad argument 1 to has_suffix(). Expected string.\n");
    EXPECT_EQ(run({"\"a\""}, f_has_suffix), "Too few arguments to has_suffix(). Expected at least 2 (got 1).\n");
}

} // namespace
