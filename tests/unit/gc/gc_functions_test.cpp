// The script functions over the collector's parameters and statistics.
#include <gtest/gtest.h>

#include <string>

#include "gc/gc_alloc.h"
#include "gc/gc_functions.h"
#include "gc/gc_run.h"
#include "support/class_support.h"
#include "values/mapping.h"

namespace {
// Each test may change the process-wide gc_params and alloc_threshold, so the fixture copies both
// before the test and puts them back after it. Anything else a test changes, such as gc_stats, it
// must restore itself.
class GcFunctions : public ClassTest {
  protected:
    void SetUp() override { saved = gc_params; saved_threshold = alloc_threshold; }
    void TearDown() override {
        // A callback set by a test, such as the string in done_cb, owns a reference that the
        // assignment of saved below would overwrite without releasing, so the four are freed
        // first.
        for (svalue *cb : {&gc_params.pre_cb, &gc_params.post_cb, &gc_params.destruct_cb,
                           &gc_params.done_cb})
            free_svalue(cb);
        // Comes before the copy, while gc_params.enabled still has the test's value. Switching
        // also moves alloc_threshold, which is why the threshold is put back last.
        gc_set_enabled(saved.enabled);
        gc_params = saved;
        alloc_threshold = saved_threshold;
        ClassTest::TearDown();
    }
    gc_parameter_set saved{};
    int64_t saved_threshold = 0;
};

// A missing key is recorded as a failure but does not stop the test: the null pointer is still
// returned, and a caller that reads through it crashes.
const svalue *entry(mapping *m, const char *key) {
    const svalue *v = simple_mapping_string_lookup(m, key);
    EXPECT_NE(v, nullptr) << key;
    return v;
}

// The stack slot gets a reference of its own; the caller keeps its reference and must still free
// it.
void push_mapping(mapping *m) {
    svalue v = {T_MAPPING, 0, {.mapping = m}};
    push_svalue(&v);
}

// gc_parameters called with a mapping of one entry.
void call_with(const char *key, svalue value) {
    mapping *m = allocate_mapping(1);
    vesk_string *k = make_shared_string(key);
    mapping_string_insert(m, k, &value);
    free_string(k);
    push_mapping(m);
    // Freed before the call, so that the stack slot has the only reference: when f_gc_parameters()
    // throws, nothing is left to release here. When it returns, its result is on top of the stack
    // for the caller to pop.
    free_mapping(m);
    f_gc_parameters(1);
}
} // namespace

TEST_F(GcFunctions, ParametersAreReadWithTheirCurrentValues) {
    f_gc_parameters(0);
    ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
    // Borrowed from the stack slot: m may be used only until pop_stack().
    mapping *m = Vesk_sp()[-1].u.mapping;
    // One switch, five ratios and four callbacks: 1 + 5 + 4 = 10.
    EXPECT_EQ(m->data->size, 10);
    EXPECT_EQ(entry(m, "enabled")->u.integer, 1);
    const struct {
        const char *key;
        // The parameters are kept as doubles and narrowed for the script. The exact comparison
        // needs a value rounded the same way, hence 0.05f here, while gc_params.time_ratio itself
        // equals 0.05.
        FLOAT_TYPE value;
    } ratios[] = {{"garbage_ratio_low", 0.2f}, {"time_ratio", 0.05f}, {"garbage_ratio_high", 0.5f},
                  {"min_gc_time_ratio", 0.0001f}, {"average_slowness", 0.9f}};
    for (const auto &r : ratios) {
        EXPECT_EQ(entry(m, r.key)->type, T_FLOAT) << r.key;
        EXPECT_EQ(entry(m, r.key)->u.float_number, r.value) << r.key;
    }
    for (const char *cb : {"pre_cb", "post_cb", "destruct_cb", "done_cb"}) {
        EXPECT_EQ(entry(m, cb)->type, T_INT) << cb;
        EXPECT_EQ(entry(m, cb)->u.integer, 0) << cb;
    }
    pop_stack();
}

TEST_F(GcFunctions, GivenParametersAreSetAndTheOthersFilledIn) {
    mapping *m = allocate_mapping(2);
    svalue low = {T_FLOAT, 0, {.float_number = 0.25f}};
    svalue cb = {T_STRING, 0, {.string = make_shared_string("any value")}};
    vesk_string *k1 = make_shared_string("garbage_ratio_low"), *k2 = make_shared_string("done_cb");
    mapping_string_insert(m, k1, &low);
    mapping_string_insert(m, k2, &cb);
    // The mapping has counted its own references to the keys and the string, so the test drops the
    // ones it made.
    free_string(k1);
    free_string(k2);
    free_svalue(&cb);
    push_mapping(m);
    f_gc_parameters(1);
    // The argument itself comes back, with the eight missing keys added to it. The test's own
    // reference keeps m usable after the pop.
    EXPECT_EQ(Vesk_sp()[-1].u.mapping, m);
    EXPECT_EQ(m->data->size, 10);
    EXPECT_EQ(gc_params.garbage_ratio_low, double(0.25f));
    EXPECT_EQ(gc_params.done_cb.type, T_STRING);
    EXPECT_EQ(text_of(gc_params.done_cb.u.string), "any value");
    EXPECT_EQ(entry(m, "time_ratio")->u.float_number, 0.05f);
    pop_stack();
    free_mapping(m);
}

