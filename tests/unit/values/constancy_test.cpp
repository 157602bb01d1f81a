// Constancy of values for the compiler: stand-alone objects are not constant.
#include <gtest/gtest.h>

#include <cstring>

#include "values/array.h"
#include "values/constancy.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/object.h"
#include "support/array_support.h"
#include "support/interpreter_support.h"

namespace {
class Constancy : public InterpreterTest {};
} // namespace

TEST_F(Constancy, StandAloneObjectsAreFoundInsideContainers) {
    // Only the list link is looked at: a record whose link points to itself.
    alignas(object) unsigned char record[sizeof(object)];
    memset(record, 0, sizeof record);
    object *alone = reinterpret_cast<object *>(record);
    alone->next = alone;
    alone->refs = 1000;
    svalue placeholder = {T_OBJECT, 0, {.object = alone}};

    array *plain = int_array({1, 2});
    array *holding = array_of({int_value(1), placeholder});
    svalue hv = array_value(holding), pv = array_value(plain), key = int_value(1);
    mapping *deep = allocate_mapping(1);
    mapping_insert(deep, &key, &hv);
    mapping *shallow = allocate_mapping(1);
    mapping_insert(shallow, &key, &pv);
    multiset *set = real_allocate_multiset(2, 0, nullptr);
    // An array that holds itself is constant: the cycle ends at the chain.
    array *self = allocate_array(1);
    self->item[0] = array_value(self);
    self->refs++;

    EXPECT_TRUE(array_is_constant(plain, nullptr));
    EXPECT_FALSE(array_is_constant(holding, nullptr));
    EXPECT_FALSE(mapping_is_constant(deep, nullptr));
    EXPECT_TRUE(mapping_is_constant(shallow, nullptr));
    EXPECT_TRUE(multiset_values_are_constant(set, nullptr));
    EXPECT_TRUE(array_is_constant(self, nullptr));
    EXPECT_FALSE(values_are_constant(&placeholder, 1, BIT_OBJECT, nullptr));
    // A run whose kinds are integers, floats and strings is not searched.
    EXPECT_TRUE(values_are_constant(&placeholder, 1, BIT_INT | BIT_STRING, nullptr));

    self->item[0] = int_value(0);
    self->type_field = BIT_INT;
    free_array(self);
    free_array(self);
    free_multiset(set);
    free_mapping(shallow);
    free_mapping(deep);
    free_array(plain);
    holding->item[1] = int_value(0);
    holding->type_field = BIT_INT;
    free_array(holding);
}

// A container met again through a cycle answers only for itself: the values
// after it in the same run are still searched. Otherwise ({ a }) with
// a = ({ a, placeholder }) would pass for constant, its placeholder unseen.
TEST_F(Constancy, CycleDoesNotHideTheRestOfTheRun) {
    alignas(object) unsigned char record[sizeof(object)];
    memset(record, 0, sizeof record);
    object *alone = reinterpret_cast<object *>(record);
    alone->next = alone;
    alone->refs = 1000;
    svalue placeholder = {T_OBJECT, 0, {.object = alone}};

    array *a = allocate_array(2);
    a->item[0] = array_value(a);
    a->refs++;
    a->item[1] = placeholder;
    a->type_field = BIT_ARRAY | BIT_OBJECT;
    array *outer = array_of({array_value(a)});
    const constant_chain on_a = {nullptr, a};

    EXPECT_FALSE(array_is_constant(a, nullptr));
    EXPECT_FALSE(array_is_constant(outer, nullptr));
    EXPECT_FALSE(values_are_constant(a->item, 2, a->type_field, &on_a));

    free_array(outer);
    a->item[0] = int_value(0);
    a->item[1] = int_value(0);
    a->type_field = BIT_INT;
    free_array(a);
    free_array(a);
}
