// Interning short strings against std::unordered_set<std::string>: looking
// up strings already present, and adding new ones (then removing them, so
// that every round adds them afresh). The set is measured with its default
// hash and with the table's own (keyed SipHash-2-4 over the hash prefix),
// which separates the cost of the hash from that of the table.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "io/backend.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"

namespace {
constexpr size_t batch = 1000;

// The benchmark library may call one benchmark function several times while it settles the
// iteration count, and several benchmarks share the table, so only the first call sets it up.
void start_table() {
    static bool started = false;
    if (started) return;
    update_current_time();
    init_shared_string_table();
    started = true;
}

// Short texts of 6 to 20 characters, all distinct.
std::vector<std::string> texts(const char *tag) {
    std::vector<std::string> out;
    for (size_t i = 0; i < batch; i++) {
        // The resize cuts or pads this part: with the tag "present", indexes 0, 15 and 30 are all
        // cut to "presen", and only the index appended afterwards tells them apart. That index
        // also brings the final length to between 7 and 23 characters.
        std::string t = tag + std::to_string(i * 7919);
        t.resize(6 + i % 15, char('a' + i % 26));
        t += std::to_string(i);
        out.push_back(t);
    }
    return out;
}

void BM_intern_present(benchmark::State &state) {
    start_table();
    auto keys = texts("present");
    std::vector<vesk_string *> held;
    // One reference per text is held for the whole run. Without it the free_string in the timed
    // loop would drop the last reference, and each round would measure adding and removing instead
    // of finding.
    for (auto &k : keys) held.push_back(make_shared_binary_string(k.data(), ptrdiff_t(k.size())));
    for (auto _ : state) {
        for (auto &k : keys) {
            vesk_string *s = make_shared_binary_string(k.data(), ptrdiff_t(k.size()));
            benchmark::DoNotOptimize(s);
            free_string(s);
        }
    }
    for (vesk_string *s : held) free_string(s);
    // Counts strings, not passes, so the reported rate compares directly across these benchmarks.
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
}
BENCHMARK(BM_intern_present);

void BM_unordered_set_find(benchmark::State &state) {
    auto keys = texts("present");
    std::unordered_set<std::string> set(keys.begin(), keys.end());
    for (auto _ : state) {
        for (auto &k : keys) {
            auto it = set.find(k);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
}
BENCHMARK(BM_unordered_set_find);

struct table_hash {
    size_t operator()(const std::string &s) const {
        // Prefix and seed are read from the table at each call, so start_table must run before a
        // set with this hash is filled, and neither may change while the set lives.
        return low_hashmem(s.data(), s.size(), shared_string_table.hash_prefix, shared_string_table.seed);
    }
};

void BM_unordered_set_find_table_hash(benchmark::State &state) {
    start_table();
    auto keys = texts("present");
    std::unordered_set<std::string, table_hash> set(keys.begin(), keys.end());
    for (auto _ : state) {
        for (auto &k : keys) {
            auto it = set.find(k);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
}
BENCHMARK(BM_unordered_set_find_table_hash);

void BM_intern_new(benchmark::State &state) {
    start_table();
    auto keys = texts("new");
    std::vector<vesk_string *> made(batch);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; i++)
            made[i] = make_shared_binary_string(keys[i].data(), ptrdiff_t(keys[i].size()));
        // Freeing waits until the whole batch is in, so all 1000 new strings are in the table
        // together, as they are in the set's insert benchmark.
        for (vesk_string *s : made) free_string(s);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
}
BENCHMARK(BM_intern_new);

void BM_unordered_set_insert(benchmark::State &state) {
    auto keys = texts("new");
    std::unordered_set<std::string> set;
    for (auto _ : state) {
        for (auto &k : keys) set.insert(k);
        // Erasing keeps the bucket array, so only the first round of a run pays for growing it.
        for (auto &k : keys) set.erase(k);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(batch));
}
BENCHMARK(BM_unordered_set_insert);
} // namespace
