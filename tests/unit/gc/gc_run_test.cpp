// Whole collector runs: cycles through every kind of collectable thing, weak
// references that hold the last reference, runs started by the allocation
// count, the parameters, the callbacks and the statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <string>

#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "base/callback.h"
#include "gc/gc_alloc.h"
#include "gc/gc_run.h"
#include "platform/clocks.h"
#include "program/callable.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/options.h"

using ::testing::ExitedWithCode;

namespace {
constexpr char MIXED_TYPE_TEXT[] = "\xfb";
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// The storage of the nodes: a reference and a number naming the node in the
// order of destruction.
struct node_storage {
    svalue link;
    INT_TYPE number;
};

std::string destroyed;

node_storage *current_storage() {
    return reinterpret_cast<node_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
node_storage *storage_of(object *o) {
    return reinterpret_cast<node_storage *>(o->storage);
}

void node_destroy(int args) {
    pop_n_elems(args);
    destroyed += char('0' + current_storage()->number);
}

// A class of nodes whose destruction runs code (a destroy method) and one
// constant, 0 until a test stores something there.
program *make_node_class() {
    debug_start_new_program(__LINE__, "node.cpp");
    ptrdiff_t base = low_add_storage(sizeof(node_storage), alignof(node_storage), 0);
    quick_map_variable("link", 4, base + offsetof(node_storage, link), MIXED_TYPE_TEXT, 1,
                       VESK_T_MIXED, 0);
    quick_add_function("destroy", 7, node_destroy, ANY_FUNCTION_TYPE, 4, 0, 0);
    add_integer_constant("held", 0, 0);
    program *p = debug_end_program();
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & PROGRAM_LIVE_OBJ);
    return p;
}

svalue object_value(object *o) {
    return {T_OBJECT, 0, {.object = o}};
}
svalue program_value(program *p) {
    return {T_PROGRAM, 0, {.program = p}};
}

// The calls of the callbacks, in order.
std::string calls;

void note_call(const char *name, int args) {
    calls += name;
    for (int i = args; i > 0; i--) {
        const svalue &v = Vesk_sp()[-i];
        calls += v.type == T_INT ? " " + std::to_string(v.u.integer) : " o";
    }
    calls += ";";
    pop_n_elems(args);
    push_int(0);
}
void pre_cb(int args) { note_call("pre", args); }
void post_cb(int args) { note_call("post", args); }
void destruct_cb(int args) { note_call("destruct", args); }
void done_cb(int args) { note_call("done", args); }
// A run asked for during a run does not run.
void nested_cb(int args) {
    pop_n_elems(args);
    push_int(run_collector(1));
    calls += "nested " + std::to_string(Vesk_sp()[-1].u.integer) + ";";
}

class CollectorRun : public ClassTest {
  protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_real_time_clock();
    }
    void SetUp() override {
        destroyed.clear();
        calls.clear();
        saved_params = gc_params;
        nodes = make_node_class();
        run_collector(1);
        things_before = listed_things();
        // Each test starts from the state before any run.
        gc_stats = {0, 0, 0, 0, 0, GC_STRATEGY_RATIO_LOW, 0, -1, 0, 0};
        alloc_threshold = GC_MIN_THRESHOLD;
        num_allocs = 0;
    }
    void TearDown() override {
        run_collector(1);
        EXPECT_EQ(listed_things(), things_before);
        do_free_program(nodes);
        for (svalue *cb : {&gc_params.pre_cb, &gc_params.post_cb, &gc_params.destruct_cb,
                           &gc_params.done_cb})
            free_svalue(cb);
        gc_set_enabled(saved_params.enabled);
        gc_params = saved_params;
        ClassTest::TearDown();
    }
    object *node(int number) {
        object *o = fast_clone_object(nodes);
        storage_of(o)->number = number;
        return o;
    }
    // A native function as a callback.
    static void set_callback(svalue *cb, vesk_native_function *fn) {
        free_svalue(cb);
        *cb = {T_FUNCTION, SUBTYPE_CALLABLE,
               {.efun = make_callable(fn, "cb", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
    }
    gc_parameter_set saved_params{};
    program *nodes = nullptr;
    size_t things_before = 0;
};
} // namespace

// Garbage rings K -> node 1 -> node 2 -> K through each kind K go in one
// run, the nodes destructed in the cycle check's order: the walk starts at
// the newest object and the ring is destructed from there along its links.
TEST_F(CollectorRun, RingsThroughEveryKindAreFreedByOneRun) {
    enum Kind { ARRAY, MAPPING, OBJECT, PROGRAM };
    const struct {
        Kind kind;
        const char *destroyed;
    } cases[] = {{ARRAY, "21"}, {MAPPING, "21"}, {OBJECT, "012"}, {PROGRAM, "21"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        destroyed.clear();
        object *first = node(1), *second = node(2);
        svalue k{};
        switch (c.kind) {
            case ARRAY: {
                array *a = allocate_array(1);
                store(&a->item[0], object_value(first));
                k = array_value(a);
                break;
            }
            case MAPPING: {
                mapping *m = allocate_mapping(1);
                svalue key = int_value(1), value = object_value(first);
                mapping_insert(m, &key, &value);
                k = mapping_value(m);
                break;
            }
            case OBJECT: {
                object *o = node(0);
                store(&storage_of(o)->link, object_value(first));
                k = object_value(o);
                break;
            }
            case PROGRAM: {
                program *own = make_node_class();
                store(&own->constants[0].sval, object_value(first));
                k = program_value(own);
                break;
            }
        }
        store(&storage_of(first)->link, object_value(second));
        store(&storage_of(second)->link, k);
        free_svalue(&k);
        do_free_object(first);
        do_free_object(second);
        size_t listed = listed_things();
        // With a debug level the run also counts every thing before and
        // after the passes against num_objects.
        d_flag = 1;
        EXPECT_GE(run_collector(1), 3);
        d_flag = 0;
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_EQ(listed_things(), listed - 3);
    }
}

// A weak reference that is the last one loses its target in the run: a weak
// array's element becomes the destructed zero, a weak mapping's entry goes.
TEST_F(CollectorRun, WeakReferenceThatIsTheLastLosesItsTarget) {
    enum Holder { WEAK_ARRAY, WEAK_VALUES, WEAK_INDICES };
    for (Holder h : {WEAK_ARRAY, WEAK_VALUES, WEAK_INDICES}) {
        SCOPED_TRACE(h);
        destroyed.clear();
        object *target = node(7);
        // The target also holds a strong reference back to the holder, so
        // that the only way to free it is through the weak reference.
        array *a = nullptr;
        mapping *m = nullptr;
        if (h == WEAK_ARRAY) {
            a = allocate_array(1);
            a->flags |= ARRAY_FLAG_WEAK;
            store(&a->item[0], object_value(target));
            a->type_field = BIT_OBJECT;
            store(&storage_of(target)->link, array_value(a));
        } else {
            m = allocate_mapping(1);
            mapping_set_flags(m, h == WEAK_VALUES ? VESK_WEAK_VALUES : VESK_WEAK_INDICES);
            svalue key = h == WEAK_VALUES ? int_value(1) : object_value(target);
            svalue value = h == WEAK_VALUES ? object_value(target) : int_value(1);
            mapping_insert(m, &key, &value);
            store(&storage_of(target)->link, mapping_value(m));
        }
        do_free_object(target);
        run_collector(1);
        EXPECT_EQ(destroyed, "7");
        if (a) {
            EXPECT_EQ(a->item[0].type, T_INT);
            EXPECT_EQ(a->item[0].subtype, SUBTYPE_DESTRUCTED);
            EXPECT_EQ(a->type_field, BIT_INT);
            EXPECT_EQ(a->refs, 1);
            free_array(a);
        } else {
            EXPECT_EQ(m->data->size, 0);
            EXPECT_EQ(m->refs, 1);
            free_mapping(m);
        }
    }
}

// An allocation loop that makes nothing but garbage cycles stays bounded:
// the allocation count queues runs, which the evaluator callbacks start.
TEST_F(CollectorRun, AllocationCountKeepsGarbageBounded) {
    size_t arrays_before = listed_arrays();
    size_t most = 0;
    int runs = 0;
    for (int i = 0; i < 50000; i++) {
        array *a = allocate_array(1);
        store(&a->item[0], array_value(a));
        free_array(a);
        if (i % CALL_CHECK_INTERVAL == 0) {
            if (collector_run_queued()) runs++;
            low_call_callback(&evaluator_callbacks, nullptr);
        }
        most = std::max(most, listed_arrays() - arrays_before);
    }
    EXPECT_GT(runs, 10);
    EXPECT_LT(most, size_t(2 * GC_MIN_THRESHOLD + 2 * CALL_CHECK_INTERVAL));
    EXPECT_LT(num_allocs, alloc_threshold);
}

TEST_F(CollectorRun, EnabledDecidesWhichRunsHappen) {
    object *o = node(1);
    store(&storage_of(o)->link, object_value(o));
    do_free_object(o);
    int64_t threshold = alloc_threshold;

    // Only explicit runs: the threshold is out of reach meanwhile.
    gc_set_enabled(0);
    EXPECT_EQ(alloc_threshold, GC_THRESHOLD_OFF);
    EXPECT_EQ(run_collector(0), 0);
    EXPECT_EQ(destroyed, "");
    // No runs at all: a queued run only resets the count.
    gc_set_enabled(-1);
    queue_collector_run();
    num_allocs = 5;
    EXPECT_EQ(run_collector(1), 0);
    EXPECT_EQ(num_allocs, 0);
    EXPECT_FALSE(collector_run_queued());
    EXPECT_EQ(destroyed, "");
    // On again: the threshold of a run that did not happen is the least one.
    gc_set_enabled(1);
    EXPECT_EQ(alloc_threshold, GC_MIN_THRESHOLD);
    gc_set_enabled(0);
    EXPECT_GT(run_collector(1), 0);
    EXPECT_EQ(destroyed, "1");
    gc_set_enabled(1);
    EXPECT_GE(alloc_threshold, GC_MIN_THRESHOLD);
    (void)threshold;
}

TEST_F(CollectorRun, CallbacksAreCalledInTheRunsOrder) {
    set_callback(&gc_params.pre_cb, pre_cb);
    set_callback(&gc_params.post_cb, post_cb);
    set_callback(&gc_params.destruct_cb, destruct_cb);
    set_callback(&gc_params.done_cb, done_cb);
    object *o = node(1);
    store(&storage_of(o)->link, object_value(o));
    do_free_object(o);
    int result = run_collector(1);
    // The object goes to destruct_cb with its count before the call's own
    // reference: the self reference and the kill list's.
    EXPECT_EQ(calls, "pre;post;destruct o 3 2;done " + std::to_string(result) + ";");
    EXPECT_EQ(destroyed, "1");
}

TEST_F(CollectorRun, RunAskedForDuringARunDoesNotRun) {
    set_callback(&gc_params.pre_cb, nested_cb);
    set_callback(&gc_params.post_cb, nested_cb);
    run_collector(1);
    EXPECT_EQ(calls, "nested 0;nested 0;");
}

TEST_F(CollectorRun, DebugCountThatDisagreesWithTheListsIsFatal) {
    EXPECT_EXIT(
        {
            d_flag = 1;
            num_objects++;
            run_collector(1);
        },
        ExitedWithCode(250), "Object count wrong before gc; expected [0-9]+, got [0-9]+\\.\n");
}

// The first run has no time between runs, so it aims at the low garbage
// ratio; later runs pick the ratio by the collector's share of the time,
// unless the time cap gives a smaller threshold.
TEST_F(CollectorRun, ThresholdFollowsTheAveragesAndTheStrategy) {
    const struct {
        double time_ratio, min_gc_time_ratio;
        int second;
        double ratio;
    } cases[] = {
        {1e9, 0.0, GC_STRATEGY_RATIO_LOW, 0.2},
        {0.0, 0.0, GC_STRATEGY_RATIO_HIGH, 0.5},
        {1e9, 1e12, GC_STRATEGY_MAX_INTERVAL, 0.0},
    };
    // Enough live things for thresholds above the least one.
    array *live = allocate_array(10000);
    for (INT_TYPE i = 0; i < live->size; i++) live->item[i] = array_value(allocate_array(1));
    live->type_field = BIT_ARRAY;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        gc_stats = {0, 0, 0, 0, 0, GC_STRATEGY_RATIO_LOW, 0, -1, 0, 0};
        gc_params.time_ratio = c.time_ratio;
        gc_params.min_gc_time_ratio = c.min_gc_time_ratio;
        alloc_threshold = 1000;
        num_allocs = 1000;
        double things = num_objects;
        EXPECT_EQ(run_collector(1), 0);
        EXPECT_EQ(gc_stats.last_strategy, GC_STRATEGY_RATIO_LOW);
        // m = 0.9: a tenth of the allocations goes into the average.
        EXPECT_NEAR(gc_stats.average_allocs, 100, 1e-9);
        EXPECT_EQ(gc_stats.average_garbage, 0);
        EXPECT_NEAR(double(alloc_threshold), things * 0.2 * 101, 1);
        EXPECT_GT(gc_stats.average_gc_time, 0);
        EXPECT_EQ(gc_stats.average_non_gc_time, 0);

        // A threshold's worth of allocations: m = 0.9 again.
        int64_t allocs = num_allocs = alloc_threshold;
        EXPECT_EQ(run_collector(1), 0);
        EXPECT_EQ(gc_stats.last_strategy, c.second);
        EXPECT_NEAR(gc_stats.average_allocs, 0.1 * double(allocs) + 0.9 * 100, 1e-6);
        EXPECT_GT(gc_stats.average_non_gc_time, 0);
        if (c.ratio > 0)
            EXPECT_NEAR(double(alloc_threshold), things * c.ratio * (gc_stats.average_allocs + 1), 1);
        else
            EXPECT_EQ(alloc_threshold, GC_MIN_THRESHOLD);
    }
    free_array(live);
}

TEST_F(CollectorRun, TraceLevelReportsTheRun) {
    object *o = node(1);
    store(&storage_of(o)->link, object_value(o));
    do_free_object(o);
    gc_trace_level = 1;
    ::testing::internal::CaptureStderr();
    int result = run_collector(1);
    std::string trace = ::testing::internal::GetCapturedStderr();
    gc_trace_level = 0;
    EXPECT_EQ(result, 1);
    EXPECT_THAT(trace, ::testing::MatchesRegex("Garbage collecting\\.\\.\\. done \\(1 of [0-9]+ was "
                                               "unreferenced\\)(, [0-9]+ ms)?\n"));
}

namespace {
// A destroy that asks for a run with a debug level.
void collect_in_destroy(int args) {
    pop_n_elems(args);
    d_flag = 1;
    push_int(run_collector(1));
    d_flag = 0;
}
} // namespace

// Objects that a drain has taken off the queue are neither listed nor
// queued: a debug run from their destroy must not count them as missing.
TEST_F(CollectorRun, DebugRunDuringADrainCountsNoObjectAsMissing) {
    debug_start_new_program(__LINE__, "drained.cpp");
    quick_add_function("destroy", 7, collect_in_destroy, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    ASSERT_NE(p, nullptr);
    p->flags &= uint16_t(~PROGRAM_DESTRUCT_IMMEDIATE); // destructed at the next drain
    object *first = fast_clone_object(p), *second = fast_clone_object(p);
    do_free_object(first);
    do_free_object(second);
    ASSERT_NE(objects_to_destruct, nullptr);
    destruct_objects_to_destruct();
    EXPECT_EQ(objects_to_destruct, nullptr);
    do_free_program(p);
}

namespace {
object *released_in_callback;
void release_in_callback(int args) {
    pop_n_elems(args);
    do_free_object(released_in_callback);
    released_in_callback = nullptr;
    push_int(0);
}

int pending_callbacks() {
    int n = 0;
    for (callback *c = evaluator_callbacks.callbacks; c; c = c->next) n += c->call != nullptr;
    return n;
}
} // namespace

// An object released during a run waits for the run's last pass, which
// drains the queue: no drain callback is queued for it.
TEST_F(CollectorRun, ObjectReleasedDuringARunIsDrainedByTheRun) {
    low_call_callback(&evaluator_callbacks, nullptr);
    int pending = pending_callbacks();
    nodes->flags &= uint16_t(~PROGRAM_DESTRUCT_IMMEDIATE); // queued at its release
    released_in_callback = node(5);
    set_callback(&gc_params.post_cb, release_in_callback);
    run_collector(1);
    EXPECT_EQ(destroyed, "5");
    EXPECT_EQ(objects_to_destruct, nullptr);
    EXPECT_EQ(pending_callbacks(), pending);
}
