/*
 * Checks the collector from the bottom up: first the hash that finds a record by a thing's
 * address, then markers, holds and touches. The collector tests play the run themselves: they make
 * the marker table, set the global Vesk_in_gc to a pass, call a routine and read the marker's
 * flags and counts. Later passes build on what the check pass reported, so references are reported
 * before the pass is switched. The fixtures set the pass back to 0 and free the markers, so that
 * no state leaks into the next test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "values/array.h"
#include "program/callable.h"
#include "gc/gc.h"
#include "gc/gc_markers.h"
#include "gc/gc_svalue.h"
#include "support/interpreter_support.h"
#include "types/literal_types.h"
#include "base/pointer_hash_internal.h"
#include "types/vesk_types.h"
#include "gc/gc_markers_internal.h"

using ::testing::ExitedWithCode;

namespace {
struct test_record {
    test_record *next;
    void *thing;
    int value;
};

// Shared by the hashes of new_hash(), so a test that skipped free_all() would leave records here
// and upset the zero count that FindGetRemoveAndMove expects at its end.
block_allocator test_records = BA_INIT(sizeof(test_record), 16);

pointer_hash<test_record> new_hash(size_t n, bool grows) {
    pointer_hash<test_record> h = {nullptr, 0, 0, &test_records, grows};
    h.init(n);
    return h;
}

// Stand-ins for collectable things: only the count in the first word matters.
struct thing {
    int32_t refs;
};
} // namespace

// The expected buckets are fixed numbers, so a change of the hash function shows here. Masking the
// low bits would not do: 0x10 & 7 is 0, while bucket 1 is expected.
TEST(PointerHash, BucketsMixTheAddressBits) {
    const struct {
        uintptr_t address;
        size_t buckets, bucket;
    } cases[] = {
        {0x12345678, 1024, 439},
        {0x7f0012345ab0, 256, 170},
        {0xdeadbeef, 65536, 7408},
        {0x10, 8, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pointer_hash_bucket(reinterpret_cast<void *>(c.address), c.buckets), c.bucket);
}

TEST(PointerHash, SizeIsRoundedUpToAPowerOfTwo) {
    const size_t cases[][2] = {{0, 1}, {1, 1}, {5, 8}, {8, 8}, {1000, 1024}};
    for (const auto &c : cases) {
        auto h = new_hash(c[0], false);
        EXPECT_EQ(h.bucket_count, c[1]) << c[0];
        h.free_all();
    }
}

TEST(PointerHash, FindGetRemoveAndMove) {
    auto h = new_hash(4, false);
    std::vector<thing> things(40);
    // The first get() of an address makes its record, and the index stored there tells later
    // whether the right one came back. Forty things in four buckets average ten to a bucket, so
    // lookups must tell apart things that share one.
    for (auto &t : things) h.get(&t)->value = int(&t - things.data());
    EXPECT_EQ(h.count, 40u);
    EXPECT_EQ(h.bucket_count, 4u); // this one does not grow
    for (auto &t : things) {
        ASSERT_NE(h.find(&t), nullptr);
        EXPECT_EQ(h.find(&t)->value, &t - things.data());
        EXPECT_EQ(h.get(&t), h.find(&t));
    }
    EXPECT_TRUE(h.remove(&things[3]));
    EXPECT_FALSE(h.remove(&things[3]));
    EXPECT_EQ(h.find(&things[3]), nullptr);
    EXPECT_EQ(h.count, 39u);
    thing moved;
    h.move(&things[5], &moved);
    EXPECT_EQ(h.find(&things[5]), nullptr);
    EXPECT_EQ(h.find(&moved)->value, 5);
    EXPECT_EQ(h.get(&things[3])->value, 0); // a new record is zeroed
    h.free_all();
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(ba_count(&test_records), 0u);
}

TEST(PointerHash, GrowingHashDoublesAtFourPerBucket) {
    auto h = new_hash(4, true);
    std::vector<thing> things(33);
    for (size_t i = 0; i < 15; i++) h.make(&things[i]);
    EXPECT_EQ(h.bucket_count, 4u);
    h.make(&things[15]); // (15 + 1) / 4 reaches 4
    EXPECT_EQ(h.bucket_count, 8u);
    // With 8 buckets the next doubling comes at the 32nd record, 32 / 4 = 8. The 33rd leaves the
    // 16 buckets alone, as 33 / 4 is 8 again.
    for (size_t i = 16; i < 33; i++) h.make(&things[i]);
    EXPECT_EQ(h.bucket_count, 16u);
    for (auto &t : things) EXPECT_NE(h.find(&t), nullptr);
    h.free_all();
}

namespace {
void move_unknown() {
    auto h = new_hash(4, false);
    thing a, b;
    h.move(&a, &b);
}
// 2^62 is a power of two already, so rounding up leaves it; at eight bytes a bucket the table
// would take 2^65 bytes, more than a 64-bit size_t can express.
void hash_too_large() {
    new_hash(size_t(1) << 62, false);
}
} // namespace

TEST(PointerHashDeathTest, Failures) {
    EXPECT_EXIT(move_unknown(), ExitedWithCode(250), "The block to move wasn't found.\n");
    EXPECT_EXIT(hash_too_large(), ExitedWithCode(17), "^Fatal: out of memory.\n$");
}

namespace {
class Collector : public ::testing::Test {
  protected:
    void SetUp() override {
        init_gc_markers(64);
        gc_weak_ref_count = 0;
        Vesk_in_gc = GC_PASS_CHECK;
    }
    void TearDown() override {
        Vesk_in_gc = 0;
        free_all_gc_markers();
    }
};
} // namespace

TEST_F(Collector, CheckCountsInternalReferences) {
    thing t{3};
    real_gc_check(&t);
    real_gc_check(&t);
    EXPECT_EQ(find_gc_marker(&t)->refs, 2);
    EXPECT_FALSE(find_gc_marker(&t)->flags & GC_NOT_REFERENCED);
    real_gc_check(&t);
    EXPECT_TRUE(find_gc_marker(&t)->flags & GC_NOT_REFERENCED);

    // A weak report counts in refs as well. When the second one brings refs to the thing's own
    // count of 2 and both were weak, weak_refs turns from a count into the mark -1, while
    // gc_weak_ref_count goes on to 2.
    thing w{2};
    real_gc_check_weak(&w);
    EXPECT_EQ(find_gc_marker(&w)->weak_refs, 1);
    real_gc_check_weak(&w);
    EXPECT_EQ(find_gc_marker(&w)->weak_refs, -1); // all of them weak internal ones
    EXPECT_EQ(find_gc_marker(&w)->refs, 2);
    EXPECT_TRUE(find_gc_marker(&w)->flags & GC_NOT_REFERENCED);
    EXPECT_EQ(gc_weak_ref_count, 2);
}

TEST_F(Collector, MarkingAccountsForWeakReferencesOnce) {
    thing t{2};
    real_gc_check(&t);
    real_gc_check_weak(&t);
    EXPECT_EQ(gc_weak_ref_count, 1);
    Vesk_in_gc = GC_PASS_MARK;
    EXPECT_TRUE(gc_mark_thing(&t));
    gc_marker *m = find_gc_marker(&t);
    // One strong and one weak report covered both references, so GC_NOT_REFERENCED was set before,
    // and marking must clear it. Marking also takes the thing's weak reference off the global
    // count, 1 - 1 = 0.
    EXPECT_EQ(m->flags & (GC_MARKED | GC_NOT_REFERENCED), GC_MARKED);
    EXPECT_EQ(m->weak_refs, 0);
    EXPECT_EQ(gc_weak_ref_count, 0);
    EXPECT_FALSE(gc_mark_thing(&t));
    // The weak pass has its own visited flag.
    Vesk_in_gc = GC_PASS_ZAP_WEAK;
    EXPECT_TRUE(gc_mark_thing(&t));
    EXPECT_FALSE(gc_mark_thing(&t));
    EXPECT_TRUE(m->flags & GC_WEAK_ZAPPED);
}

// A true result means that the weak reference is to be given up. If it is the last one, the count
// is raised first, from 1 to 2 in the first case, so that giving it up does not free the thing in
// the middle of the run; GC_GOT_EXTRA_REF records this. With 2 or 3 references none is added.
TEST_F(Collector, WeakReferenceZapTest) {
    struct Case {
        const char *what;
        int pass;
        int32_t refs;
        int weak_refs; // reported in the check pass
        bool marked;
        bool zapped;
        int32_t refs_after;
    };
    const Case cases[] = {
        {"mark pass, all references weak, last one", GC_PASS_MARK, 1, 1, false, true, 2},
        {"mark pass, all references weak", GC_PASS_MARK, 2, 2, false, true, 2},
        {"mark pass, a strong one too", GC_PASS_MARK, 2, 1, false, false, 2},
        {"weak pass, unmarked", GC_PASS_ZAP_WEAK, 3, 1, false, true, 3},
        {"weak pass, unmarked, last one", GC_PASS_ZAP_WEAK, 1, 0, false, true, 2},
        {"weak pass, marked", GC_PASS_ZAP_WEAK, 2, 1, true, false, 2},
    };
    thing things[std::size(cases)];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        thing &t = things[&c - cases];
        t.refs = c.refs;
        gc_weak_ref_count = 0;
        Vesk_in_gc = GC_PASS_CHECK;
        for (int i = 0; i < c.weak_refs; i++) real_gc_check_weak(&t);
        // This makes the marker if needed: the case with no weak reports has none yet.
        gc_marker *m = get_gc_marker(&t);
        if (c.marked) m->flags |= GC_MARKED;
        int weak_before = m->weak_refs, count_before = gc_weak_ref_count;
        Vesk_in_gc = c.pass;
        EXPECT_EQ(gc_weak_ref_zap_test(&t), c.zapped);
        EXPECT_EQ(t.refs, c.refs_after);
        EXPECT_EQ(bool(m->flags & GC_GOT_EXTRA_REF), c.refs_after != c.refs);
        EXPECT_EQ(gc_weak_ref_count, count_before - (c.zapped ? 1 : 0));
        // In the mark pass the all-weak cases start with weak_refs at -1, which is no count, so
        // the field is compared in the weak pass alone.
        if (c.pass == GC_PASS_ZAP_WEAK) {
            EXPECT_EQ(m->weak_refs, weak_before - (c.zapped ? 1 : 0));
        }
    }
}

TEST_F(Collector, GarbageIsWhatHasAMarkerAndIsNotLive) {
    thing unseen{1}, seen{1}, live{1};
    get_gc_marker(&seen);
    get_gc_marker(&live)->flags |= GC_LIVE;
    EXPECT_FALSE(gc_is_garbage(&unseen));
    EXPECT_TRUE(gc_is_garbage(&seen));
    EXPECT_FALSE(gc_is_garbage(&live));
}

TEST_F(Collector, DroppingAMarkerOnlyDuringARun) {
    thing t{1};
    get_gc_marker(&t)->flags |= GC_MARKED;
    drop_gc_marker(&t);
    EXPECT_EQ(find_gc_marker(&t), nullptr);
    get_gc_marker(&t);
    Vesk_in_gc = 0;
    drop_gc_marker(&t);
    EXPECT_NE(find_gc_marker(&t), nullptr);
}

class CollectorHolds : public InterpreterTest {
  protected:
    void SetUp() override {
        init_gc_markers(16);
        Vesk_in_gc = GC_PASS_MARK;
    }
    void TearDown() override {
        Vesk_in_gc = 0;
        free_all_gc_markers();
        InterpreterTest::TearDown();
    }
};

TEST_F(CollectorHolds, ReleasedLastReferencesWaitForTheCollector) {
    array *unmarked = allocate_array(1), *marked = allocate_array(1);
    gc_mark_thing(marked);
    // Both arrays have one reference, which the hold raises to 2. The marked one also goes on the
    // delayed list and is the single node counted below.
    gc_hold_for_free(unmarked, T_ARRAY);
    gc_hold_for_free(marked, T_ARRAY);
    EXPECT_EQ(unmarked->refs, 2);
    EXPECT_EQ(marked->refs, 2);
    EXPECT_TRUE(find_gc_marker(unmarked)->flags & GC_GOT_EXTRA_REF);
    EXPECT_TRUE(find_gc_marker(marked)->flags & GC_GOT_EXTRA_REF);
    size_t nodes, bytes;
    count_memory_in_ba_mixed_frames(&nodes, &bytes);
    EXPECT_EQ(nodes, 1u);
    // The free pass releases the unmarked one's; the delayed list the other's.
    gc_release_delayed_frees();
    EXPECT_EQ(marked->refs, 1);
    EXPECT_EQ(unmarked->refs, 2);
    count_memory_in_ba_mixed_frames(&nodes, &bytes);
    EXPECT_EQ(nodes, 0u);
    // No free pass runs here, so the extra reference is taken back by hand; otherwise free_array()
    // would lower 2 to 1 and leave the array allocated.
    unmarked->refs = 1;
    free_array(unmarked);
    free_array(marked);
}

TEST_F(CollectorHolds, ReleasedValuesKeepCollectableThingsOnly) {
    array *a = allocate_array(1);
    // This value adds no reference and uses the array's single one. Releasing it would free the
    // array, but the collector's extra reference makes up for it, 1 + 1 - 1 = 1, and the array
    // stays valid for free_array() below.
    svalue held = {T_ARRAY, 0, {.array = a}};
    gc_free_value(&held);
    EXPECT_EQ(a->refs, 1);
    EXPECT_TRUE(find_gc_marker(a)->flags & GC_GOT_EXTRA_REF);
    // A native function is no collectable thing: released at once.
    init_literal_types();
    int_type_string->refs++;
    callable *c =
        low_make_callable(nullptr, make_shared_string("f"), int_type_string, 0, nullptr, nullptr);
    svalue f = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
    gc_free_value(&f);
    EXPECT_EQ(find_gc_marker(c), nullptr);
    free_array(a);
}

namespace {
void touch_in_pass(int pass, bool premade_marker, thing *t) {
    init_gc_markers(4);
    if (premade_marker) get_gc_marker(t);
    Vesk_in_gc = pass;
    debug_gc_touch(t);
}
} // namespace

TEST(CollectorTouch, TouchesBeforeAndAfterThePasses) {
    init_gc_markers(4);
    thing a{1}, b{1};
    Vesk_in_gc = GC_PASS_PRETOUCH;
    debug_gc_touch(&a);
    debug_gc_touch(&a); // twice in a pass is allowed
    debug_gc_touch(&b);
    Vesk_in_gc = GC_PASS_POSTTOUCH;
    debug_gc_touch(&a);
    EXPECT_EQ(find_gc_marker(&a)->flags, GC_TOUCHED | GC_TOUCHED_AFTER);
    EXPECT_EQ(find_gc_marker(&b)->flags, GC_TOUCHED);
    Vesk_in_gc = 0;
    free_all_gc_markers();
}

TEST(CollectorTouchDeathTest, InconsistentTouchesAreFatal) {
    thing t{1};
    const char gc_fatal[] = "gc.cpp:[0-9]+: GC fatal:\n";
    EXPECT_EXIT(touch_in_pass(GC_PASS_PRETOUCH, true, &t), ExitedWithCode(250),
                std::string(gc_fatal) + "Thing got an existing but untouched marker.\n");
    EXPECT_EXIT(touch_in_pass(GC_PASS_POSTTOUCH, true, &t), ExitedWithCode(250),
                std::string(gc_fatal) + "Thing got an existing but untouched marker.\n");
    EXPECT_EXIT(touch_in_pass(GC_PASS_POSTTOUCH, false, &t), ExitedWithCode(250),
                std::string(gc_fatal) + "Found a thing without marker.\n");
    EXPECT_EXIT(touch_in_pass(GC_PASS_MARK, false, &t), ExitedWithCode(250),
                "debug_gc_touch\\(\\) used in invalid gc pass.\n");
    EXPECT_EXIT(touch_in_pass(GC_PASS_PRETOUCH, false, nullptr), ExitedWithCode(250),
                "Got null pointer.\n");
}

namespace {
// The call gets a slot and a type but no subtype, which a function value carries, as
// SUBTYPE_CALLABLE above shows. The thing itself is ordinary; passing T_FUNCTION is what must
// fail.
void check_function_in_short_value() {
    thing t{1};
    short_svalue slot;
    slot.ptr = &t;
    init_gc_markers(4);
    Vesk_in_gc = GC_PASS_CHECK;
    real_gc_check_short_svalue(&slot, T_FUNCTION);
}
} // namespace

TEST(CollectorShortValuesDeathTest, FunctionInAShortValueIsFatal) {
    EXPECT_EXIT(check_function_in_short_value(), ExitedWithCode(250),
                "Cannot have a function in a short svalue.\n");
}