TEST_F(GcFunctions, EnabledSwitchesTheThresholdOffAndBack) {
    // A value that is easy to recognise, to show that the very same threshold returns at the end.
    alloc_threshold = 4321;
    call_with("enabled", int_value(0));
    pop_stack();
    EXPECT_EQ(gc_params.enabled, 0);
    EXPECT_EQ(alloc_threshold, GC_THRESHOLD_OFF);
    // Going from 0 to -1 must not store the threshold a second time: it is already
    // GC_THRESHOLD_OFF, and that would come back in the last step in place of 4321.
    call_with("enabled", int_value(-1));
    pop_stack();
    EXPECT_EQ(alloc_threshold, GC_THRESHOLD_OFF);
    call_with("enabled", int_value(1));
    pop_stack();
    EXPECT_EQ(alloc_threshold, 4321);
}

TEST_F(GcFunctions, ValuesOutOfRangeAreBadArguments) {
    // Both kinds of parameter get a wrong value and a wrong type. The integer 2 lies above 1,
    // while 1.0f would fit the range but is a float; 1.5 and -0.5 lie outside 0.0 to 1.0, while
    // the integer 0 would fit but is no float.
    const struct {
        const char *key;
        svalue value;
        const char *message;
    } cases[] = {
        {"enabled", int_value(2), "Bad argument 1 to gc_parameters(). Expected integer in the range -1..1 for 'enabled'.\n"},
        {"enabled", {T_FLOAT, 0, {.float_number = 1.0f}},
         "Bad argument 1 to gc_parameters(). Expected integer in the range -1..1 for 'enabled'.\n"},
        {"time_ratio", {T_FLOAT, 0, {.float_number = 1.5f}},
         "Bad argument 1 to gc_parameters(). Expected float between 0.0 and 1.0 for time_ratio.\n"},
        {"average_slowness", int_value(0),
         "Bad argument 1 to gc_parameters(). Expected float between 0.0 and 1.0 for average_slowness.\n"},
        {"garbage_ratio_high", {T_FLOAT, 0, {.float_number = -0.5f}},
         "Bad argument 1 to gc_parameters(). Expected float between 0.0 and 1.0 for garbage_ratio_high.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        ptrdiff_t depth = vesk_stack_depth();
        EXPECT_EQ(error_of([&] { call_with(c.key, c.value); }), c.message);
        // Sets the pointer back to the depth measured before the call, so that every row starts
        // from the same stack however far the failing call got.
        Vesk_sp() = Vesk_interpreter_pointer->evaluator_stack + depth;
    }
    // The refused values must have left the parameters as they were.
    EXPECT_EQ(gc_params.enabled, 1);
    EXPECT_EQ(gc_params.time_ratio, 0.05);
    // A nonzero integer is refused, unlike the 0 that stands for an omitted argument.
    push_int(3);
    EXPECT_EQ(error_of([] { f_gc_parameters(1); }),
              "Bad argument 1 to gc_parameters(). Expected void|mapping(string:mixed).\n");
    pop_stack();
    push_int(0);
    push_int(0);
    EXPECT_EQ(error_of([] { f_gc_parameters(2); }),
              "Too many arguments to gc_parameters(). Expected at most 1 (got 2).\n");
    pop_n_elems(2);
}

// A zero argument counts as omitted: a new mapping of every key.
TEST_F(GcFunctions, ZeroStandsForNoMapping) {
    push_int(0);
    f_gc_parameters(1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
    EXPECT_EQ(Vesk_sp()[-1].u.mapping->data->size, 10);
    pop_stack();
}

TEST_F(GcFunctions, StatusHasTheCountsAndTheStrategy) {
    push_int(1); // ignored
    f__gc_status(1);
    mapping *m = Vesk_sp()[-1].u.mapping;
    EXPECT_EQ(m->data->size, 13);
    // Counted before the mapping was made.
    EXPECT_EQ(entry(m, "num_objects")->u.integer, num_objects - 1);
    EXPECT_EQ(entry(m, "alloc_threshold")->u.integer, alloc_threshold);
    EXPECT_EQ(entry(m, "last_garbage_strategy")->type, T_STRING);
    EXPECT_EQ(text_of(entry(m, "last_garbage_strategy")->u.string), "garbage_ratio_low");
    EXPECT_EQ(entry(m, "projected_garbage")->type, T_FLOAT);
    pop_stack();
}

TEST_F(GcFunctions, ImplicitRealTimeInMicrosecondsOrNanoseconds) {
    // The fixture does not cover gc_stats, so the test saves and restores this total itself.
    int64_t saved_total = gc_stats.total_gc_real_time;
    gc_stats.total_gc_real_time = 123456789;
    // Without an argument, or with 0, the total is divided by 1000 and cut off: 123456789 gives
    // 123456, not 123457. With 1 the nanoseconds come back unchanged.
    const struct {
        int args;
        INT_TYPE ns;
        INT_TYPE expected;
    } cases[] = {{0, 0, 123456}, {1, 0, 123456}, {1, 1, 123456789}};
    for (const auto &c : cases) {
        if (c.args) push_int(c.ns);
        f_implicit_gc_real_time(c.args);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, c.expected);
        pop_stack();
    }
    gc_stats.total_gc_real_time = saved_total;
}
