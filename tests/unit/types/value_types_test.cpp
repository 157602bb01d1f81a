/*
 * Builds values by hand and checks the types derived from them in two forms: an exact one that
 * carries ranges and a lax one that drops them. Rows pair a value with its expected text, and a
 * loop prints both derived types for comparison. The scalar rows borrow their strings and type,
 * while the container rows are released through the rows themselves.
 */
#include <gtest/gtest.h>

#include "support/array_support.h"
#include "support/type_test_support.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "types/value_types.h"

using namespace type_test;

namespace {
class ValueTypes : public TypeTest {};
} // namespace

TEST_F(ValueTypes, ExactAndLaxTypes) {
    vesk_string *abc = make_shared_string("abc");
    // The length is passed because the one character is itself a NUL, which would otherwise read
    // as the end of the text.
    vesk_string *nul = make_shared_binary_string("\0", 1);
    // The extremes sit at the two ends with 97 between them, so the range -5..9786 (0x263a is
    // 9786) depends on both ends being looked at.
    const p_wchar2 wide_chars[] = {0x263a, 'a', -5};
    vesk_string *wide = make_shared_binary_string2(wide_chars, 3);
    vesk_type *array_of_int = make(ARR(INT));
    struct {
        svalue value;
        const char *exact, *lax;
    } rows[] = {
        {int_value(17), "int(17..17)", "int"},
        {int_value(-1), "int(-1..-1)", "int"},
        {int_value(0), "zero", "zero"},
        {{T_INT, UNDEFINED, {.integer = 0}}, "zero", "zero"},
        {{T_FLOAT, 0, {.float_number = 1.5f}}, "float", "float"},
        {{T_STRING, 0, {.string = abc}}, "string(97..99)", "string"},
        {{T_STRING, 0, {.string = empty_vesk_string}}, "string(zero)", "string"},
        {{T_STRING, 0, {.string = nul}}, "string(zero)", "string"},
        {{T_STRING, 0, {.string = wide}}, "string(-5..9786)", "string"},
        {{T_TYPE, 0, {.type = array_of_int}}, "type(array(int))", "type(array(int))"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(print_owned(type_of_svalue(&r.value)), r.exact);
        EXPECT_EQ(print_owned(lax_type_of_svalue(&r.value)), r.lax);
    }
    // The row used this type without taking a reference, so it has to outlive the loop.
    drop_type_ref(array_of_int);
    for (vesk_string *s : {abc, nul, wide}) free_string(s);
}

TEST_F(ValueTypes, LaxTypesAreTheLiteralNodes) {
    svalue five = int_value(5), zero = int_value(0);
    vesk_type *t = lax_type_of_svalue(&five);
    // Pointer equality, not equal text: the result is the shared node itself, handed out with a
    // reference to drop.
    EXPECT_EQ(t, int_type_string);
    drop_type_ref(t);
    t = lax_type_of_svalue(&zero);
    EXPECT_EQ(t, zero_type_string);
    drop_type_ref(t);
}

// Containers are typed by the kinds their type fields record (which keep
// zero as an alternative), empty ones by zero.
TEST_F(ValueTypes, ContainersTakeTheKindsOfTheirTypeFields) {
    vesk_string *a = make_shared_string("a");
    svalue one = int_value(1), text = {T_STRING, 0, {.string = a}};
    array *mixed_array = array_of({one, text});
    mapping *map = allocate_mapping(1);
    mapping_insert(map, &text, &one);
    multiset *set = real_allocate_multiset(1, 0, nullptr);
    multiset_insert(set, &one);
    array *empty = allocate_array(0);
    mapping *empty_map = allocate_mapping(0);
    multiset *empty_set = real_allocate_multiset(0, 0, nullptr);
    struct {
        svalue value;
        const char *exact;
    } rows[] = {
        {array_value(mixed_array), "array(int | zero | string)"},
        {array_value(empty), "array(zero)"},
        {{T_MAPPING, 0, {.mapping = map}}, "mapping(zero | string:int | zero)"},
        {{T_MAPPING, 0, {.mapping = empty_map}}, "mapping(zero:zero)"},
        {{T_MULTISET, 0, {.multiset = set}}, "multiset"},
        {{T_MULTISET, 0, {.multiset = empty_set}}, "multiset(zero)"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(print_owned(type_of_svalue(&r.value)), r.exact);
        EXPECT_EQ(print_owned(lax_type_of_svalue(&r.value)), r.exact);
        // Both types are computed by now, so the container can go. The cast is valid because rows
        // itself is not const.
        free_svalue(const_cast<svalue *>(&r.value));
    }
    free_string(a);
}
