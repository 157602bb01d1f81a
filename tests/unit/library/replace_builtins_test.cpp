// replace over strings, arrays and mappings, with the multi-string engine.
#include <gtest/gtest.h>

#include "library/replace_builtins.h"
#include "support/operator_test_support.h"

namespace {

class ReplaceTest : public OperatorTest {};

struct replace_case {
    std::vector<std::string> arguments;
    const char *expected;
    // Joins the arguments, so that a failure names the case it came from.
    std::string trace() const {
        std::string t;
        for (const std::string &a : arguments) t += a + " ";
        return t;
    }
};

TEST_F(ReplaceTest, StringsAreRewrittenLeftToRightTakingTheLongestMatch) {
    // An empty from-string matches between characters but not at the ends, giving "a-b-c". In
    // "abcd" the match of "abc" uses up the b, so "bcd" cannot match and the d is copied. Where a
    // longer string fails, the next shorter one counts: "abd" falls back from "abc" to "ab", and
    // "abxab" falls from both long ones to "a". One string in place of the to-array serves for all
    // matches, and a wide replacement widens the result.
    const replace_case cases[] = {
        {{"\"abc\"", "\"\"", "\"-\""}, "\"a-b-c\""},
        {{"\"abc\"", "({ \"\", \"x\" })", "({ \"-\", \"y\" })"}, "\"a-b-c\""},
        {{"\"abc\"", "({ \"\", \"b\" })", "({ \"\", \"y\" })"}, "\"ayc\""},
        {{"\"abc\"", "({ \"\", \"b\" })", "({ \"-\", \"BB\" })"}, "\"a-BB-c\""},
        {{"\"aaa\"", "({ \"a\", \"aa\" })", "({ \"x\", \"y\" })"}, "\"yx\""},
        {{"\"abcd\"", "({ \"abc\", \"bcd\", \"ab\" })", "({ \"1\", \"2\", \"3\" })"}, "\"1d\""},
        {{"\"abd\"", "({ \"abc\", \"a\", \"ab\" })", "({ \"1\", \"2\", \"3\" })"}, "\"3d\""},
        {{"\"abxab\"", "({ \"a\", \"abc\", \"abd\" })", "({ \"1\", \"2\", \"3\" })"}, "\"1bx1b\""},
        {{"\"the cat\"", "({ \"cat\", \"the\" })", "\"X\""}, "\"X X\""},
        {{"\"abc\"", "({ })", "({ })"}, "\"abc\""},
        {{"\"abab\"", "({ \"ab\" })", "({ \"\\u0100\" })"}, "\"\\u0100\\u0100\""},
        {{"\"ab\"", "({ \"a\", \"b\" })", "({ \"\\u0100\", \"c\" })"}, "\"\\u0100c\""},
        {{"\"a\\u0100b\"", "({ \"\\u0100\", \"b\" })", "({ \"x\", \"y\" })"}, "\"axy\""},
        {{"\"abc\"", "([ \"a\": \"1\", \"bc\": \"2\" ])"}, "\"12\""},
        {{"\"hello\"", "\"l\"", "\"L\"", "9"}, "\"heLLo\""},
    };
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(run(c.arguments, f_replace), c.expected);
    }
}

TEST_F(ReplaceTest, OfEqualFromStringsTheFirstPairCounts) {
    // The third pair is ignored, so each a becomes 1 and not 3.
    EXPECT_EQ(run({"\"xaxa\"", "({ \"a\", \"b\", \"a\" })", "({ \"1\", \"2\", \"3\" })"}, f_replace),
              "\"x1x1\"");
    // The duplicate must not cut the chain to a shorter from-string.
    EXPECT_EQ(run({"\"ac\"", "({ \"ab\", \"a\", \"ab\" })", "({ \"1\", \"2\", \"3\" })"}, f_replace), "\"2c\"");
}

TEST_F(ReplaceTest, ContainersAreChangedInPlace) {
    // Whole elements are compared, not parts of them. In a mapping the values are replaced and the
    // keys stay.
    EXPECT_EQ(run({"({ 1, 2, 1 })", "1", "2"}, f_replace), "({ 2, 2, 2 })");
    EXPECT_EQ(run({"([ \"a\": 1 ])", "1", "2"}, f_replace), "([ \"a\": 2 ])");
}

TEST_F(ReplaceTest, BadCallsRaise) {
    // With two arguments, the second must be a mapping from strings to strings, so a mapping with
    // an integer value is refused like a plain string. With two arrays the sizes must agree, and
    // one element that is not a string is enough to refuse the call, wherever it stands: first in
    // the from-array in one case, last in the to-array in the other.
    const replace_case cases[] = {
        {{"\"a\""}, "Too few arguments to replace(). Expected at least 3 (got 1).\n"},
        {{"\"a\"", "\"b\""}, "Bad argument 2 to replace(). Expected mapping(string:string).\n"},
        {{"\"a\"", "([ \"a\": 1 ])"}, "Bad argument 2 to replace(). Expected mapping(string:string).\n"},
        {{"1", "1", "2"}, "Bad argument 1 to replace(). Expected array|mapping|string.\n"},
        {{"\"a\"", "1", "2"}, "Bad argument 2 to replace(). Expected string|array.\n"},
        {{"\"a\"", "\"a\"", "2"}, "Bad argument 3 to replace(). Expected string.\n"},
        {{"\"a\"", "({ \"a\" })", "2"}, "Bad argument 3 to replace(). Expected array|string.\n"},
        {{"\"a\"", "({ \"a\" })", "({ \"b\", \"c\" })"}, "Replace must have equal-sized from and to arrays.\n"},
        {{"\"a\"", "({ 1, \"a\" })", "({ \"b\", \"c\" })"}, "replace: from array not array(string).\n"},
        {{"\"a\"", "({ \"b\", \"a\" })", "({ \"b\", 1 })"}, "replace: to array not array(string).\n"},
    };
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(run(c.arguments, f_replace), c.expected);
    }
}

} // namespace
