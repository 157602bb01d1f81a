// Multisets: data blocks, copy on write, node references, search, insertion,
// removal and walking, checked against a reference model and the tree's
// invariants.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "program/callable.h"
#include "runtime/errors.h"
#include "values/mapping.h"
#include "support/class_support.h"
#include "support/multiset_support.h"
#include "values/multiset.h"
#include "program/program_registration.h"
#include "types/vesk_types.h"

namespace {

// Exercises multisets one operation at a time and compares them with literal lists or, for random
// changes, with a std::map. Two kinds of counts run through the tests: blocks are shared between
// copies until one of them changes, and node references keep indices valid while elements come and
// go. Calls such as multiset_first and multiset_get_nth take a node reference, which is returned
// by do_sub_msnode_ref or by multiset_delete_by_index. Order functions, including random and
// throwing ones, and destructed objects test that the tree stays valid under comparisons or
// elements that misbehave.
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Reads the node's value without looking at its type, so the index must be that of an integer. The
// block is fetched anew on each call, because growth or copying may have replaced it.
INT_TYPE element_int(multiset *m, int32_t index) { return multiset_nodes(m->msd)[index].u.integer; }

class MultisetTest : public ClassTest {};

TEST_F(MultisetTest, AllocationSharesTheEmptyBlockOnlyWithoutNodesFlagsAndOrder) {
    multiset *plain = real_allocate_multiset(0, 0, nullptr);
    svalue zero = int_value(0);
    // An integer zero as the order means no order function, the same as a null pointer.
    multiset *zero_order = real_allocate_multiset(0, 0, &zero);
    multiset *weak = real_allocate_multiset(0, VESK_WEAK_INDICES, nullptr);
    multiset *sized = real_allocate_multiset(3, 0, nullptr);
    EXPECT_EQ(plain->msd, &multiset_empty_data);
    EXPECT_EQ(zero_order->msd, &multiset_empty_data);
    // Flags are kept in the block, so a weak multiset cannot use the shared empty one even though
    // it needs no nodes.
    EXPECT_NE(weak->msd, &multiset_empty_data);
    EXPECT_EQ(weak->msd->allocsize, 0);
    EXPECT_EQ(weak->msd->flags, VESK_WEAK_INDICES);
    EXPECT_EQ(sized->msd->allocsize, 3);
    // The newest multiset is at the head of the list of all multisets.
    EXPECT_EQ(first_multiset, sized);
    check_block(sized);
    int32_t refs = multiset_empty_data.refs;
    free_multiset(plain);
    EXPECT_EQ(multiset_empty_data.refs, refs - 1);
    for (multiset *m : {zero_order, weak, sized}) free_multiset(m);
}

TEST_F(MultisetTest, InsertKeepsOneOfEqualValuesAndDeleteRemovesOne) {
    multiset *m = of_ints({2, 1});
    svalue one = int_value(1);
    int32_t first = multiset_insert(m, &one);
    // Inserting a value that is already there returns the index of the element found and adds
    // nothing.
    EXPECT_EQ(multiset_insert(m, &one), first);
    EXPECT_EQ(multiset_sizeof(m), 2);
    EXPECT_EQ(multiset_lookup(m, &one), &svalue_int_one);
    // The result starts as 9 so that a deletion that finds nothing is seen to overwrite it, with
    // an undefined zero.
    svalue three = int_value(3), result = int_value(9);
    EXPECT_EQ(multiset_lookup(m, &three), nullptr);
    EXPECT_EQ(multiset_delete_2(m, &three, &result), 0);
    EXPECT_EQ(result.type, T_INT);
    EXPECT_EQ(result.subtype, UNDEFINED);
    EXPECT_EQ(multiset_delete_2(m, &one, &result), 1);
    EXPECT_EQ(result.u.integer, 1);
    EXPECT_EQ(ints_of(m), std::vector<INT_TYPE>{2});
    free_multiset(m);
}

// A copy shares the block until one side changes; equal elements (which
// copies of one block may hold) are removed one at a time.
TEST_F(MultisetTest, CopyOnWriteLeavesTheOtherSideUnchanged) {
    multiset *m = of_ints({1, 2, 3});
    multiset *copy = copy_multiset(m);
    EXPECT_EQ(copy->msd, m->msd);
    EXPECT_EQ(m->msd->refs, 2);
    svalue two = int_value(2), four = int_value(4);
    multiset_delete(copy, &two);
    EXPECT_NE(copy->msd, m->msd);
    EXPECT_EQ(ints_of(m), (std::vector<INT_TYPE>{1, 2, 3}));
    EXPECT_EQ(ints_of(copy), (std::vector<INT_TYPE>{1, 3}));
    // This copy shares m's block once more, so the insertion below has to give m a block of its
    // own.
    multiset *third = copy_multiset(m);
    multiset_insert(m, &four);
    EXPECT_EQ(ints_of(third), (std::vector<INT_TYPE>{1, 2, 3}));
    EXPECT_EQ(ints_of(m), (std::vector<INT_TYPE>{1, 2, 3, 4}));
    check_block(m);
    check_block(third);
    // Flags: the same ones change nothing; new ones copy a shared block.
    multiset_data *before = third->msd;
    multiset *fourth = copy_multiset(third);
    multiset_set_flags(third, 0);
    // Setting flags that are already set must not cost a copy, although the block is shared with
    // the fourth multiset at this point.
    EXPECT_EQ(third->msd, before);
    multiset_set_flags(third, VESK_WEAK_INDICES);
    EXPECT_NE(third->msd, before);
    EXPECT_EQ(third->msd->flags, VESK_WEAK_INDICES);
    EXPECT_EQ(fourth->msd->flags, 0);
    for (multiset *x : {m, copy, third, fourth}) free_multiset(x);
}

// Random insertions and removals of integers and strings against a model,
// with copies taken now and then, checking the tree and the block after
// each step, and compaction bounds when no node references are out.
TEST_F(MultisetTest, RandomChangesMatchTheModel) {
    std::mt19937 random(20261221);
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    std::map<INT_TYPE, int> model;
    std::vector<multiset *> snapshots;
    std::vector<std::vector<INT_TYPE>> snapshot_contents;
    for (int step = 0; step < 4000; step++) {
        // The values run from -100 to 99. With so few of them, insertions often meet a value that
        // is present and deletions often find one.
        INT_TYPE v = INT_TYPE(random() % 200) - 100;
        svalue s = int_value(v);
        if (random() % 3) {
            multiset_insert(m, &s);
            // Set to 1 and not counted up, since a repeated insertion keeps a single element.
            model[v] = 1;
        } else {
            // The map's erase returns how many keys it removed, which is just what the deletion
            // must report.
            EXPECT_EQ(multiset_delete(m, &s), model.erase(v) ? 1 : 0);
        }
        if (step % 500 == 0) {
            // Eight copies are taken over the 4000 steps. Each shares the block until the next
            // change to m, and its contents are compared at the end to show that no later change
            // reached it.
            snapshots.push_back(copy_multiset(m));
            snapshot_contents.push_back(ints_of(m));
        }
        if (step % 97 == 0) {
            check_block(m);
            // A bound on unused space: with 10 elements the block must have fewer than 49 nodes,
            // and with none fewer than 9. It could not be asked for while node references forbid
            // compaction.
            EXPECT_LT(m->msd->allocsize, 4 * m->msd->size + 9);
        }
    }
    std::vector<INT_TYPE> expected;
    for (auto &[v, count] : model) expected.push_back(v);
    EXPECT_EQ(ints_of(m), expected);
    // Walking by index sees the same elements.
    std::vector<INT_TYPE> walked;
    for (int32_t i = multiset_first(m); i >= 0; i = multiset_next(m, i)) walked.push_back(element_int(m, i));
    EXPECT_EQ(walked, expected);
    // A single release is enough for the whole walk: multiset_first took the reference, and each
    // step moved on without taking another.
    do_sub_msnode_ref(m);
    for (size_t i = 0; i < snapshots.size(); i++) {
        EXPECT_EQ(ints_of(snapshots[i]), snapshot_contents[i]);
        check_block(snapshots[i]);
        free_multiset(snapshots[i]);
    }
    free_multiset(m);
}

TEST_F(MultisetTest, RemovingAllButOneOfAHundredCompactsToFiveNodes) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    for (INT_TYPE v = 0; v < 100; v++) {
        svalue s = int_value(v);
        multiset_insert(m, &s);
    }
    for (INT_TYPE v = 1; v < 100; v++) {
        svalue s = int_value(v);
        EXPECT_EQ(multiset_delete(m, &s), 1);
    }
    // The one element left and four spare nodes. A hundred removals without compaction would have
    // left a block of at least a hundred nodes.
    EXPECT_EQ(m->msd->allocsize, 5);
    EXPECT_EQ(ints_of(m), std::vector<INT_TYPE>{0});
    check_block(m);
    free_multiset(m);
}

