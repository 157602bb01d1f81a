// Block allocator against the C library's allocator: alloc + free pairs of
// one record size, with some blocks kept live so that pages are in use.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/block_allocator.h"

namespace {
constexpr size_t record_size = 48;
constexpr size_t live = 1024;

void BM_ba_alloc_free(benchmark::State &state) {
    block_allocator a = BA_INIT(record_size, 64);
    std::vector<void *> kept(live);
    for (auto &p : kept) p = ba_alloc(&a);
    for (auto _ : state) {
        void *p = ba_alloc(&a);
        benchmark::DoNotOptimize(p);
        ba_free(&a, p);
    }
    for (auto p : kept) ba_free(&a, p);
}
BENCHMARK(BM_ba_alloc_free);

void BM_malloc_free(benchmark::State &state) {
    std::vector<void *> kept(live);
    for (auto &p : kept) p = malloc(record_size);
    for (auto _ : state) {
        void *p = malloc(record_size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    for (auto p : kept) free(p);
}
BENCHMARK(BM_malloc_free);

// Churn: a batch of allocations then frees in reverse, as frames and nodes do.
void BM_ba_batch(benchmark::State &state) {
    block_allocator a = BA_INIT(record_size, 64);
    std::vector<void *> batch(256);
    for (auto _ : state) {
        for (auto &p : batch) p = ba_alloc(&a);
        for (size_t i = batch.size(); i-- > 0;) ba_free(&a, batch[i]);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch.size()));
}
BENCHMARK(BM_ba_batch);

void BM_malloc_batch(benchmark::State &state) {
    std::vector<void *> batch(256);
    for (auto _ : state) {
        for (auto &p : batch) p = malloc(record_size);
        for (size_t i = batch.size(); i-- > 0;) free(batch[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch.size()));
}
BENCHMARK(BM_malloc_batch);
} // namespace
