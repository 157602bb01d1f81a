// Descriptions of multisets: elements one per line in order, nesting and
// cycles, and the alpha order of multisets by their first elements.
#include <gtest/gtest.h>

#include "support/class_support.h"
#include "support/multiset_support.h"
#include "support/text_support.h"
#include "values/array_orders.h"
#include "values/multiset_build.h"

namespace {

class MultisetTextTest : public ClassTest {};

// The array only carries the values: it is freed here, and the caller owns the returned multiset.
multiset *multiset_of(std::initializer_list<svalue> values) {
    array *a = array_of(values);
    multiset *m = mkmultiset(a);
    free_array(a);
    return m;
}

TEST_F(MultisetTextTest, ElementsPrintOnePerLineInOrder) {
    const struct {
        multiset *m;
        const char *text;
    } rows[] = {
        {multiset_of({}), "(< >)"},
        {multiset_of({int_value(2), int_value(1)}), "(< /* 2 elements */\n  1,\n  2\n>)"},
        {multiset_of({str("a")}), "(< /* 1 element */\n  \"a\"\n>)"},
        {multiset_of({multiset_value(multiset_of({int_value(1)}))}),
         "(< /* 1 element */\n  (< /* 1 element */\n      1\n    >)\n>)"},
        {multiset_of({arr(array_of({int_value(2)}))}),
         "(< /* 1 element */\n  ({ /* 1 element */\n        2\n    })\n>)"},
    };
    for (const auto &r : rows) {
        // v borrows the row's reference, so the multiset is freed once, through r.m, and v is not
        // freed.
        svalue v = multiset_value(r.m);
        EXPECT_EQ(described(&v), r.text);
        free_multiset(r.m);
    }
}

TEST_F(MultisetTextTest, CyclesPrintTheirDepth) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    svalue self = multiset_value(m);
    multiset_insert(m, &self);
    // The number counts containers outwards from the innermost: @0 is the multiset directly around
    // the entry, @1 below is one further out.
    EXPECT_EQ(described(&self), "(< /* 1 element */\n  @0\n>)");
    // Breaks the cycle, which reference counting could not free, and empties m for the second
    // case.
    multiset_delete(m, &self);
    // m holds an array that holds m: the array is the innermost container.
    m->refs++;
    // The array takes over the reference added above and gives it back when a is freed.
    svalue a = arr(array_of({self}));
    multiset_insert(m, &a);
    EXPECT_EQ(described(&self), "(< /* 1 element */\n  ({ /* 1 element */\n        @1\n    })\n>)");
    // The array must leave m first, or the two would keep each other alive.
    multiset_delete(m, &a);
    free_svalue(&a);
    free_multiset(m);
}

TEST_F(MultisetTextTest, AlphaOrderGoesByTheFirstElements) {
    multiset *empty = multiset_of({}), *one = multiset_of({int_value(1), int_value(9)});
    multiset *one_too = multiset_of({int_value(1)}), *two = multiset_of({int_value(2)});
    svalue e = multiset_value(empty), o = multiset_value(one), o2 = multiset_value(one_too),
           t = multiset_value(two);
    // one and one_too compare equal although one also holds 9, since only the first elements, both
    // 1, count.
    const struct {
        const svalue *a, *b;
        int sign;
    } rows[] = {
        {&e, &o, -1}, {&o, &e, 1}, {&e, &e, 0}, {&o, &o2, 0}, {&o, &t, -1}, {&t, &o2, 1},
    };
    for (const auto &r : rows) {
        int c = alpha_svalue_compare(r.a, r.b);
        // Only the sign matters: a result of -5 becomes 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
    }
    // The first elements' node references are released.
    EXPECT_EQ(one->node_refs, 0);
    // two was the right operand against one and the left against one_too, so a reference kept for
    // either side would show.
    EXPECT_EQ(two->node_refs, 0);
    for (multiset *m : {empty, one, one_too, two}) free_multiset(m);
}
} // namespace