// An iterator's node reference keeps indices: its removed element leaves a
// deleted node, growth keeps every index, and the walk goes on with the
// element after the removed one.
TEST_F(MultisetTest, NodeReferencesKeepIndicesThroughRemovalAndGrowth) {
    multiset *m = of_ints({10, 20, 30, 40});
    int32_t at = multiset_first(m);
    ASSERT_EQ(element_int(m, at), 10);
    at = multiset_next(m, at);
    ASSERT_EQ(element_int(m, at), 20);
    svalue twenty = int_value(20), thirty = int_value(30);
    EXPECT_EQ(multiset_delete(m, &twenty), 1);
    // The node reference is still held, so the node is only marked as deleted and its index is not
    // given to another element.
    EXPECT_EQ(multiset_nodes(m->msd)[at].rb.flags, MSNODE_DELETED);
    EXPECT_TRUE(msnode_is_deleted(m, at));
    EXPECT_EQ(multiset_sizeof(m), 3);
    svalue members = {T_MULTISET, 0, {.multiset = m}};
    EXPECT_EQ(vesk_sizeof(&members), 3); // sizeof() counts the members left
    check_block(m);
    // The next element goes too: the walk skips both deleted nodes.
    EXPECT_EQ(multiset_delete(m, &thirty), 1);
    int32_t after = multiset_next(m, at);
    ASSERT_GE(after, 0);
    EXPECT_EQ(element_int(m, after), 40);
    int32_t before = multiset_prev(m, at);
    ASSERT_GE(before, 0);
    EXPECT_EQ(element_int(m, before), 10);
    // Fill the block: it grows to twice its size plus 4 keeping indices.
    std::map<int32_t, INT_TYPE> indices;
    // The block's size counts deleted nodes as well as elements, so the loop stops when no free
    // node is left, not when the number of elements reaches the block's capacity.
    for (INT_TYPE v = 100; m->msd->size < m->msd->allocsize; v++) {
        svalue s = int_value(v);
        indices[multiset_insert(m, &s)] = v;
    }
    int32_t full = m->msd->allocsize;
    svalue big = int_value(1000);
    indices[multiset_insert(m, &big)] = 1000;
    // A full block of 8 nodes, for example, would grow to 20. Growth may move the block in memory
    // but must leave each node at its index, which the next check tests for all the values
    // inserted since.
    EXPECT_EQ(m->msd->allocsize, 2 * full + 4);
    for (auto &[index, v] : indices) EXPECT_EQ(element_int(m, index), v);
    EXPECT_EQ(multiset_nodes(m->msd)[at].rb.flags, MSNODE_DELETED);
    check_block(m);
    // Letting go frees the deleted nodes.
    do_sub_msnode_ref(m);
    check_block(m);
    // The two counts agree only when no deleted nodes are left in the block.
    EXPECT_EQ(multiset_sizeof(m), m->msd->size);
    free_multiset(m);
}

