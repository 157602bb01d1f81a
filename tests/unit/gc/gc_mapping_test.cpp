/*
 * Checks what collector runs do with mappings: which cycles are freed, when weak entries go and
 * how a block shared by copies is counted. Most tests build things, drop their own references and
 * compare the result of collect(), the number of things freed, with the number expected. Others
 * drive a single pass by hand: they set up markers, set Vesk_in_gc to the pass, call its function,
 * then reset both before going on. Entries are made by insert(), which also manages container
 * keys.
 */
#include <gtest/gtest.h>

#include "support/gc_test_support.h"
#include "gc/gc_markers_internal.h"

using ::testing::ExitedWithCode;

namespace {
// A test must leave as many listed arrays and mappings as it found. Something a run failed to free
// is noticed here even if the test itself does not look for it.
class MappingCollection : public InterpreterTest {
  protected:
    void SetUp() override { things_before = listed_arrays() + listed_mappings(); }
    void TearDown() override {
        EXPECT_EQ(listed_arrays() + listed_mappings(), things_before);
        InterpreterTest::TearDown();
    }
    size_t things_before = 0;
};

// Containers cannot be hashed yet, so an entry with a container key is made
// by hand: inserted under an integer key whose slot then gets the key.
void insert(mapping *m, svalue key, svalue value) {
    if (key.type == T_INT) {
        mapping_insert(m, &key, &value);
        return;
    }
    // Counts up from 1000000, far from the small integer keys the tests use, so the search below
    // cannot pick one of their entries.
    static INT_TYPE placeholder = 1000000;
    svalue stand_in = int_value(placeholder++);
    mapping_insert(m, &stand_in, &value);
    mapping_data *md = m->data;
    for (INT_TYPE e = 0; e < md->hashsize; e++)
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k))
            if (k->ind.type == T_INT && k->ind.u.integer == stand_in.u.integer) store(&k->ind, key);
    // The insertion saw only an integer key. The mask has to name the container type as well, or
    // it would say that the block has no such keys.
    md->ind_types |= type_field_of(key.type);
}
} // namespace

TEST_F(MappingCollection, CyclesThroughMappingsAreFreed) {
    mapping *self = allocate_mapping(1);
    insert(self, int_value(1), mapping_value(self));
    // Drops the test's reference only. The mapping's own value still holds it, so its count cannot
    // reach zero without the collector.
    free_mapping(self);
    mapping *m = allocate_mapping(1);
    array *a = allocate_array(1);
    insert(m, array_value(a), int_value(0)); // a key
    store(&a->item[0], mapping_value(m));
    free_mapping(m);
    free_array(a);
    // Copies sharing one block, both held by the block's own array.
    mapping *first = allocate_mapping(1), *second = copy_mapping(first);
    array *both = allocate_array(2);
    store(&both->item[0], mapping_value(first));
    store(&both->item[1], mapping_value(second));
    insert(first, int_value(0), array_value(both));
    free_mapping(first);
    free_mapping(second);
    free_array(both);
    // The mapping self, then m and a, then first, second and both: 1 + 2 + 3 = 6. The data blocks
    // are not counted.
    EXPECT_EQ(collect(), 6u);
}

TEST_F(MappingCollection, SharedBlockIsReportedOnce) {
    mapping *m = allocate_mapping(1);
    array *value = allocate_array(1);
    insert(m, int_value(1), array_value(value));
    free_array(value);
    mapping *copy = copy_mapping(m);
    init_gc_markers(16);
    // Takes the place of a run that has reached its check pass. It must be 0 again, and the
    // markers gone, before the real run below.
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_mappings();
    // The block is reached from m and from copy, which makes 2, but its contents are walked once.
    // A second walk would report 2 references to value, which has only 1.
    EXPECT_EQ(find_gc_marker(m->data)->refs, 2);
    EXPECT_EQ(find_gc_marker(value)->refs, 1);
    EXPECT_TRUE(find_gc_marker(value)->flags & GC_NOT_REFERENCED);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(low_mapping_lookup(copy, &svalue_int_one)->u.array, value);
    free_mapping(copy);
    free_mapping(m);
}

