// glob: patterns against one subject or a list, in every combination of
// widths.
#include <gtest/gtest.h>

#include "library/glob_builtins.h"
#include "support/operator_test_support.h"

namespace {

class GlobTest : public OperatorTest {};

// The text in the notation; with wide set every character but the
// wildcards is moved above 255, so that the text keeps its shape in 16-bit
// characters.
std::string quoted(const std::string &text, bool wide) {
    std::string r = "\"";
    for (char c : text) {
        // A moved * or ? would be an ordinary character, and the pattern would lose its meaning.
        if (wide && c != '*' && c != '?') {
            // An escape takes six characters and the terminator, so eight bytes hold it. This
            // counts on ASCII text, where the sum is at most 0x17f and prints as four digits.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", unsigned(0x100 + c));
            r += buf;
        } else {
            r += c;
        }
    }
    return r + "\"";
}

struct glob_case {
    std::string pattern;
    std::string subject;
    int matches;
};

TEST_F(GlobTest, PatternsMatchWholeSubjectsInEveryWidth) {
    // A pattern has to cover the whole subject, so a*b fails on axxbx. In *ab against aab the star
    // must take one more character after a first failed try. The last row has many stars and no b
    // to find: a matcher trying every split would need exponential time.
    const glob_case cases[] = {
        {"*", "", 1},        {"?", "", 0},         {"**", "", 1},          {"***", "abc", 1},
        {"a**", "a", 1},     {"a***", "abc", 1},   {"a*b", "ab", 1},       {"a*b", "axxb", 1},
        {"a*b", "axxbx", 0}, {"*?", "", 0},        {"*?", "x", 1},         {"a?", "a", 0},
        {"a?c", "abc", 1},   {"", "", 1},          {"", "a", 0},           {"*a*b*", "xaybz", 1},
        {"*ab", "aab", 1},   {"a*a*b", "aaab", 1}, {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(80, 'a'), 0},
    };
    for (const glob_case &c : cases) {
        // Pattern and subject are widened together, which must leave the answer unchanged.
        for (bool wide : {false, true}) {
            SCOPED_TRACE(c.pattern + " " + c.subject + (wide ? " wide" : ""));
            EXPECT_EQ(run({quoted(c.pattern, wide), quoted(c.subject, wide)}, f_glob), std::to_string(c.matches));
        }
    }
}

// Characters compare by value whatever the width of each string, and ? takes one character even
// when it is above 255.
TEST_F(GlobTest, AWideSubjectMatchesAnEightBitPatternOfTheSameValues) {
    EXPECT_EQ(run({"\"a*\"", "\"a\\u0100\""}, f_glob), "1");
    EXPECT_EQ(run({"\"?b\"", "\"\\u0100b\""}, f_glob), "1");
    EXPECT_EQ(run({"\"\\u0100*\"", "\"\\u0100\""}, f_glob), "1");
    EXPECT_EQ(run({"\"\\u0100\"", "\"a\""}, f_glob), "0");
}

// One subject gives 1 or 0, while a list gives the matching subjects in their order, or an empty
// array if none match. One matching pattern is enough, so an empty pattern list matches nothing. A
// third argument leaves the result as it is.
TEST_F(GlobTest, ListsOfPatternsAndSubjects) {
    EXPECT_EQ(run({"({ \"a*\", \"*c\" })", "\"xc\""}, f_glob), "1");
    EXPECT_EQ(run({"({ })", "\"x\""}, f_glob), "0");
    EXPECT_EQ(run({"({ \"a*\", \"*c\" })", "({ \"ab\", \"b\", \"bc\", \"a\" })"}, f_glob),
              "({ \"ab\", \"bc\", \"a\" })");
    EXPECT_EQ(run({"\"z*\"", "({ \"ab\", \"b\" })"}, f_glob), "({ })");
    EXPECT_EQ(run({"\"a\"", "\"a\"", "1"}, f_glob), "1");
}

// A wrong element inside a list is reported against the whole argument, even when an earlier
// element is a string that matches.
TEST_F(GlobTest, BadArgumentsRaise) {
    EXPECT_EQ(run({"\"a\""}, f_glob), "Too few arguments to glob(). Expected at least 2 (got 1).\n");
    EXPECT_EQ(run({"1", "\"a\""}, f_glob), "Bad argument 1 to glob(). Expected string|array(string).\n");
    EXPECT_EQ(run({"({ 1 })", "\"a\""}, f_glob), "Bad argument 1 to glob(). Expected string|array(string).\n");
    EXPECT_EQ(run({"\"a\"", "1"}, f_glob), "Bad argument 2 to glob(). Expected string|array(string).\n");
    EXPECT_EQ(run({"\"a\"", "({ \"a\", 2 })"}, f_glob), "Bad argument 2 to glob(). Expected string|array(string).\n");
}

} // namespace
