// Building a text piece by piece: the string builder (finished into a shared
// string) against std::string appends of the same pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "strings/stralloc.h"
#include "strings/string_builder.h"

namespace {
constexpr const char *pieces[] = {"alpha", ", ", "beta gamma", "; ", "delta-epsilon", "\n"};
constexpr int rounds = 200;

void BM_builder_append(benchmark::State &state) {
    init_shared_string_table();
    for (auto _ : state) {
        string_builder sb;
        init_string_builder(&sb, 0);
        for (int r = 0; r < rounds; r++)
            for (const char *p : pieces) string_builder_strcat(&sb, p);
        string_builder_putchar(&sb, '0' + int(state.iterations() % 10)); // a new string each time
        vesk_string *s = finish_string_builder(&sb);
        benchmark::DoNotOptimize(s);
        free_string(s);
    }
}
BENCHMARK(BM_builder_append);

void BM_std_string_append(benchmark::State &state) {
    for (auto _ : state) {
        std::string s;
        for (int r = 0; r < rounds; r++)
            for (const char *p : pieces) s += p;
        s += char('0' + state.iterations() % 10);
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_std_string_append);
} // namespace