// Removing every element under an iterator, then the iterator's own
// removal by index with the last node reference.
TEST_F(MultisetTest, DeleteByIndexReleasesTheNodeReference) {
    multiset *m = of_ints({1, 1, 2, 3});
    // The second 1 was not added, because of_ints gives three elements for these four values.
    EXPECT_EQ(multiset_sizeof(m), 3);
    int32_t at = multiset_get_nth(m, 1);
    EXPECT_EQ(element_int(m, at), 2);
    multiset_delete_by_index(m, at);
    // The deletion by index also uses up the reference that multiset_get_nth took, so no separate
    // release follows.
    EXPECT_EQ(m->node_refs, 0);
    EXPECT_EQ(ints_of(m), (std::vector<INT_TYPE>{1, 3}));
    check_block(m);
    // With a second holder the node stays as a deleted node.
    int32_t first = multiset_first(m);
    int32_t last = multiset_last(m);
    multiset_delete_by_index(m, first);
    // Two references were taken, for the first and the last element, and the deletion gave back
    // one. The other still protects the deleted node.
    EXPECT_EQ(m->node_refs, 1);
    EXPECT_TRUE(msnode_is_deleted(m, first));
    EXPECT_EQ(multiset_next(m, first), last);
    // Nothing comes before the deleted first element, and -1 reports the end of the walk in either
    // direction.
    EXPECT_EQ(multiset_prev(m, first), -1);
    do_sub_msnode_ref(m);
    EXPECT_EQ(ints_of(m), std::vector<INT_TYPE>{3});
    check_block(m);
    free_multiset(m);
}


