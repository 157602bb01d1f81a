// Mappings against std::unordered_map<int, int>: inserting 1,000,000
// integer keys, looking them all up, and deleting them. The keys are dense
// (0 to 999,999; argument 0) or distinct random 32-bit integers (argument
// 1). Lookups and deletions visit the keys in a shuffled order, the same for
// both. An iteration is one pass over all the keys, and every benchmark runs
// a fixed number of them, so that repetitions compare alike.
//
// The string lookups look up 100,000 interned strings of 10 to 13
// characters in a mapping of them, against std::unordered_map<std::string,
// int> finding the same texts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {
// Each mapping benchmark has a std::unordered_map twin that gets the same keys in the same order
// and counts one item per key. keys_of builds the integer key sets once and shares them; the two
// filling helpers turn a set into a container, which is the timed work for insertion but untimed
// setup for lookup and deletion. The string pair draws on key_texts instead and sets its own
// number of passes.
constexpr INT_TYPE entries = 1000000;
constexpr benchmark::IterationCount passes = 5;

// These values serve both as the benchmark arguments and as the indexes into the array in keys_of,
// so they must stay 0 and 1 in that order.
enum keys_kind : int { dense = 0, random_keys = 1 };

struct key_set {
    std::vector<INT_TYPE> inserted; // in insertion order
    std::vector<INT_TYPE> visited;  // shuffled, for lookups and deletions
};

// The fixed seeds make repeated runs work on identical keys, and the separate shuffle seed gives
// the visiting order.
key_set make_keys(int kind) {
    key_set s;
    s.inserted.reserve(entries);
    if (kind == dense) {
        s.inserted.resize(entries);
        std::iota(s.inserted.begin(), s.inserted.end(), 0);
    } else {
        std::mt19937 draw(54321);
        std::unordered_set<INT_TYPE> seen;
        while (INT_TYPE(s.inserted.size()) < entries) {
            // The cast through int32_t keeps each key, negative ones included, within the range of
            // int, which the std::unordered_map<int, int> twin needs.
            INT_TYPE n = INT_TYPE(int32_t(draw()));
            // Only a number not seen before is kept, so the loop ends with exactly 1,000,000
            // distinct keys and both containers reach the same size.
            if (seen.insert(n).second) s.inserted.push_back(n);
        }
    }
    s.visited = s.inserted;
    std::shuffle(s.visited.begin(), s.visited.end(), std::mt19937(12345));
    return s;
}

const key_set &keys_of(const benchmark::State &state) {
    // Both sets are built on the first call, which each benchmark makes before its timed loop, so
    // their construction is not measured.
    static const key_set sets[2] = {make_keys(dense), make_keys(random_keys)};
    return sets[state.range(0)];
}

svalue int_value(INT_TYPE n) { return {T_INT, 0, {.integer = n}}; }

// The mapping starts empty with no size hint, so its growth is part of the measured insertion, as
// it is for the std::unordered_map filled below. Each key is stored as its own value, which gives
// the lookups something to add up.
mapping *filled_mapping(const key_set &keys) {
    mapping *m = allocate_mapping(0);
    for (INT_TYPE key : keys.inserted) {
        svalue k = int_value(key);
        mapping_insert(m, &k, &k);
    }
    return m;
}

std::unordered_map<int, int> filled_map(const key_set &keys) {
    std::unordered_map<int, int> m;
    for (INT_TYPE key : keys.inserted) m[int(key)] = int(key);
    return m;
}

// With the pass count fixed at 5, each benchmark handles 5 * 1,000,000 = 5,000,000 items per
// repetition, however fast it runs.
void one_pass_benchmark(benchmark::internal::Benchmark *b) {
    b->ArgName("random")->Arg(dense)->Arg(random_keys)->Iterations(passes)->Unit(benchmark::kMillisecond);
}

