// The compile-time reading of constant formats: the types expected for the
// values, the character range of the result, the status and the
// diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/sprintf_check.h"
#include "compiler/compiler_messages.h"
#include "types/type_parser.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class SprintfCheck : public TypeTest {};

// What one call of the checker yields, gathered so that a test can compare it field by field.
struct checked {
    int status;
    std::vector<std::string> types; // in format order
    // Starts as an inverted range, so the first character seen sets both ends. If a format adds no
    // characters, the range stays inverted, as the rows with MAX_INT_TYPE before MIN_INT_TYPE
    // expect.
    INT_TYPE lowest = MAX_INT_TYPE, highest = MIN_INT_TYPE;
    std::string reported;
};

// Errors are reported at severity 2, which outside a compilation reaches
// standard error.
checked check(const std::string &format, int marker = '0') {
    checked r;
    // The checker leaves its types on the type stack; the mark lets pop_type_mark count how many
    // were added.
    push_type_mark();
    // Capturing has to begin before the check and end right after it, so that only its own
    // messages are collected.
    testing::internal::CaptureStderr();
    r.status = check_sprintf_format(format.data(), 0, ptrdiff_t(format.size()), 0, marker, &r.lowest,
                                    &r.highest, REPORT_ERROR);
    r.reported = testing::internal::GetCapturedStderr();
    // Types come off the stack last first; inserting each at the front restores format order.
    for (INT_TYPE n = pop_type_mark(); n > 0; n--) r.types.insert(r.types.begin(), print_owned(pop_type_entry()));
    return r;
}
} // namespace

TEST_F(SprintfCheck, ConstantFormatsGiveTheirTypesAndRange) {
    // The range covers the literal text and what the directives can print. "%d: %s" gives 32 to
    // 58, from the space to the colon, with digits and signs in between. "%x" gives 43 to 102,
    // from + to f. Text tied to a marker adds nothing to the range.
    struct {
        const char *format;
        int status;
        std::vector<std::string> types;
        INT_TYPE lowest, highest;
    } rows[] = {
        {"abc", 0, {}, 97, 99},
        {"", 0, {}, MAX_INT_TYPE, MIN_INT_TYPE},
        {"%d: %s", SPRINTF_CHECK_MARKED, {"int | object", "object | string(..)"}, 32, 58},
        {"%x", 0, {"int | object"}, 43, 102},
        {"%5c", 0, {"int | object"}, 0, 255},
        {"%c", SPRINTF_CHECK_MARKED, {"object | (0=int)"}, MAX_INT_TYPE, MIN_INT_TYPE},
        {"%f%%", 0, {"float | object"}, 37, 101},
        {"%t", 0, {"mixed"}, 97, 122},
        {"%*d", 0, {"int(0..2147483647) | mapping(string:int)", "int | object"}, 43, 57},
        {"%.*d", 0, {"int | mapping(string:int)", "int | object"}, 43, 57},
        {"%@d", 0, {"array(int | object)"}, 43, 57},
        {"%@n", 0, {"array(zero)"}, MAX_INT_TYPE, MIN_INT_TYPE},
        {"%n", 0, {}, MAX_INT_TYPE, MIN_INT_TYPE},
        {"%{%d%}", 0, {"array(int | zero | array(int | zero | object) | object)"}, 43, 57},
        {"%'-'10H", 0, {"object | string(8bit)"}, 0, 255},
        {"%[0]d", SPRINTF_CHECK_POSITIONAL, {"int | object"}, 43, 57},
        {"%[*]d", SPRINTF_CHECK_POSITIONAL, {"int(0..2147483647)", "int | object"}, 43, 57},
        {"%<d", SPRINTF_CHECK_POSITIONAL, {"int | object"}, 43, 57},
        {"%-=10s", SPRINTF_CHECK_MARKED, {"object | string(..)"}, 10, 32},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.format);
        // Uses the default marker '0', which is why the %c row expects 0=int in its type.
        checked r = check(row.format);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.types, row.types);
        EXPECT_EQ(r.lowest, row.lowest);
        EXPECT_EQ(r.highest, row.highest);
        // A valid format must be silent as well as give the right status.
        EXPECT_EQ(r.reported, "");
    }
}

// The printed form hides the marker inside a string type, so the nodes are
// compared: text and characters are tied to the marker given.
TEST_F(SprintfCheck, TextIsTiedToTheMarker) {
    struct {
        const char *format;
        // True where the marked integer type is the character type of a string, false where it
        // stands alone.
        bool in_string;
    } rows[] = {{"%s", true}, {"%q", true}, {"%c", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.format);
        const std::string format = row.format;
        INT_TYPE lowest = MAX_INT_TYPE, highest = MIN_INT_TYPE;
        push_type_mark();
        // Each format is two characters long. Marker '3' differs from the default of check, so a
        // marker fixed inside the checker would be noticed.
        int status = check_sprintf_format(format.data(), 0, 2, 0, '3', &lowest, &highest, REPORT_ERROR);
        vesk_type *got = pop_unfinished_type();
        // Builds the expected type in the order the type stack needs: int, the assignment to
        // marker 3, the string around it if wanted, then object and the union of the two.
        push_type_mark();
        push_existing_type(int_type_string);
        push_assign_type_node('3');
        if (row.in_string) push_type(T_STRING);
        vesk_type *object = parse_type("object");
        push_existing_type(object);
        // The pushed type stays valid on the stack, so the reference from parse_type is given up
        // here.
        drop_type_ref(object);
        push_type(T_OR);
        vesk_type *expected = pop_unfinished_type();
        // Compares node addresses, which works because equal types share one node.
        EXPECT_EQ(got, expected);
        EXPECT_EQ(status, SPRINTF_CHECK_MARKED);
        // got and expected may be the same node, but each holds its own reference, so both are
        // dropped.
        drop_type_ref(got);
        drop_type_ref(expected);
    }
}

TEST_F(SprintfCheck, WithoutAMarkerStringTextSpansEveryCharacter) {
    // With marker 0 there is nothing to tie the text to, so the range opens to the full integer
    // range and the status carries no marked flag.
    checked r = check("%s", 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.types, std::vector<std::string>{"object | string"});
    EXPECT_EQ(r.lowest, MIN_INT_TYPE);
    EXPECT_EQ(r.highest, MAX_INT_TYPE);
}

TEST_F(SprintfCheck, FormatErrorsAreReportedAndTheWalkGoesOn) {
    struct {
        const char *format;
        std::string reported;
        // How many types are still pushed despite the error. "%y%d" keeps the one for %d;
        // "%{%y%}%d" keeps two, one for the group and one for %d.
        size_t types;
    } rows[] = {
        {"%y%d", "Error in format string, y is not a format.\n", 1},
        {"%\x01", "Error in format string, U00000001 is not a format.\n", 0},
        {"%", "Error in format string, U00000000 is not a format.\n", 0},
        {"%'ab", "Unfinished pad string in format string.\n", 0},
        {"%=/s", "Can not use both the modifiers / and =.\n", 1},
        {"%/=s", "Can not use both the modifiers / and =.\n", 1},
        {"%[0d", "Expected ] in format string, not d.\n", 1},
        {"%{%d", "Missing %} in format string.\n", 0},
        {"%{%y%}%d", "Error in format string, y is not a format.\n", 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.format);
        checked r = check(row.format);
        // One error makes the status -1, even when later directives are read normally.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.reported, row.reported);
        EXPECT_EQ(r.types.size(), row.types);
    }
}
