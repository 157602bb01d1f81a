// combine_path and its variants: joining and normalising by each rule set.
#include <gtest/gtest.h>

#include "library/path_builtins.h"
#include "support/operator_test_support.h"

namespace {

class PathTest : public OperatorTest {};

// The parts are plain text without quotes, and so is the expected path; expect_paths() adds the
// quotes to both.
struct path_case {
    std::vector<std::string> parts;
    const char *expected;
};

// run() takes its arguments as written values and returns the result in written form, so each part
// is quoted on the way in and the expected path for the comparison. The quoted parts also name the
// failing case.
void expect_paths(void (*f)(int), std::initializer_list<path_case> cases) {
    for (const path_case &c : cases) {
        std::vector<std::string> quoted;
        std::string trace;
        for (const std::string &p : c.parts) {
            quoted.push_back("\"" + p + "\"");
            trace += quoted.back() + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(OperatorTest::run(quoted, f), std::string("\"") + c.expected + "\"");
    }
}

// An absolute part keeps the drive before it, so "C:/x" and "/y" give "C:/y", while a part with
// its own drive starts afresh. A path that cancels out becomes ".", and an empty last part leaves
// a slash at the end.
TEST_F(PathTest, WindowsRules) {
    expect_paths(f_combine_path_nt,
                 {{{"a", "b"}, "a/b"},           {{"a/b", "../c"}, "a/c"},
                  {{"a", "/b"}, "/b"},           {{"C:/x", "/y"}, "C:/y"},
                  {{"x", "C:/a", "b"}, "C:/a/b"}, {{"C:\\x\\y", ".."}, "C:/x"},
                  {{"a\\b"}, "a/b"},             {{"a\\"}, "a/"},
                  {{"a/b/.."}, "a"},             {{"a/.."}, "."},
                  {{"a/../"}, "./"},             {{".."}, ".."},
                  {{"a/../.."}, ".."},           {{"../.."}, "../.."},
                  {{"C:/", ".."}, "C:/"},        {{"/a/b", "../../.."}, "/"},
                  {{"a//b"}, "a/b"},             {{"a/./b"}, "a/b"},
                  {{"./a"}, "a"},                {{"."}, "."},
                  {{""}, ""},                    {{"a", ""}, "a/"},
                  {{"//srv/share", "x"}, "//srv/share/x"}});
}

// Neither a backslash nor a drive letter is special here. An absolute part drops what came before:
// "/a", "b", "/c", "d" give "/c/d". Climbing above the root stays at "/".
TEST_F(PathTest, UnixRules) {
    expect_paths(f_combine_path_unix, {{{"a\\\\b"}, "a\\\\b"},
                                       {{"/.."}, "/"},
                                       {{"/a", "../.."}, "/"},
                                       {{"a", "b/../c"}, "a/c"},
                                       {{"/a", "b", "/c", "d"}, "/c/d"},
                                       {{"C:/x", "y"}, "C:/x/y"},
                                       {{"a/./b/", "."}, "a/b"},
                                       {{"a", ""}, "a/"}});
}

// An empty segment climbs one level, so in "a/b//c" the second slash removes b. A leading colon
// returns to the root of the volume: "dh0:a" and ":x" give "dh0:x".
TEST_F(PathTest, AmigaRules) {
    expect_paths(f_combine_path_amigaos, {{{"dh0:a", "b"}, "dh0:a/b"},
                                          {{"dh0:a/b", "/c"}, "dh0:a/c"},
                                          {{"a/b//c"}, "a/c"},
                                          {{"dh0:a", ":x"}, "dh0:x"},
                                          {{"a", ":x"}, ":x"},
                                          {{"x:a", "y:b"}, "y:b"}});
}

TEST_F(PathTest, WideCharactersAreKept) {
    // The b is cancelled by the ".." after it, so the result joins two characters that both need
    // more than 8 bits.
    EXPECT_EQ(run({"\"\\u0100\"", "\"b/../\\u0101\""}, f_combine_path_unix), "\"\\u0100/\\u0101\"");
}

TEST_F(PathTest, EveryPartMustBeAString) {
    // Arguments are counted from 1 in the message, so the integer is argument 2.
    EXPECT_EQ(run({"\"a\"", "1"}, f_combine_path_unix),
              "Bad argument 2 to combine_path_unix(), (expecting string, got int)\n");
}

} // namespace
