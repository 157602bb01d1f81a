// Makes one large allocation fail while ordinary ones go on: a source of
// heap regions (heap_set_region_source) that refuses regions of LARGE bytes
// or more once a given number of them has been handed out. It has no effect
// when the heap's entry points forward to the C library, so tests that use it
// skip there.
#pragma once

#include <cstddef>
#include <sys/mman.h>

#include "base/heap_inspect_internal.h"

namespace heap_failure {

// Comfortably above anything an ordinary test allocates in one piece.
constexpr size_t LARGE = size_t(16) << 20;

inline int large_regions_left;

inline void *obtain(size_t size) {
    if (size >= LARGE && large_regions_left-- <= 0) return nullptr;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

inline bool release(void *base, size_t size) { return munmap(base, size) == 0; }

// From now on the heap obtains `allowed` more large regions, then none.
inline void refuse_large_regions(int allowed) {
    large_regions_left = allowed;
    static const heap_region_source source{obtain, release};
    heap_set_region_source(&source);
}

} // namespace heap_failure

#define REQUIRE_OWN_HEAP_FOR_FAILURES()                                                            \
    do {                                                                                           \
        if (!heap_is_own())                                                                        \
            GTEST_SKIP() << "the entry points forward to the C library (VESK_SYSTEM_HEAP)";        \
    } while (0)
