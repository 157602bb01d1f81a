// One collector run and its scheduling. A run drives every kind's routines
// through the passes in a fixed order, destructs the unreachable objects
// whose destruction runs code, and then sets from running averages how many
// allocations may happen before the next automatic run: about the chosen
// share of all things should be garbage, with at least 1000 allocations
// between runs and at most what keeps the collector's share of the time
// above min_gc_time_ratio.
#pragma once

#include <cstdint>

#include "values/svalue.h"

// alloc_threshold while automatic runs are off: no count reaches it.
constexpr int64_t GC_THRESHOLD_OFF = 0x7FFFFFFFFF67697F;
// The least threshold, and the threshold before the first run.
constexpr int64_t GC_MIN_THRESHOLD = 1000;

// How the last threshold was chosen.
enum : int {
    GC_STRATEGY_RATIO_LOW = 0,  // "garbage_ratio_low"
    GC_STRATEGY_RATIO_HIGH = 1, // "garbage_ratio_high"
    GC_STRATEGY_MAX_INTERVAL = 2, // "garbage_max_interval"
};

// The parameters that scripts read and set.
struct gc_parameter_set {
    // 1 automatic runs; 0 only explicit runs; -1 no runs at all. Change it
    // with gc_set_enabled.
    int enabled;
    // The share of garbage aimed at while the collector's time share is at
    // most time_ratio, and above it.
    double garbage_ratio_low;
    double time_ratio;
    double garbage_ratio_high;
    // The least share of the time for the collector: caps the threshold.
    double min_gc_time_ratio;
    // The decay base of the running averages, per threshold's worth of
    // allocations.
    double average_slowness;
    // Called with no arguments before the passes and after the free pass;
    // with (object, 3, its count) before each unreachable object is
    // destructed; with the run's result at the end. The integer 0 is none.
    svalue pre_cb, post_cb, destruct_cb, done_cb;
};

// What the runs have learnt; times in nanoseconds.
struct gc_statistics {
    double average_allocs;       // allocations between runs
    double average_garbage;      // garbage found per run
    double average_gc_time;      // real time in a run
    double average_non_gc_time;  // real time between runs
    double last_garbage_ratio;
    int last_strategy;
    int64_t last_gc;             // start of the last run, seconds since the epoch
    int64_t last_gc_end;         // real time at the end of the last run; -1 before
    int64_t total_gc_cpu_time;   // of the automatic runs
    int64_t total_gc_real_time;  // of the automatic runs
};

extern "C" {
extern gc_parameter_set gc_params;
extern gc_statistics gc_stats;

// One run; explicit is 1 for a script's request, 0 for the automatic run.
// The number of things the free pass walked; 0 without running when a run
// is in progress or runs are off (enabled -1, or 0 for an automatic run).
int run_collector(int explicit_run);
// Queues the automatic run on evaluator_callbacks unless it is queued.
void queue_collector_run(void);
// Whether the automatic run is queued.
bool collector_run_queued(void);
// Sets enabled: switching automatic runs off saves alloc_threshold and sets
// it to GC_THRESHOLD_OFF, switching them on again restores it.
void gc_set_enabled(int enabled);
// Whether a callback parameter is set: anything but the integer 0 and a
// destructed object or function.
bool gc_callback_set(const svalue *cb);
}