void BM_mapping_insert(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    for (auto _ : state) {
        mapping *m = filled_mapping(keys);
        benchmark::DoNotOptimize(m->data->size);
        // Only filling is measured, so the mapping is freed with the clock stopped.
        state.PauseTiming();
        free_mapping(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_mapping_insert)->Apply(one_pass_benchmark);

void BM_unordered_map_insert(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    for (auto _ : state) {
        std::unordered_map<int, int> m = filled_map(keys);
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        // Clearing here destroys the elements off the clock; the destructor itself runs after
        // timing resumes, at the end of the scope, and then finds no elements left.
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_insert)->Apply(one_pass_benchmark);

void BM_mapping_lookup(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    mapping *m = filled_mapping(keys);
    for (auto _ : state) {
        INT_TYPE sum = 0;
        for (INT_TYPE key : keys.visited) {
            svalue k = int_value(key);
            // The result is dereferenced unchecked because the visited keys are a permutation of
            // the inserted ones, so every lookup hits.
            sum += low_mapping_lookup(m, &k)->u.integer;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * entries);
    free_mapping(m);
}
BENCHMARK(BM_mapping_lookup)->Apply(one_pass_benchmark);

void BM_unordered_map_find(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    std::unordered_map<int, int> m = filled_map(keys);
    for (auto _ : state) {
        int sum = 0;
        for (INT_TYPE key : keys.visited) sum += m.find(int(key))->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_find)->Apply(one_pass_benchmark);

void BM_mapping_delete(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    for (auto _ : state) {
        // A pass empties the mapping, so each one needs a freshly filled mapping, made with the
        // clock stopped.
        state.PauseTiming();
        mapping *m = filled_mapping(keys);
        state.ResumeTiming();
        for (INT_TYPE key : keys.visited) {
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
BENCHMARK(BM_mapping_delete)->Apply(one_pass_benchmark);

void BM_unordered_map_erase(benchmark::State &state) {
    const key_set &keys = keys_of(state);
    for (auto _ : state) {
        state.PauseTiming();
        std::unordered_map<int, int> m = filled_map(keys);
        state.ResumeTiming();
        for (INT_TYPE key : keys.visited) m.erase(int(key));
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_unordered_map_erase)->Apply(one_pass_benchmark);
constexpr size_t string_entries = 100000;

std::vector<std::string> key_texts() {
    std::vector<std::string> out;
    // The texts are distinct because the number grows with i: i = 0 gives key-1000000 and i =
    // 99999 gives key-792892081.
    for (size_t i = 0; i < string_entries; i++) out.push_back("key-" + std::to_string(i * 7919 + 1000000));
    std::shuffle(out.begin(), out.end(), std::mt19937(12345));
    return out;
}

void BM_mapping_string_lookup(benchmark::State &state) {
    // The string table must exist before the first string is made; the static initializer sets it
    // up once, even when the benchmark function is called again.
    static const bool started = (init_shared_string_table(), true);
    (void)started;
    std::vector<vesk_string *> strings;
    mapping *m = allocate_mapping(0);
    for (const std::string &t : key_texts()) {
        // The vector keeps the string pointers for the lookups and for the release at the end,
        // which comes after the mapping is freed.
        strings.push_back(make_shared_binary_string(t.data(), ptrdiff_t(t.size())));
        svalue k = {T_STRING, 0, {.string = strings.back()}}, v = int_value(1);
        mapping_insert(m, &k, &v);
    }
    for (auto _ : state) {
        // Each key was stored with the value 1, so a full pass adds up to 100,000.
        INT_TYPE sum = 0;
        // The interned string itself is the key here, whereas the twin below has to find its entry
        // by the text of a std::string.
        for (vesk_string *s : strings) sum += low_mapping_string_lookup(m, s)->u.integer;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * INT_TYPE(string_entries));
    free_mapping(m);
    for (vesk_string *s : strings) free_string(s);
}
BENCHMARK(BM_mapping_string_lookup)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_unordered_map_string_find(benchmark::State &state) {
    std::vector<std::string> texts = key_texts();
    std::unordered_map<std::string, int> m;
    for (const std::string &t : texts) m[t] = 1;
    for (auto _ : state) {
        int sum = 0;
        for (const std::string &t : texts) sum += m.find(t)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * INT_TYPE(string_entries));
}
BENCHMARK(BM_unordered_map_string_find)->Iterations(20)->Unit(benchmark::kMillisecond);
} // namespace
