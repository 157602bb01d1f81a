// The byte buffer's append and read paths against std::string, for small
// (16-byte) and large (64 KiB) pieces: each round appends a megabyte in
// pieces and reads it back in pieces of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/heap.h"
#include "modules/_Stdio/buffer_internal.h"
#include "strings/stralloc.h"

namespace {
constexpr size_t total_bytes = 1 << 20;

void BM_buffer_append_read(benchmark::State &state) {
    init_shared_string_table();
    const size_t piece = size_t(state.range(0));
    std::string text(piece, 'x');
    for (auto _ : state) {
        buffer_storage b;
        memset(static_cast<void *>(&b), 0, sizeof b);
        b.max_waste = 0.615f;
        for (size_t done = 0; done < total_bytes; done += piece) buffer_append(&b, text.data(), uint32_t(piece));
        while (b.read_pos < b.end) {
            vesk_string *s = buffer_read_string(&b, int64_t(piece));
            benchmark::DoNotOptimize(s);
            free_string(s);
        }
        dlfree(b.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total_bytes));
}
BENCHMARK(BM_buffer_append_read)->Arg(16)->Arg(65536);

void BM_std_string_append_read(benchmark::State &state) {
    const size_t piece = size_t(state.range(0));
    std::string text(piece, 'x');
    for (auto _ : state) {
        std::string queue;
        for (size_t done = 0; done < total_bytes; done += piece) queue.append(text);
        for (size_t at = 0; at < queue.size(); at += piece) {
            std::string s = queue.substr(at, piece);
            benchmark::DoNotOptimize(s.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total_bytes));
}
BENCHMARK(BM_std_string_append_read)->Arg(16)->Arg(65536);
} // namespace