// Not an order at all: answers at random.
std::mt19937 coin(7);
// The arguments are popped and 0 or 1 is pushed whatever they were, so two calls with the same
// pair may disagree. The generator's fixed seed makes a failing run repeatable.
void coin_toss(int args) {
    pop_n_elems(args);
    push_int(coin() & 1);
}


TEST_F(MultisetTest, OrderFunctionOrdersAndABrokenOneLeavesAValidTree) {
    svalue descending = function_value(greater_than, "greater_than");
    multiset *m = real_allocate_multiset(0, 0, &descending);
    for (INT_TYPE v : {3, 1, 4, 1, 5, 9, 2, 6}) {
        svalue s = int_value(v);
        multiset_insert(m, &s);
    }
    // Eight values went in but the second 1 was dropped, which leaves seven in descending order.
    EXPECT_EQ(ints_of(m), (std::vector<INT_TYPE>{9, 6, 5, 4, 3, 2, 1}));
    svalue four = int_value(4);
    EXPECT_TRUE(multiset_member(m, &four));
    EXPECT_EQ(multiset_delete(m, &four), 1);
    EXPECT_FALSE(multiset_member(m, &four));
    check_block(m);
    free_multiset(m);
    free_svalue(&descending);

    svalue broken = function_value(coin_toss, "coin_toss");
    multiset *b = real_allocate_multiset(0, 0, &broken);
    for (int i = 0; i < 300; i++) {
        svalue s = int_value(INT_TYPE(i % 40));
        // Values repeat after 40 steps and each fourth step deletes. Whether a deletion finds its
        // value depends on chance, so its answer is not checked, only the block.
        if (i % 4 == 3)
            multiset_delete(b, &s);
        else
            multiset_insert(b, &s);
        if (i % 10 == 0) check_block(b);
    }
    check_block(b);
    int32_t at = multiset_first(b);
    while (at >= 0) {
        // The next index is held before the reference to this one goes.
        int32_t next = multiset_next(b, at);
        // At the last element there is no next index to hold. Raising the count then would leave a
        // reference that nobody gives back.
        if (next >= 0) b->node_refs++;
        // Deleting by index needs no search, so the multiset can be emptied even though its order
        // function gives useless answers.
        multiset_delete_by_index(b, at);
        at = next;
    }
    EXPECT_EQ(multiset_sizeof(b), 0);
    check_block(b);
    free_multiset(b);
    free_svalue(&broken);
}

// An order function that throws leaves no counts raised.
void throws_always(int args) { generic_error("throws_always", Vesk_sp() - args, args, "No order.\n"); }

