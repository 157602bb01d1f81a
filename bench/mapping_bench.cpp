// Mappings against std::unordered_map<int, int>: inserting 1,000,000
// integer keys, looking them all up, and deleting them. Lookups and
// deletions visit the keys in a shuffled order, the same for both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "values/mapping.h"

namespace {
constexpr INT_TYPE entries = 1000000;

const std::vector<INT_TYPE> &shuffled_keys() {
    static const std::vector<INT_TYPE> keys = [] {
        std::vector<INT_TYPE> k(entries);
        std::iota(k.begin(), k.end(), 0);
        std::shuffle(k.begin(), k.end(), std::mt19937(12345));
        return k;
    }();
    return keys;
}

svalue int_value(INT_TYPE n) { return {T_INT, 0, {.integer = n}}; }

mapping *filled_mapping() {
    mapping *m = allocate_mapping(0);
    for (INT_TYPE i = 0; i < entries; i++) {
        svalue k = int_value(i);
        mapping_insert(m, &k, &k);
    }
    return m;
}

std::unordered_map<int, int> filled_map() {
    std::unordered_map<int, int> m;
    for (int i = 0; i < entries; i++) m[i] = i;
    return m;
}

void BM_mapping_insert(benchmark::State &state) {
    for (auto _ : state) {
        mapping *m = filled_mapping();
        benchmark::DoNotOptimize(m->data->size);
        state.PauseTiming();
        free_mapping(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_mapping_insert)->Unit(benchmark::kMillisecond);

void BM_unordered_map_insert(benchmark::State &state) {
    for (auto _ : state) {
        std::unordered_map<int, int> m = filled_map();
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond);

void BM_mapping_lookup(benchmark::State &state) {
    mapping *m = filled_mapping();
    const std::vector<INT_TYPE> &keys = shuffled_keys();
    for (auto _ : state) {
        INT_TYPE sum = 0;
        for (INT_TYPE key : keys) {
            svalue k = int_value(key);
            sum += low_mapping_lookup(m, &k)->u.integer;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * entries);
    free_mapping(m);
}
BENCHMARK(BM_mapping_lookup)->Unit(benchmark::kMillisecond);

void BM_unordered_map_find(benchmark::State &state) {
    std::unordered_map<int, int> m = filled_map();
    const std::vector<INT_TYPE> &keys = shuffled_keys();
    for (auto _ : state) {
        int sum = 0;
        for (int key : keys) sum += m.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_find)->Unit(benchmark::kMillisecond);

void BM_mapping_delete(benchmark::State &state) {
    const std::vector<INT_TYPE> &keys = shuffled_keys();
    for (auto _ : state) {
        state.PauseTiming();
        mapping *m = filled_mapping();
        state.ResumeTiming();
        for (INT_TYPE key : keys) {
            svalue k = int_value(key);
            map_delete(m, &k);
        }
        benchmark::DoNotOptimize(m->data->size);
        state.PauseTiming();
        free_mapping(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_mapping_delete)->Unit(benchmark::kMillisecond);

void BM_unordered_map_erase(benchmark::State &state) {
    const std::vector<INT_TYPE> &keys = shuffled_keys();
    for (auto _ : state) {
        state.PauseTiming();
        std::unordered_map<int, int> m = filled_map();
        state.ResumeTiming();
        for (int key : keys) m.erase(key);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_erase)->Unit(benchmark::kMillisecond);
} // namespace
