// The general heap against the C library's malloc in the same run.
//
// mixed: a mixed small-object workload, sizes 16 to 512 bytes, with frees
// interleaved with allocations. Each thread keeps its own set of live blocks
// (slots) and replays its own pre-drawn trace: at each step the block in a
// random slot, if any, is freed and a block of a random size takes its
// place; its first and last bytes are written, as a caller would. One
// iteration is one free and one allocation.
//
// batch: temporaries, as an interpreter makes them: 64 blocks of random
// sizes (16 to 512 bytes) allocated, then freed last first. One iteration is
// one allocation and one free.
//
// Both allocators skip their locks while the process has one thread, so the
// single-threaded runs are registered first, before any benchmark has
// started a thread; the single_threaded counter says whether the C library
// still saw one thread. Compare items_per_second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define HAVE_SINGLE_THREADED 1
#endif

#include "base/heap.h"

namespace {
constexpr size_t slots = 2048; // blocks live at once, per thread
constexpr size_t trace_length = 1 << 16;
constexpr size_t batch = 64;

struct step {
    uint32_t slot;
    uint32_t size;
};

std::vector<step> make_trace(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> slot(0, slots - 1), size(16, 512);
    std::vector<step> trace(trace_length);
    for (auto &s : trace) s = {slot(rng), size(rng)};
    return trace;
}

struct heap_allocator {
    static void *alloc(size_t n) { return dlmalloc(n); }
    static void release(void *p) { dlfree(p); }
};
struct libc_allocator {
    static void *alloc(size_t n) { return malloc(n); }
    static void release(void *p) { free(p); }
};

void note_threads(benchmark::State &state) {
#if HAVE_SINGLE_THREADED
    state.counters["single_threaded"] = __libc_single_threaded ? 1 : 0;
#else
    (void)state;
#endif
}

template <class A> void BM_mixed(benchmark::State &state) {
    std::vector<step> trace = make_trace(1234 + unsigned(state.thread_index()) * 77);
    std::vector<void *> live(slots, nullptr);
    // Half the slots start full, so that frees meet a heap with holes.
    for (size_t i = 0; i < slots; i += 2) live[i] = A::alloc(16 + (i * 37) % 497);
    size_t at = 0;
    for (auto _ : state) {
        const step &s = trace[at];
        at = (at + 1) & (trace_length - 1);
        if (live[s.slot]) A::release(live[s.slot]);
        char *p = static_cast<char *>(A::alloc(s.size));
        p[0] = 1;
        p[s.size - 1] = 2;
        live[s.slot] = p;
    }
    for (void *p : live)
        if (p) A::release(p);
    state.SetItemsProcessed(state.iterations());
    note_threads(state);
}

template <class A> void BM_batch(benchmark::State &state) {
    std::vector<step> trace = make_trace(4321 + unsigned(state.thread_index()) * 77);
    // A few long-lived blocks between the temporaries.
    std::vector<void *> kept;
    for (size_t i = 0; i < 256; i++) kept.push_back(A::alloc(16 + (i * 53) % 497));
    void *held[batch];
    size_t at = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; i++) {
            uint32_t n = trace[(at + i) & (trace_length - 1)].size;
            char *p = static_cast<char *>(A::alloc(n));
            p[0] = 1;
            p[n - 1] = 2;
            held[i] = p;
        }
        at = (at + batch) & (trace_length - 1);
        for (size_t i = batch; i-- > 0;) A::release(held[i]);
    }
    for (void *p : kept) A::release(p);
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
    note_threads(state);
}

// Single-threaded runs first (see above).
BENCHMARK_TEMPLATE(BM_mixed, heap_allocator)->Name("heap_mixed")->UseRealTime();
BENCHMARK_TEMPLATE(BM_mixed, libc_allocator)->Name("glibc_mixed")->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, heap_allocator)->Name("heap_batch")->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, libc_allocator)->Name("glibc_batch")->UseRealTime();
BENCHMARK_TEMPLATE(BM_mixed, heap_allocator)->Name("heap_mixed")->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_mixed, libc_allocator)->Name("glibc_mixed")->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, heap_allocator)->Name("heap_batch")->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, libc_allocator)->Name("glibc_batch")->Threads(4)->UseRealTime();
} // namespace
