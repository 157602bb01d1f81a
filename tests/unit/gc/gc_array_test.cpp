/*
 * Checks how the garbage collector treats arrays, both through whole collections with collect()
 * and by running single passes by hand. The tests build small graphs with store(), drop their
 * local references so that only the graph holds its members, and then look at the counts, slots
 * and markers that remain. A hand-run pass needs the markers set up and Vesk_in_gc set to the
 * matching pass, and both must be reset before ordinary frees. The fixture compares the number of
 * listed arrays before and after each test, so an array left behind or freed wrongly shows up as a
 * failure.
 */
#include <gtest/gtest.h>

#include "support/gc_test_support.h"
#include "gc/gc_markers_internal.h"

using ::testing::ExitedWithCode;

namespace {
class ArrayCollection : public InterpreterTest {
  protected:
    void SetUp() override { arrays_before = listed_arrays(); }
    void TearDown() override {
        EXPECT_EQ(listed_arrays(), arrays_before);
        InterpreterTest::TearDown();
    }
    size_t arrays_before = 0;
};

// This is the value the collector leaves in a weak slot whose target is gone. The subtype tells it
// from a plain 0.
bool is_destructed_zero(const svalue &v) {
    return v.type == T_INT && v.subtype == SUBTYPE_DESTRUCTED && v.u.integer == 0;
}
} // namespace

TEST_F(ArrayCollection, CyclesWithoutOutsideReferencesAreFreed) {
    array *a = allocate_array(2), *b = allocate_array(1);
    store(&a->item[0], array_value(b));
    store(&a->item[1], array_value(&empty_array));
    store(&b->item[0], array_value(a));
    array *held = allocate_array(1), *inner = allocate_array(1);
    store(&held->item[0], array_value(inner));
    store(&inner->item[0], array_value(inner)); // a cycle, reachable from outside
    // From here a and b are held only by each other, so they are the 2 arrays to collect. inner
    // has two references, one from held and one from itself, and must survive.
    free_array(a);
    free_array(b);
    free_array(inner);
    // Read after the store, so it includes the reference from a. Freeing a has to give back
    // exactly that one.
    int32_t empty_refs = empty_array.refs;

    EXPECT_EQ(collect(), 2u);
    EXPECT_EQ(empty_array.refs, empty_refs - 1);
    EXPECT_EQ(held->refs, 1);
    EXPECT_EQ(held->item[0].u.array, inner);
    EXPECT_EQ(inner->refs, 2);
    // Nothing is left to collect.
    EXPECT_EQ(collect(), 0u);
    // The cycle of inner with itself is undone by hand; otherwise inner would outlive held and
    // upset the count in TearDown().
    free_svalue(&inner->item[0]);
    inner->item[0] = svalue_int_zero;
    free_array(held);
}

TEST_F(ArrayCollection, MarkingLeavesExactlyTheUnmarkedBehindTheBoundary) {
    array *held = allocate_array(1), *reached = allocate_array(1);
    array *g1 = allocate_array(1), *g2 = allocate_array(1);
    store(&held->item[0], array_value(reached));
    store(&g1->item[0], array_value(g2));
    store(&g2->item[0], array_value(g1));
    free_array(reached);
    free_array(g1);
    free_array(g2);
    // The reached array, older than the garbage, must move in front of it.
    init_gc_markers(16);
    // The check pass accounts for references found inside arrays. The only reference to reached
    // comes from held, so it is flagged as not referenced from outside until marking arrives at it
    // through held.
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_arrays();
    EXPECT_TRUE(find_gc_marker(reached)->flags & GC_NOT_REFERENCED);
    // The boundary starts at the head of the list, with every array behind it. Marking then moves
    // the arrays it reaches in front.
    gc_internal_array = first_array;
    Vesk_in_gc = GC_PASS_MARK;
    gc_mark_all_arrays();
    call_queue_run(&gc_mark_queue);
    size_t unmarked = 0;
    bool behind = false;
    for (array *a = first_array; a; a = a->next) {
        if (a == gc_internal_array) behind = true;
        gc_marker *m = find_gc_marker(a);
        bool marked = m && (m->flags & GC_MARKED);
        // The two must differ for every array: marked ones stand before the boundary, unmarked
        // ones from the boundary on.
        EXPECT_NE(marked, behind);
        unmarked += !marked;
    }
    EXPECT_EQ(unmarked, 2u);
    EXPECT_TRUE(find_gc_marker(reached)->flags & GC_MARKED);
    EXPECT_FALSE(find_gc_marker(reached)->flags & GC_NOT_REFERENCED);
    // The remaining passes are run so that g1 and g2, the two unmarked arrays, are really freed
    // and the list is whole again.
    Vesk_in_gc = GC_PASS_CYCLE;
    gc_cycle_check_all_arrays();
    Vesk_in_gc = GC_PASS_FREE;
    gc_free_unreferenced_arrays();
    Vesk_in_gc = 0;
    free_all_gc_markers();
    free_array(held);
}

