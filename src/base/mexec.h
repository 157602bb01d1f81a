// Executable memory for generated code: blocks carved from read-write-execute
// regions (hunks) that are never given back to the system.
#pragma once

#include <cstddef>

extern "C" {
// A writable, executable block of at least n bytes; null for n = 0 or when
// the system has no memory (after a message on standard error).
void *mexec_alloc(size_t n);
// Gives a block back to its hunk; null does nothing.
void mexec_free(void *p);
// Grows a block (in place when it can) or moves it; never shrinks.
// n = 0 gives null and leaves p alone.
void *mexec_realloc(void *p, size_t n);
}

// Block and hunk geometry: a block is its header and the caller's bytes,
// rounded up to a multiple of the block granule; hunks are whole multiples
// of the hunk granule.
namespace mexec {
constexpr size_t block_granule = 32;
constexpr size_t hunk_granule = 65536;
constexpr size_t block_header_size = 2 * sizeof(void *);
constexpr size_t hunk_header_size = 4 * sizeof(void *);

constexpr size_t block_size_for(size_t n) {
    return (n + block_header_size + block_granule - 1) & ~(block_granule - 1);
}
} // namespace mexec
