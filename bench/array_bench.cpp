// Appending to an array one element at a time, against std::vector's
// push_back of the same values.
#include <benchmark/benchmark.h>

#include <vector>

#include "values/array.h"

namespace {
// Both benchmarks build a sequence of n integers from empty on every iteration, one through
// array_insert at the end and one through push_back, and count n items per iteration so that their
// rates compare directly.
svalue int_value(INT_TYPE n) { return {T_INT, 0, {.integer = n}}; }

void BM_array_append(benchmark::State &state) {
    const auto n = INT_TYPE(state.range(0));
    for (auto _ : state) {
        array *a = allocate_array(0);
        for (INT_TYPE i = 0; i < n; i++) {
            svalue v = int_value(i);
            // The returned array replaces a, and the next step reads its size again as the
            // insertion index, which keeps every insert at the end.
            a = array_insert(a, &v, a->size);
        }
        benchmark::DoNotOptimize(a->item);
        free_array(a);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_array_append)->Arg(1000)->Arg(1000000);

void BM_vector_push_back(benchmark::State &state) {
    const auto n = INT_TYPE(state.range(0));
    for (auto _ : state) {
        std::vector<svalue> v;
        for (INT_TYPE i = 0; i < n; i++) v.push_back(int_value(i));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_vector_push_back)->Arg(1000)->Arg(1000000);
} // namespace