TEST_F(ArrayCollection, WeakElementsDoNotKeepThingsAlive) {
    struct Case {
        const char *what;
        bool held_elsewhere;
        type_field kinds;
        // When the only reference goes, the array bit is replaced by the int bit. With 0x80 set,
        // the old bits stay and BIT_INT is only added. A slot that keeps its target leaves the
        // field as it was.
        type_field kinds_after;
    };
    const Case cases[] = {
        {"only reference", false, BIT_ARRAY | BIT_INT, BIT_INT},
        {"only reference, kinds being replaced", false, BIT_ARRAY | 0x80,
         BIT_ARRAY | 0x80 | BIT_INT},
        {"held elsewhere too", true, BIT_ARRAY, BIT_ARRAY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array *weak = array_set_flags(allocate_array(1), ARRAY_FLAG_WEAK);
        array *target = allocate_array(1);
        store(&weak->item[0], array_value(target));
        // Set after the store so that each row begins with exactly its own bits.
        weak->type_field = c.kinds;
        // Without this reference the weak slot is the only holder, and the target counts as
        // garbage.
        if (!c.held_elsewhere) free_array(target);
        EXPECT_EQ(collect(), c.held_elsewhere ? 0u : 1u);
        EXPECT_EQ(weak->type_field, c.kinds_after);
        if (c.held_elsewhere) {
            EXPECT_EQ(weak->item[0].u.array, target);
            free_array(target);
        } else {
            EXPECT_TRUE(is_destructed_zero(weak->item[0]));
        }
        free_array(weak);
    }
}

// x is held by the weak slot and by y, and y by x, so nothing outside keeps the pair alive. Both
// are collected, and the slot must not be left pointing at x.
TEST_F(ArrayCollection, WeakPassClearsReferencesIntoGarbage) {
    array *weak = array_set_flags(allocate_array(1), ARRAY_FLAG_WEAK);
    array *x = allocate_array(1), *y = allocate_array(1);
    store(&weak->item[0], array_value(x));
    weak->type_field = BIT_ARRAY;
    store(&x->item[0], array_value(y));
    store(&y->item[0], array_value(x));
    free_array(x);
    free_array(y);
    // x has a strong reference too, so only the weak pass clears it.
    EXPECT_EQ(collect(), 2u);
    EXPECT_TRUE(is_destructed_zero(weak->item[0]));
    EXPECT_EQ(weak->type_field, BIT_INT);
    free_array(weak);
}

TEST_F(ArrayCollection, TouchPassesCountEveryArray) {
    array *a = allocate_array(1);
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    EXPECT_EQ(gc_touch_all_arrays(), listed_arrays());
    Vesk_in_gc = GC_PASS_POSTTOUCH;
    EXPECT_EQ(gc_touch_all_arrays(), listed_arrays());
    // The flag belongs to the second touch pass, and the same markers have to last through both.
    EXPECT_TRUE(find_gc_marker(a)->flags & GC_TOUCHED_AFTER);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    free_array(a);
}

TEST_F(ArrayCollection, MemoryCountHasEveryListedArrayWithItsSlots) {
    size_t num = 0, bytes = 0;
    count_memory_in_arrays(&num, &bytes);
    EXPECT_EQ(num, listed_arrays());
    // The two shared empty arrays are always there, with no slots.
    EXPECT_GE(num, 2u);
    EXPECT_GE(bytes, 2 * sizeof(array));
    // The array has 3 slots in use and 2 spare ones. Memory is counted for all 5, so spare room is
    // included.
    array *a = real_allocate_array(3, 2);
    size_t num_after = 0, bytes_after = 0;
    count_memory_in_arrays(&num_after, &bytes_after);
    EXPECT_EQ(num_after, num + 1);
    EXPECT_EQ(bytes_after, bytes + sizeof(array) + 5 * sizeof(svalue));
    free_array(a);
}

namespace {
void touch_broken_list(bool head) {
    array *a = allocate_array(1);
    // The new array becomes the head of the list, with a behind it. One case gives the head a
    // predecessor it must not have, the other removes the link from a back to the head.
    allocate_array(1);
    if (head)
        first_array->prev = a;
    else
        a->prev = nullptr;
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    gc_touch_all_arrays();
}
} // namespace

TEST(ArrayCollectionDeathTest, BrokenListIsFatal) {
    // The messages differ only in the case of their first letter. Matching is case-sensitive, so
    // each line proves that its own check fired, the first for the head and the second for a later
    // array.
    EXPECT_EXIT(touch_broken_list(true), ExitedWithCode(250), "error in array link list.\n");
    EXPECT_EXIT(touch_broken_list(false), ExitedWithCode(250), "Error in array link list.\n");
}
