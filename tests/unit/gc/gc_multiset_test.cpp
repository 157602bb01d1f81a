/*
 * Checks what collector runs do with multisets: freeing cycles, dropping weak elements, and
 * keeping nodes that iterators point at when several multisets share one block. Most tests drop
 * their own references, call collect() and compare the number of things freed, then look at the
 * block itself. One test applies random changes to real multisets and to simple models side by
 * side. Others run a single pass by hand with Vesk_in_gc set, or record the hooks that a memory
 * visit calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gc/gc_markers_internal.h"
#include "gc/gc_visit.h"
#include "support/gc_test_support.h"
#include "support/multiset_support.h"
#include "values/multiset_build.h"

using ::testing::ExitedWithCode;

namespace {
// Multisets can hold and be held by arrays and mappings, so the balance at the end of a test
// covers all three lists.
class MultisetCollection : public InterpreterTest {
  protected:
    void SetUp() override { things_before = listed_arrays() + listed_mappings() + listed_multisets(); }
    void TearDown() override {
        EXPECT_EQ(listed_arrays() + listed_mappings() + listed_multisets(), things_before);
        InterpreterTest::TearDown();
    }
    size_t things_before = 0;
};

void insert(multiset *m, svalue v) { multiset_insert(m, &v); }

// Its elements do not keep things alive: an array that nothing else holds is removed by the next
// run, unless the block is held from outside.
multiset *weak_multiset() {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    multiset_set_flags(m, VESK_WEAK_INDICES);
    return m;
}

// Inserts an array that nothing else holds; the array.
array *insert_lone_array(multiset *m) {
    array *a = allocate_array(1);
    insert(m, array_value(a));
    free_array(a);
    return a;
}
} // namespace

TEST_F(MultisetCollection, CyclesThroughMultisetsAndMappingsAreFreedByOneRun) {
    // A multiset holding itself.
    multiset *self = real_allocate_multiset(0, 0, nullptr);
    insert(self, multiset_value(self));
    free_multiset(self);
    // A multiset and an array holding each other.
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    array *a = allocate_array(1);
    insert(m, array_value(a));
    store(&a->item[0], multiset_value(m));
    free_multiset(m);
    free_array(a);
    // A multiset in a mapping's value that holds the mapping.
    multiset *in_mapping = real_allocate_multiset(0, 0, nullptr);
    mapping *map = allocate_mapping(1);
    svalue key = int_value(1), value = multiset_value(in_mapping);
    mapping_insert(map, &key, &value);
    insert(in_mapping, mapping_value(map));
    free_multiset(in_mapping);
    free_mapping(map);
    // Two multisets sharing one block, both held by the block's own array.
    array *both = allocate_array(2);
    multiset *first = real_allocate_multiset(0, 0, nullptr);
    insert(first, array_value(both));
    // The array must go in before the copy is made. A change to one sharer does not show in the
    // other, so a later insertion would leave second without the array.
    multiset *second = copy_multiset(first);
    store(&both->item[0], multiset_value(first));
    store(&both->item[1], multiset_value(second));
    free_multiset(first);
    free_multiset(second);
    free_array(both);
    // The multiset self, then m and a, then in_mapping and map, then first, second and both: 1 + 2
    // + 2 + 3 = 8. Blocks are not counted.
    EXPECT_EQ(collect(), 8u);
}

TEST_F(MultisetCollection, MultisetsReachedFromOutsideAndTheirElementsLive) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    array *held = allocate_array(1);
    insert(m, array_value(held));
    store(&held->item[0], multiset_value(m));
    free_array(held);
    // The array is held only by m and m also by the array, but the test still holds m, so nothing
    // in the cycle may go.
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(multiset_sizeof(m), 1);
    check_block(m);
    // Break the cycle.
    free_svalue(&held->item[0]);
    // The slot gets a plain integer because its reference to m has just been released; the array
    // would otherwise release it again when it is freed.
    held->item[0] = int_value(0);
    free_multiset(m);
    // With the cycle broken, plain reference counting has freed both, and the run finds nothing.
    EXPECT_EQ(collect(), 0u);
}

TEST_F(MultisetCollection, WeakElementsGoWhenNothingElseHoldsThem) {
    multiset *m = weak_multiset();
    insert_lone_array(m);
    array *kept = allocate_array(1);
    insert(m, array_value(kept));
    insert(m, int_value(7));
    // Only the lone array goes. The other array is still held by the test, and the integer is
    // nothing the collector could free.
    EXPECT_EQ(collect(), 1u);
    EXPECT_EQ(multiset_sizeof(m), 2);
    // BIT_ARRAY has to stay in the mask, since kept is still an element.
    EXPECT_EQ(m->msd->ind_types, BIT_INT | BIT_ARRAY);
    check_block(m);
    free_multiset(m);
    EXPECT_EQ(kept->refs, 1);
    free_array(kept);
}

TEST_F(MultisetCollection, WeakElementsStayWhileTheBlockIsHeldFromOutside) {
    multiset *m = weak_multiset();
    insert_lone_array(m);
    multiset_data *md = m->msd;
    md->refs++; // as an operation in progress holds it
    // The block now has two references and the run finds only the one from m. The other must come
    // from outside, so even a weak element stays until md->refs is lowered again.
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(multiset_sizeof(m), 1);
    md->refs--;
    EXPECT_EQ(collect(), 1u);
    EXPECT_EQ(multiset_sizeof(m), 0);
    free_multiset(m);
}

// An iterator held through any multiset sharing a block keeps its node: the
// removed element becomes a deleted node that leads on to the next one, and
// the block is not compacted. The sharers are listed newest first, so the
// check pass reaches the block first through the one without the iterator.
TEST_F(MultisetCollection, AnIteratorThroughAnySharerKeepsItsNode) {
    for (bool through_older : {false, true}) {
        SCOPED_TRACE(through_older ? "iterator on the older sharer" : "iterator on the newer sharer");
        multiset *older = weak_multiset();
        // The integers 0 to 11 and the array make 13 nodes. Deleting 0 to 10 leaves 2 elements in
        // a block with much free room, which gives a run a reason to shrink it if it overlooked
        // the iterator. All this happens before the copy, so that both multisets share the result.
        for (INT_TYPE v = 0; v < 12; v++) insert(older, int_value(v));
        insert_lone_array(older);
        for (INT_TYPE v = 0; v < 12; v++) {
            svalue s = int_value(v);
            if (v != 11) multiset_delete(older, &s);
        }
        multiset *newer = copy_multiset(older);
        multiset *iterated = through_older ? older : newer;
        // The array sorts after the integers: the last element.
        int32_t index = multiset_last(iterated);
        multiset_data *md = older->msd;
        int32_t allocsize = md->allocsize;
        EXPECT_EQ(collect(), 1u);
        // An index means something only within its own block, so neither the block nor its size
        // may change while the iterator is held.
        EXPECT_EQ(older->msd, md);
        EXPECT_EQ(md->allocsize, allocsize);
        EXPECT_TRUE(msnode_is_deleted(iterated, index));
        // The array was the last element, so nothing follows its deleted node and the result is
        // -1, the end. Going back must still lead to 11, the one element left.
        EXPECT_EQ(multiset_next(iterated, index), -1);
        int32_t before = multiset_prev(iterated, index);
        ASSERT_GE(before, 0);
        EXPECT_EQ(msnode_element(&multiset_nodes(md)[before]).u.integer, 11);
        // The size counts live elements and not nodes, and it is the same through either sharer.
        EXPECT_EQ(multiset_sizeof(newer), 1);
        check_block(iterated);
        // Given back through the multiset it was taken from, while that multiset still exists.
        do_sub_msnode_ref(iterated);
        free_multiset(newer);
        free_multiset(older);
    }
}

// Random insertions, removals, copies, iterators and collector runs on
// multisets that share blocks: every held iterator's node keeps its element,
// or is a deleted node once the element is gone, and each multiset holds
// what a model of it says.
TEST_F(MultisetCollection, RandomChangesWithIteratorsThroughSharers) {
    constexpr int slots = 4;
    // The fixed seed gives the same sequence every time, so the step named in a failure can be
    // reached again.
    std::mt19937 random(11);
    // What one multiset should hold. Integers are listed by value, while the arrays are only
    // counted, since each one inserted is a new element.
    struct model {
        multiset *m;
        std::vector<INT_TYPE> ints; // sorted
        size_t arrays = 0;          // held only weakly: gone after a run
    };
    // What a held iterator should see. The element is copied without a reference: its pointer is
    // compared but never followed, because a run may already have freed the array. Once removed is
    // set it stays set, even if an equal integer is inserted again, as the held node remains a
    // deleted one.
    struct iterator {
        int slot;
        int32_t index;
        svalue element;
        bool removed;
    };
    std::vector<model> models(slots);
    models[0].m = weak_multiset();
    // All slots start out sharing one empty block; the first change to a slot has to part it from
    // the others.
    for (int i = 1; i < slots; i++) models[size_t(i)].m = copy_multiset(models[0].m);
    std::vector<iterator> iterators;
    // Gives back the node references taken through one slot. This has to happen before the slot's
    // multiset is freed or replaced, as do_sub_msnode_ref() needs it.
    auto release_iterators = [&](int slot) {
        for (size_t i = 0; i < iterators.size();) {
            if (iterators[i].slot != slot) {
                i++;
                continue;
            }
            do_sub_msnode_ref(models[size_t(slot)].m);
            // The index i is not advanced, because erase() has moved the next iterator into this
            // place.
            iterators.erase(iterators.begin() + ptrdiff_t(i));
        }
    };
    for (int step = 0; step < 600; step++) {
        int slot = int(random() % slots);
        model &md = models[size_t(slot)];
        // Just 24 different values, so that insertions often meet an element already there and
        // deletions often find one.
        INT_TYPE v = INT_TYPE(random() % 24);
        svalue s = int_value(v);
        switch (random() % 8) {
            case 0: case 1:
                insert(md.m, s);
                // Inserting an integer that is already present adds nothing, so the model keeps
                // each value once.
                if (!std::binary_search(md.ints.begin(), md.ints.end(), v))
                    md.ints.insert(std::lower_bound(md.ints.begin(), md.ints.end(), v), v);
                break;
            case 2: {
                bool present = std::binary_search(md.ints.begin(), md.ints.end(), v);
                EXPECT_EQ(multiset_delete(md.m, &s), present ? 1 : 0);
                if (present) md.ints.erase(std::lower_bound(md.ints.begin(), md.ints.end(), v));
                // Only iterators of this slot lose their element. A multiset that shared the block
                // until now still has v, and so do the iterators through it.
                for (iterator &it : iterators)
                    if (it.slot == slot && it.element.type == T_INT && it.element.u.integer == v) it.removed = true;
                break;
            }
            case 3:
                insert_lone_array(md.m);
                md.arrays++;
                break;
            case 4: case 5: {
                int32_t n = multiset_sizeof(md.m);
                // With no elements the remainder below would be taken by zero.
                if (!n) break;
                // Takes a node reference as well, which stays held until release_iterators() runs
                // for this slot.
                int32_t index = multiset_get_nth(md.m, int32_t(random() % uint32_t(n)));
                iterators.push_back({slot, index, msnode_element(&multiset_nodes(md.m->msd)[index]), false});
                break;
            }
            case 6: {
                int from = int(random() % slots);
                // The old multiset is freed before the copy is made, so it must not be the one to
                // copy from.
                if (from == slot) break;
                release_iterators(slot);
                free_multiset(md.m);
                // Copies the integers and the array count, but also the other slot's pointer. The
                // next line replaces that pointer with a copy of its own; otherwise two slots
                // would free the same multiset.
                md = models[size_t(from)];
                md.m = copy_multiset(md.m);
                break;
            }
            case 7:
                collect();
                // All the multisets are weak and the test holds none of the arrays, so a run
                // empties every slot of them, whichever slot was picked. Iterators do not keep an
                // array alive either; they only keep its node, now deleted.
                for (model &each : models) each.arrays = 0;
                for (iterator &it : iterators)
                    if (it.element.type == T_ARRAY) it.removed = true;
                break;
        }
        // Every slot is checked after every step and not just the changed one, since damage done
        // through a shared block would show in another sharer.
        for (const model &each : models) {
            // Iterators released while their block was shared leave its
            // deleted nodes behind.
            check_block(each.m, true);
            EXPECT_EQ(multiset_sizeof(each.m), int32_t(each.ints.size() + each.arrays));
            std::vector<INT_TYPE> ints;
            // The walk goes in sorted order, so the integers can be compared with the model
            // directly. Arrays are passed over here; the size check has accounted for them.
            for (rb_node *n = rb_first(each.m->msd->root); n; n = rb_next(n)) {
                svalue e = msnode_element(as_msnode(n));
                if (e.type == T_INT) ints.push_back(e.u.integer);
            }
            EXPECT_EQ(ints, each.ints);
        }
        for (const iterator &it : iterators) {
            multiset *m = models[size_t(it.slot)].m;
            // The block is looked up anew at each step, because a change may have given the
            // multiset another one. The index must still lead to the same node there.
            const msnode *n = &multiset_nodes(m->msd)[it.index];
            if (it.removed) {
                EXPECT_EQ(n->rb.flags, MSNODE_DELETED) << "step " << step;
            } else {
                svalue e = msnode_element(n);
                EXPECT_TRUE(e.type == it.element.type && e.u.ptr == it.element.u.ptr) << "step " << step;
            }
        }
        // A broken multiset would fail again at each later step, so the first failure ends the
        // loop.
        if (HasFailure()) break;
    }
    for (int slot = 0; slot < slots; slot++) {
        release_iterators(slot);
        free_multiset(models[size_t(slot)].m);
    }
    collect();
}

TEST_F(MultisetCollection, ASharedBlockIsReportedOnce) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    array *element = allocate_array(1);
    insert(m, array_value(element));
    free_array(element);
    multiset *copy = copy_multiset(m);
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_multisets();
    // Both multisets point at the block, which gives 2, but its elements are reported during one
    // walk only. Reporting them for each sharer would give element 2 references where it has 1.
    EXPECT_EQ(find_gc_marker(m->msd)->refs, 2);
    EXPECT_EQ(find_gc_marker(element)->refs, 1);
    EXPECT_TRUE(find_gc_marker(element)->flags & GC_NOT_REFERENCED);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(multiset_sizeof(copy), 1);
    free_multiset(copy);
    free_multiset(m);
}

TEST_F(MultisetCollection, MultisetsOfIntegersAreNotWalked) {
    multiset *m = of_ints({1, 2, 3});
    multiset *copy = copy_multiset(m);
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_multisets();
    gc_marker *marker = find_gc_marker(m->msd);
    ASSERT_NE(marker, nullptr);
    // The two references found, from m and copy, are all that the block has. It is therefore
    // marked as seen but not as held from outside.
    EXPECT_EQ(marker->refs, 2);
    EXPECT_TRUE(marker->flags & MSD_GC_SEEN);
    EXPECT_FALSE(marker->flags & MSD_GC_EXTERNAL);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(ints_of(m), (std::vector<INT_TYPE>{1, 2, 3}));
    free_multiset(copy);
    free_multiset(m);
}

namespace {
void touch_broken_list() {
    real_allocate_multiset(0, 0, nullptr);
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    // The older multiset is m->next, as new ones are listed first. Clearing its link back leaves a
    // list whose neighbours disagree, which the touch pass must notice.
    m->next->prev = nullptr;
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    gc_touch_all_multisets();
}
} // namespace

TEST(MultisetCollectionDeathTest, BrokenListIsFatal) {
    EXPECT_EXIT(touch_broken_list(), ExitedWithCode(250), "Error in multiset link list.\n");
}

namespace {
// One call of a visit hook. Entering and leaving give the kind of thing and no function; a
// reference gives its type and the function that would visit the target. The default comparison
// lets whole sequences be compared, order included.
struct Event {
    char what; // 'e'nter, 'r'eference, 'l'eave
    void *thing;
    int kind_or_ref_type;
    visit_thing_fn *visit_fn;
    bool operator==(const Event &) const = default;
};
std::vector<Event> events;

void note_enter(void *thing, int kind, void *) { events.push_back({'e', thing, kind, nullptr}); }
void note_leave(void *thing, int kind, void *) { events.push_back({'l', thing, kind, nullptr}); }
// Only records the reference and does not call fn, so a visit stays with the one thing it was
// started on.
void note_ref(void *thing, int ref_type, visit_thing_fn *fn, void *) {
    events.push_back({'r', thing, ref_type, fn});
}
} // namespace

TEST_F(MultisetCollection, VisitsReportTheBlockAndItsCountedElements) {
    EXPECT_EQ(visit_fn_from_type[T_MULTISET], visit_multiset);
    EXPECT_EQ(type_from_visit_fn(visit_multiset), T_MULTISET);
    visit_enter = note_enter;
    visit_ref = note_ref;
    visit_leave = note_leave;
    multiset *m = weak_multiset();
    array *a = allocate_array(1);
    vesk_string *s = make_shared_string("element");
    insert(m, int_value(5));
    insert(m, array_value(a));
    insert(m, string_value(s));
    multiset_data *md = m->msd;
    struct Case {
        const char *what;
        void (*visit)(void *, int, void *);
        void *thing;
        int action;
        std::vector<Event> events;
        size_t bytes;
    };
    // The multiset reports nothing but its block, as an internal reference. The block reports the
    // array and the string, weak because the multiset is, and leaves out the integer 5, which has
    // no count. Bytes are added under VISIT_COUNT_BYTES only: the block's size follows from
    // allocsize, the room it has, and not from its three elements.
    const Case cases[] = {
        {"the multiset", visit_multiset, m, VISIT_COUNT_BYTES,
         {{'e', m, T_MULTISET, nullptr}, {'r', md, REF_TYPE_INTERNAL, visit_multiset_data}, {'l', m, T_MULTISET, nullptr}},
         sizeof(multiset)},
        {"the block", visit_multiset_data, md, VISIT_COUNT_BYTES,
         {{'e', md, MULTISET_DATA_KIND, nullptr},
          {'r', a, REF_TYPE_WEAK, visit_array},
          {'r', s, REF_TYPE_WEAK, visit_string},
          {'l', md, MULTISET_DATA_KIND, nullptr}},
         multiset_data_size(size_t(md->allocsize))},
        {"cyclic kinds only", visit_multiset_data, md, VISIT_COMPLEX_ONLY,
         {{'e', md, MULTISET_DATA_KIND, nullptr},
          {'r', a, REF_TYPE_WEAK, visit_array},
          {'r', s, REF_TYPE_WEAK, visit_string},
          {'l', md, MULTISET_DATA_KIND, nullptr}},
         0},
        {"no references", visit_multiset_data, md, VISIT_NO_REFS,
         {{'e', md, MULTISET_DATA_KIND, nullptr}, {'l', md, MULTISET_DATA_KIND, nullptr}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The hooks only append, so the list has to be emptied before each row.
        events.clear();
        mc_counted_bytes = 0;
        c.visit(c.thing, c.action, nullptr);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(mc_counted_bytes, c.bytes);
    }
    free_multiset(m);
    free_array(a);
    free_string(s);
}