TEST_F(MappingCollection, WeakEntriesGoWhenTheirWeakSideDies) {
    enum Side { KEY, VALUE };
    struct Case {
        const char *what;
        int flags;
        Side only_reference; // the side whose array nothing else holds
        bool removed;
    };
    // An entry goes only if the side that died is a weak one. With weak values the entry still
    // holds its key firmly, so an array that only the key slot refers to lives on and the entry
    // stays.
    const Case cases[] = {
        {"weak values, dead value", VESK_WEAK_VALUES, VALUE, true},
        {"weak values, dead key", VESK_WEAK_VALUES, KEY, false},
        {"weak keys, dead key", VESK_WEAK_INDICES, KEY, true},
        {"weak keys, dead value", VESK_WEAK_INDICES, VALUE, false},
        {"both weak, dead key", VESK_WEAK_BOTH, KEY, true},
        {"both weak, dead value", VESK_WEAK_BOTH, VALUE, true},
        {"not weak", 0, VALUE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mapping *m = allocate_mapping(2);
        mapping_set_flags(m, c.flags);
        array *key = allocate_array(1), *value = allocate_array(1);
        insert(m, array_value(key), array_value(value));
        // A plain entry that no run may remove. Once the other is gone it is the only one, so both
        // type masks must shrink to BIT_INT.
        insert(m, int_value(7), int_value(8));
        array *kept = c.only_reference == KEY ? value : key;
        free_array(c.only_reference == KEY ? key : value);
        // Only the dead array is counted: the test still holds the mapping and the array on the
        // other side.
        EXPECT_EQ(collect(), c.removed ? 1u : 0u);
        EXPECT_EQ(m->data->size, c.removed ? 1 : 2);
        if (c.removed) {
            EXPECT_EQ(m->data->ind_types, BIT_INT);
            EXPECT_EQ(m->data->val_types, BIT_INT);
            EXPECT_EQ(kept->refs, 1); // the entry's other side was released
        }
        free_mapping(m);
        free_array(kept);
    }
}

TEST_F(MappingCollection, WeakEntriesStayWhileTheBlockIsHeld) {
    mapping *m = allocate_mapping(1);
    mapping_set_flags(m, VESK_WEAK_VALUES);
    array *value = allocate_array(1);
    insert(m, int_value(1), array_value(value));
    free_array(value);
    // As an iterator holds the block.
    mapping_data *md = m->data;
    md->refs++;
    md->valrefs++;
    // The raised counts have no holder that the run can find, so the block counts as held from
    // outside and its entry stays. With the counts lowered, the next run frees the one array.
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(md->size, 1);
    md->refs--;
    md->valrefs--;
    EXPECT_EQ(collect(), 1u);
    EXPECT_EQ(md->size, 0);
    free_mapping(m);
}

TEST_F(MappingCollection, TouchPassesCountEveryMapping) {
    mapping *a = allocate_mapping(0), *b = allocate_mapping(0);
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    EXPECT_EQ(gc_touch_all_mappings(), listed_mappings());
    Vesk_in_gc = 0;
    free_all_gc_markers();
    free_mapping(a);
    free_mapping(b);
}

namespace {
void touch_broken_list() {
    allocate_mapping(0);
    mapping *m = allocate_mapping(0);
    // New mappings go to the front of the list, so m->next is the mapping made just before m.
    // Without its link back, the two neighbours no longer agree.
    m->next->prev = nullptr;
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    gc_touch_all_mappings();
}
} // namespace

// EXPECT_EXIT runs the statement in a child process, so the damaged list and the mappings left in
// it never reach the other tests.
TEST(MappingCollectionDeathTest, BrokenListIsFatal) {
    EXPECT_EXIT(touch_broken_list(), ExitedWithCode(250), "Error in mapping link list.\n");
}
