/*
 * Checks the global types and kind names that the type code keeps ready for use. The first test
 * compares printed forms, the second compares addresses with freshly built nodes, and the third
 * compares addresses with shared strings. The globals are only read here, so no test releases
 * them.
 */
#include <gtest/gtest.h>

#include "types/literal_types.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class LiteralTypes : public TypeTest {};
} // namespace

// The tables copy the global pointers inside the test body, after the fixture has been set up; a
// table at namespace scope would be filled before that. ASSERT stops the test at a null pointer
// before it is printed.
TEST_F(LiteralTypes, AreTheTypesTheirNamesSay) {
    struct {
        vesk_type *global;
        const char *printed;
    } rows[] = {
        {int_type_string, "int"},
        {string0_type_string, "string(zero)"},
        {string_type_string, "string"},
        {object_type_string, "object"},
        {program_type_string, "program"},
        {float_type_string, "float"},
        {mixed_type_string, "mixed"},
        {array_type_string, "array"},
        {multiset_type_string, "multiset"},
        {mapping_type_string, "mapping"},
        {function_type_string, "function"},
        {type_type_string, "type(mixed)"},
        {void_type_string, "void"},
        {zero_type_string, "zero"},
        // Bare many nodes come before every value kind.
        {inheritable_type_string, "function(void | mixed ... : object) | object | program"},
        {typeable_type_string, "function(void | mixed ... : object) | object | program | type(mixed)"},
        {enumerable_type_string, "int | float | string"},
        {any_type_string, "void | mixed"},
        {weak_type_string, "function | array | mapping | multiset"},
        {sscanf_type_string, "function(string, __attribute__(\"sscanf_format\", string), "
                             "__attribute__(\"sscanf_args\", mixed) ... : int(0..2147483647))"},
        {sscanf_76_type_string, "function(string, __attribute__(\"sscanf_76_format\", string), "
                                "__attribute__(\"sscanf_args\", mixed) ... : int(0..2147483647))"},
    };
    for (const auto &r : rows) {
        ASSERT_NE(r.global, nullptr) << r.printed;
        EXPECT_EQ(print(r.global), r.printed);
    }
}

// Pointers are compared, not structures: building an equal type must give back the very node the
// global holds. INT is thus the same node as RANGE(INT_MIN, INT_MAX). A printed match alone would
// not show this.
TEST_F(LiteralTypes, AreTheNodesThatBuildingGives) {
    struct {
        vesk_type *global;
        bytes built;
    } rows[] = {
        {int_type_string, RANGE(INT_MIN, INT_MAX)},
        {mixed_type_string, MIXED},
        {function_type_string, FN({}, OR(VOID, ZERO), OR(VOID, MIXED))},
        {any_type_string, OR(MIXED, VOID)},
        {program_type_string, PROG(OBJ(0, 0))},
        {string_type_string, STR(INT)},
    };
    for (const auto &r : rows) {
        vesk_type *t = make(r.built);
        EXPECT_EQ(t, r.global) << print(t);
        // make hands out a reference even when the node already existed, so each row gives back
        // exactly the one it took.
        drop_type_ref(t);
    }
}

TEST_F(LiteralTypes, KindNames) {
    struct {
        vesk_string *global;
        const char *text;
    } rows[] = {
        {literal_string_string, "string"},     {literal_int_string, "int"},
        {literal_float_string, "float"},       {literal_function_string, "function"},
        {literal_object_string, "object"},     {literal_program_string, "program"},
        {literal_array_string, "array"},       {literal_multiset_string, "multiset"},
        {literal_mapping_string, "mapping"},   {literal_type_string, "type"},
        {literal_mixed_string, "mixed"},
    };
    for (const auto &r : rows) {
        // Without this check a null global would compare equal to a lookup that found nothing, and
        // the row would pass for the wrong reason.
        ASSERT_NE(r.global, nullptr);
        EXPECT_EQ(r.global, find_shared_cstring(r.text));
    }
}
