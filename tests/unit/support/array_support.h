// Small makers and readers of arrays shared by the tests of array and
// container code.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "values/array.h"
#include "support/interpreter_support.h"
#include "values/svalue.h"

inline svalue array_value(array *a) { return {T_ARRAY, 0, {.array = a}}; }

// An array of the values, each with a reference added, with room for extra
// more elements.
inline array *array_of(std::initializer_list<svalue> values, ptrdiff_t extra = 0) {
    array *a = real_allocate_array(ptrdiff_t(values.size()), extra);
    INT_TYPE i = 0;
    for (const svalue &v : values) {
        a->item[i] = v;
        add_ref_svalue(&a->item[i++]);
    }
    array_fix_type_field(a);
    return a;
}

// An array of the integers, with room for extra more elements.
inline array *int_array(std::initializer_list<INT_TYPE> values, ptrdiff_t extra = 0) {
    array *a = real_allocate_array(ptrdiff_t(values.size()), extra);
    INT_TYPE i = 0;
    for (INT_TYPE v : values) a->item[i++] = int_value(v);
    a->type_field = BIT_INT;
    return a;
}

// The integers of an array of integers.
inline std::vector<INT_TYPE> ints_of(const array *a) {
    std::vector<INT_TYPE> out;
    for (INT_TYPE i = 0; i < a->size; i++) {
        EXPECT_EQ(a->item[i].type, T_INT) << i;
        out.push_back(a->item[i].u.integer);
    }
    return out;
}
