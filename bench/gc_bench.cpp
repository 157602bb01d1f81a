// Collector runs over 1,000,000 arrays in 100,000 rings of 10 (each array
// holds the next of its ring). With argument 0 every ring is held by one
// root array, so a run walks every array and frees nothing; with argument 1
// the rings are garbage, and the run finds and frees them all. Reported:
// the time per array ("per_value", in seconds).
#include <benchmark/benchmark.h>

#include "gc/gc_run.h"
#include "platform/clocks.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {
constexpr INT_TYPE rings = 100000;
constexpr INT_TYPE ring_size = 10;

void start() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_interpreter();
    init_real_time_clock();
    // The runs are the benchmark's own.
    gc_set_enabled(0);
}

svalue array_value(array *a) {
    return {T_ARRAY, 0, {.array = a}};
}

// A root array holding the first array of every ring.
array *make_rings() {
    array *root = allocate_array(rings);
    for (INT_TYPE r = 0; r < rings; r++) {
        array *first = allocate_array(1), *last = first;
        for (INT_TYPE i = 1; i < ring_size; i++) {
            array *next = allocate_array(1);
            last->item[0] = array_value(next); // takes next's reference
            last->type_field = BIT_ARRAY;
            last = next;
        }
        last->item[0] = array_value(first);
        last->type_field = BIT_ARRAY;
        first->refs++;
        root->item[r] = array_value(first); // takes our reference
    }
    root->type_field = BIT_ARRAY;
    return root;
}

void BM_CollectRings(benchmark::State &state) {
    start();
    bool garbage = state.range(0);
    array *root = garbage ? nullptr : make_rings();
    for (auto _ : state) {
        if (garbage) {
            state.PauseTiming();
            free_array(make_rings());
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(run_collector(1));
    }
    if (root) free_array(root);
    run_collector(1);
    state.counters["per_value"] = benchmark::Counter(
        double(rings * ring_size), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK(BM_CollectRings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
