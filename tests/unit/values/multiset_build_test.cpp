// Multisets built from arrays, re-sorted, deep-copied and read back as
// arrays.
#include <gtest/gtest.h>

#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "support/multiset_support.h"
#include "values/svalue_compare.h"
#include "values/deep_copy.h"
#include "values/mapping.h"
#include "values/multiset_build.h"

namespace {

using ints = std::vector<INT_TYPE>;

// Multisets are made from arrays or from stack arguments, then re-sorted, deep-copied or cut into
// ranges, and their elements are read back as integers to compare with literal lists. The support
// check check_block runs after most changes, so a wrong tree or block shows up even where the
// element list is right. Indices from multiset_get_nth hold a node reference that must be given
// back with do_sub_msnode_ref before the multiset is freed. Containers that hold each other are
// taken apart by hand before their release.
class MultisetBuildTest : public ClassTest {};

TEST_F(MultisetBuildTest, BuildingSortsAndKeepsEqualElements) {
    const struct {
        std::vector<INT_TYPE> elements;
        ints sorted;
        // The expected number of nodes in the block: 4 elements give 8, 3 give 7 and 1 gives 5,
        // which is four to spare, while an empty array gives 0.
        int32_t allocsize;
    } rows[] = {
        {{3, 1, 3, 2}, {1, 2, 3, 3}, 8},
        {{}, {}, 0},
        {{5}, {5}, 5},
        {{2, 2, 2}, {2, 2, 2}, 7},
    };
    for (const auto &r : rows) {
        array *a = allocate_array(ptrdiff_t(r.elements.size()));
        for (size_t i = 0; i < r.elements.size(); i++) a->item[i] = int_value(r.elements[i]);
        // The items are stored straight into the array, so the type field has to be set by hand to
        // match them.
        a->type_field = BIT_INT;
        multiset *m = mkmultiset(a);
        EXPECT_EQ(ints_of(m), r.sorted);
        EXPECT_EQ(m->msd->allocsize, r.allocsize);
        EXPECT_EQ(m->refs, 1);
        check_block(m);
        // Later insertions work normally.
        svalue nine = int_value(9);
        // 9 is larger than the elements of each row, so it must come last. In the empty row the
        // block has no nodes at first, so this insertion also has to make room.
        multiset_insert(m, &nine);
        EXPECT_EQ(ints_of(m).back(), 9);
        check_block(m);
        free_multiset(m);
        free_array(a);
    }
}

TEST_F(MultisetBuildTest, BuildingByAnOrderFunctionAndFromTheStack) {
    svalue descending = function_value(greater_than, "greater_than");
    array *a = int_array({4, 9, 1});
    multiset *m = multiset_from_array(&descending, a);
    EXPECT_EQ(ints_of(m), (ints{9, 4, 1}));
    EXPECT_TRUE(is_identical(&m->msd->cmp_less, &descending));
    free_multiset(m);
    free_array(a);
    free_svalue(&descending);

    for (int n : {0, 3}) {
        for (int i = 0; i < n; i++) push_int(INT_TYPE(10 - i));
        // The place of the first argument, or of the next free slot when n is 0. The aggregate
        // must leave its single result there in both cases: 10, 9 and 8 are replaced by one
        // multiset, and no arguments by an empty one.
        svalue *base = Vesk_sp() - n;
        f_aggregate_multiset(n);
        ASSERT_EQ(Vesk_sp(), base + 1);
        ASSERT_EQ(base->type, T_MULTISET);
        EXPECT_EQ(ints_of(base->u.multiset), n ? (ints{8, 9, 10}) : ints{});
        pop_stack();
    }
}

object *clone_plain() {
    debug_start_new_program(__LINE__, "element.cpp");
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

TEST_F(MultisetBuildTest, DestructedElementsAreLeftOut) {
    object *live = clone_plain(), *dead = clone_plain();
    // The object is destructed while dv still refers to it, so the array below holds a reference
    // to a dead object rather than a dangling pointer.
    destruct_object(dead, DESTRUCT_EXPLICIT);
    svalue lv = {T_OBJECT, 0, {.object = live}}, dv = {T_OBJECT, 0, {.object = dead}};
    array *a = array_of({dv, int_value(1), lv, dv});
    multiset *m = mkmultiset(a);
    // Of the four items the two dead ones are dropped, which leaves the integer 1 and the live
    // object.
    EXPECT_EQ(multiset_sizeof(m), 2);
    check_block(m);
    svalue two = int_value(2);
    multiset_insert(m, &two);
    EXPECT_EQ(multiset_sizeof(m), 3);
    check_block(m);
    free_multiset(m);
    free_array(a);
    free_svalue(&lv);
    free_svalue(&dv);
    low_destruct_objects_to_destruct();
}

// An order function that inserts into the multiset being re-sorted, once.
multiset *changed_during_resort = nullptr;
void greater_than_changing(int args) {
    if (multiset *m = changed_during_resort) {
        // Cleared before the insertion, so that neither a comparison made by the insertion itself
        // nor a later one inserts again.
        changed_during_resort = nullptr;
        svalue hundred = int_value(100);
        multiset_insert(m, &hundred);
    }
    greater_than(args);
}

TEST_F(MultisetBuildTest, ReSortingKeepsNodeIndicesAndStartsOverAfterAChange) {
    svalue descending = function_value(greater_than, "greater_than");
    multiset *m = of_ints({5, 1, 4, 2, 3});
    int32_t index = multiset_get_nth(m, 3); // the element 4
    multiset *sharer = copy_multiset(m);
    multiset_set_order(m, &descending);
    EXPECT_EQ(ints_of(m), (ints{5, 4, 3, 2, 1}));
    // The element 4 moves from fourth place to second, but the node reference taken above keeps it
    // at the same index: only the links between nodes may change.
    EXPECT_EQ(msnode_element(&multiset_nodes(m->msd)[index]).u.integer, 4);
    EXPECT_EQ(ints_of(sharer), (ints{1, 2, 3, 4, 5}));
    check_block(m);
    // The same order again changes nothing.
    multiset_data *md = m->msd;
    multiset_set_order(m, &descending);
    // An unchanged block pointer shows that no new block was made for an order that was already in
    // force.
    EXPECT_EQ(m->msd, md);
    // Back to the set order.
    multiset_set_order(m, nullptr);
    EXPECT_EQ(ints_of(m), (ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(m->msd->cmp_less.type, T_INT);
    do_sub_msnode_ref(m);

    svalue changing = function_value(greater_than_changing, "greater_than_changing");
    changed_during_resort = m;
    multiset_set_order(m, &changing);
    // The 100 was inserted by the first comparison, after the sort had begun. It appears in the
    // result in its right place, so the sort took the changed contents into account.
    EXPECT_EQ(ints_of(m), (ints{100, 5, 4, 3, 2, 1}));
    check_block(m);
    // An empty multiset just takes the order function.
    multiset *empty = real_allocate_multiset(0, 0, nullptr);
    multiset_set_order(empty, &descending);
    EXPECT_TRUE(is_identical(&empty->msd->cmp_less, &descending));
    for (multiset *each : {m, sharer, empty}) free_multiset(each);
    free_svalue(&descending);
    free_svalue(&changing);
}

TEST_F(MultisetBuildTest, DeepCopyCopiesContainedContainersAndKeepsTheShape) {
    // Elements that hold no references: the block is shared.
    multiset *plain = of_ints({1, 2});
    svalue pv = multiset_value(plain), pc;
    copy_svalues_recursively_no_free(&pc, &pv, 1, nullptr);
    EXPECT_NE(pc.u.multiset, plain);
    // The deep copy is a multiset of its own, but integers need no copying, so both multisets
    // refer to one block.
    EXPECT_EQ(pc.u.multiset->msd, plain->msd);
    free_svalue(&pc);
    free_multiset(plain);
    // A multiset holding an array that holds the multiset.
    multiset *m = real_allocate_multiset(0, VESK_WEAK_INDICES, nullptr);
    array *a = allocate_array(1);
    svalue av = array_value(a), mv = multiset_value(m);
    multiset_insert(m, &av);
    a->item[0] = mv;
    // The plain assignment to the array's slot does not count a reference, so the one the array
    // now owns is added here.
    add_ref_svalue(&mv);
    a->type_field = BIT_MULTISET;
    svalue copy;
    copy_svalues_recursively_no_free(&copy, &mv, 1, nullptr);
    ASSERT_EQ(copy.type, T_MULTISET);
    multiset *c = copy.u.multiset;
    EXPECT_NE(c->msd, m->msd);
    EXPECT_EQ(c->msd->flags, VESK_WEAK_INDICES);
    ASSERT_EQ(multiset_sizeof(c), 1);
    svalue inner = msnode_element(as_msnode(c->msd->root));
    ASSERT_EQ(inner.type, T_ARRAY);
    EXPECT_NE(inner.u.array, a);
    ASSERT_EQ(inner.u.array->item[0].type, T_MULTISET);
    // The copied array points back to the copied multiset and not to m, so the cycle is closed
    // again inside the copy.
    EXPECT_EQ(inner.u.array->item[0].u.multiset, c);
    check_block(c);
    // The cycles are broken before the release.
    free_svalue(&inner.u.array->item[0]);
    // The slot is overwritten after its reference is released, since freeing the array would
    // otherwise release the same multiset twice.
    inner.u.array->item[0] = int_value(0);
    inner.u.array->type_field = BIT_INT;
    free_svalue(&copy);
    free_svalue(&a->item[0]);
    a->item[0] = int_value(0);
    a->type_field = BIT_INT;
    free_multiset(m);
    free_array(a);
}

TEST_F(MultisetBuildTest, RangesOfElements) {
    multiset *m = of_ints({10, 20, 30, 40, 50});
    // Each call takes a node reference, matched by the two releases at the end. Without them the
    // deletions below would not leave these indices usable.
    int32_t second = multiset_get_nth(m, 1), fourth = multiset_get_nth(m, 3);
    const struct {
        const char *what;
        int32_t first, last;
        ints elements;
    } rows[] = {
        {"whole", -1, -1, {10, 20, 30, 40, 50}},
        {"from the second", second, -1, {20, 30, 40, 50}},
        {"to the fourth", -1, fourth, {10, 20, 30, 40}},
        {"between", second, fourth, {20, 30, 40}},
        {"backwards", fourth, second, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        array *indices = multiset_range_indices(r.first, m, r.last);
        EXPECT_EQ(ints_of(indices), r.elements);
        array *values = multiset_range_values(r.first, m, r.last);
        EXPECT_EQ(ints_of(values), ints(r.elements.size(), 1));
        free_array(indices);
        free_array(values);
    }
    // Deleted nodes move the range to the live elements next to them.
    svalue twenty = int_value(20), forty = int_value(40);
    multiset_delete(m, &twenty);
    multiset_delete(m, &forty);
    array *inner = multiset_range_indices(second, m, fourth);
    // The range began at 20 and ended at 40, both deleted by now. The start moves forward and the
    // end moves back, and they meet at 30.
    EXPECT_EQ(ints_of(inner), (ints{30}));
    free_array(inner);
    array *whole = multiset_index_array(m);
    EXPECT_EQ(ints_of(whole), (ints{10, 30, 50}));
    EXPECT_EQ(whole->type_field, BIT_INT);
    free_array(whole);
    do_sub_msnode_ref(m);
    do_sub_msnode_ref(m);
    free_multiset(m);
}
} // namespace