TEST_F(MultisetTest, ThrowingOrderFunctionLeavesCountsUnchanged) {
    svalue thrower = function_value(throws_always, "throws_always");
    multiset *m = real_allocate_multiset(0, 0, &thrower);
    svalue one = int_value(1), two = int_value(2);
    // The multiset is empty, so there is nothing to compare with and the order function is not
    // called.
    multiset_insert(m, &one);
    // The copy makes the block shared, so a failed change could leave behind either an extra count
    // or a needless private block. Both are checked below.
    multiset *copy = copy_multiset(m);
    multiset_data *md = m->msd;
    EXPECT_TRUE(throws([&] { multiset_insert(m, &two); }));
    // The caught error stays in throw_value and has to be released before the next one is raised.
    free_svalue(&throw_value);
    EXPECT_TRUE(throws([&] { multiset_delete(m, &two); }));
    free_svalue(&throw_value);
    EXPECT_EQ(md->refs, 2);
    EXPECT_EQ(m->msd, md);
    EXPECT_EQ(ints_of(m), std::vector<INT_TYPE>{1});
    free_multiset(copy);
    free_multiset(m);
    free_svalue(&thrower);
}

object *clone_plain() {
    debug_start_new_program(__LINE__, "element.cpp");
    quick_add_function("f", 1, greater_than, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

// No reference is added: the value borrows the one the caller holds, so it is freed only where
// that reference is meant to go.
svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }

TEST_F(MultisetTest, DestructedElementsAreRemovedWhenMet) {
    std::vector<object *> objects;
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    for (int i = 0; i < 6; i++) {
        objects.push_back(clone_plain());
        svalue o = object_value(objects.back());
        multiset_insert(m, &o);
    }
    for (int i = 0; i < 6; i++) {
        svalue o = object_value(objects[size_t(i)]);
        EXPECT_TRUE(multiset_member(m, &o));
    }
    destruct_object(objects[0], DESTRUCT_EXPLICIT);
    destruct_object(objects[3], DESTRUCT_EXPLICIT);
    // Destructing an object does not touch the multisets that hold it. Its element is still
    // counted until an operation comes across it.
    EXPECT_EQ(multiset_sizeof(m), 6);
    svalue dead = object_value(objects[0]);
    EXPECT_EQ(multiset_insert(m, &dead), -1);
    EXPECT_FALSE(multiset_member(m, &dead));
    // The walk skips and removes them.
    int count = 0;
    for (int32_t i = multiset_first(m); i >= 0; i = multiset_next(m, i)) count++;
    do_sub_msnode_ref(m);
    // Six objects less the two destructed ones. The walk removes those for good, as the size below
    // confirms.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(multiset_sizeof(m), 4);
    check_block(m);
    destruct_object(objects[1], DESTRUCT_EXPLICIT);
    // A type that no element has is added on purpose, to see that the check works out the types
    // again from the elements left.
    m->msd->ind_types |= BIT_FUNCTION;
    check_multiset_for_destruct(m);
    EXPECT_EQ(multiset_sizeof(m), 3);
    EXPECT_EQ(m->msd->ind_types, BIT_OBJECT);
    check_block(m);
    free_multiset(m);
    for (object *o : objects) {
        // The vector's own references are released last, after the multiset has let go of the ones
        // it took.
        svalue v = object_value(o);
        free_svalue(&v);
    }
    low_destruct_objects_to_destruct();
}

TEST_F(MultisetTest, ReleasingAMultisetValueFreesIt) {
    int32_t before = num_multisets;
    // The value takes over the only reference to the new multiset, so freeing the value is enough
    // to free it.
    svalue v = multiset_value(of_ints({1, 2}));
    EXPECT_EQ(num_multisets, before + 1);
    free_svalue(&v);
    EXPECT_EQ(num_multisets, before);
    size_t num = 0, bytes = 0;
    multiset *m = of_ints({1});
    multiset *copy = copy_multiset(m);
    count_memory_in_multisets(&num, &bytes);
    // The copy counts as a multiset of its own although it shares its block, hence two more than
    // at the start.
    EXPECT_EQ(num, size_t(before + 2));
    EXPECT_GE(bytes, multiset_data_size(size_t(m->msd->allocsize)));
    free_multiset(copy);
    free_multiset(m);
}

} // namespace
