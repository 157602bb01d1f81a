/*
 * Checks that a pair of expected and actual types is explained in two forms: as two reports at
 * separate positions through a recording reporter, and as plain text lines in a string builder.
 */
#include <gtest/gtest.h>

#include "types/type_mismatch.h"
#include "strings/format.h"
#include "support/type_reporter_support.h"

using namespace type_test;

namespace {
class TypeMismatch : public TypeTest {};
} // namespace

TEST_F(TypeMismatch, ExplainsAtBothPositions) {
    recorded_reports recorded;
    // The union is given with string first but is reported in its canonical order, "float |
    // string".
    vesk_type *expected = make(INT), *got = make(OR(STRING, FLOAT));
    explain_type_mismatch(&recorded.reporter, 2, nullptr, 4, expected, nullptr, 9, got);
    EXPECT_EQ(recorded.all(), "2 @4 Expected: int.\n2 @9 Got     : float | string.");
    drop_type_ref(expected);
    drop_type_ref(got);
}

TEST_F(TypeMismatch, DescribesForRunTimeErrors) {
    vesk_type *expected = make(ARR(INT)), *got = make(MAP(STRING, INT));
    string_builder sb;
    init_string_builder(&sb, 0);
    describe_type_mismatch(&sb, expected, got);
    EXPECT_EQ(text(finish_string_builder(&sb)), "Expected: array(int).\nGot     : mapping(string:int).\n");
    drop_type_ref(expected);
    drop_type_ref(got);
}
