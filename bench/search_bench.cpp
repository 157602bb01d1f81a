// Substring search in a 1 MiB 8-bit haystack with my_memmem against the C
// library's memmem, for needles of 1, 5, 20 and 100 characters that occur
// only at the haystack's end (setup included in both); and fsort of
// 1,000,000 integers against std::sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fsort.h"
#include "strings/vesk_search.h"

namespace {
constexpr size_t haystack_size = 1 << 20;

// Random lowercase letters, the needle of the given length at the end. A
// one-character needle is a letter that the rest never holds.
struct search_case {
    std::string haystack, needle;
    explicit search_case(size_t needle_length) {
        std::mt19937 rng(42);
        haystack.resize(haystack_size);
        for (char &c : haystack) c = char('a' + rng() % 26);
        if (needle_length == 1)
            needle = "Z";
        else
            for (size_t i = 0; i < needle_length; i++) needle += char('a' + rng() % 26);
        haystack.replace(haystack_size - needle_length, needle_length, needle);
        const void *first = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
        if (first != haystack.data() + haystack_size - needle_length) abort();
    }
};

void BM_my_memmem(benchmark::State &state) {
    search_case c(size_t(state.range(0)));
    for (auto _ : state) {
        const char *at = my_memmem(c.needle.data(), ptrdiff_t(c.needle.size()), c.haystack.data(),
                                   ptrdiff_t(c.haystack.size()));
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(haystack_size));
}

void BM_libc_memmem(benchmark::State &state) {
    search_case c(size_t(state.range(0)));
    for (auto _ : state) {
        const void *at =
            memmem(c.haystack.data(), c.haystack.size(), c.needle.data(), c.needle.size());
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(haystack_size));
}

BENCHMARK(BM_my_memmem)->Arg(1)->Arg(5)->Arg(20)->Arg(100);
BENCHMARK(BM_libc_memmem)->Arg(1)->Arg(5)->Arg(20)->Arg(100);

constexpr size_t sort_size = 1000000;

std::vector<int> unsorted_ints() {
    std::mt19937 rng(7);
    std::vector<int> v(sort_size);
    for (int &x : v) x = int(rng());
    return v;
}

int compare_ints(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

void BM_fsort_ints(benchmark::State &state) {
    const std::vector<int> input = unsorted_ints();
    std::vector<int> v;
    for (auto _ : state) {
        v = input;
        fsort(v.data(), ptrdiff_t(v.size()), sizeof(int), compare_ints);
        benchmark::DoNotOptimize(v.data());
    }
}

void BM_std_sort_ints(benchmark::State &state) {
    const std::vector<int> input = unsorted_ints();
    std::vector<int> v;
    for (auto _ : state) {
        v = input;
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
}

BENCHMARK(BM_fsort_ints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort_ints)->Unit(benchmark::kMillisecond);
} // namespace
