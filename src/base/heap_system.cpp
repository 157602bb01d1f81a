// The general heap's parameters and its source of system memory: mmap'd
// regions, resized with mremap, the large ones backed by large pages where
// the system offers them, given back whole with munmap; the page size from
// sysconf.
//
// This file does not include heap.h: it needs the C library's <malloc.h>,
// whose struct mallinfo clashes with the heap's.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/fatal.h"
#include "base/heap_inspect_internal.h"
#include "base/heap_internal.h"

namespace heap_internal {

constinit heap_state heap{};
constinit parameters params{};
constinit std::atomic<bool> params_ready{false};

namespace {
constinit spin_lock params_lock{};

bool power_of_two(size_t n) {
    return n && !(n & (n - 1));
}
} // namespace

void init_parameters() {
    lock(params_lock);
    if (!params_ready.load(std::memory_order_relaxed)) {
        long page = sysconf(_SC_PAGESIZE);
        size_t page_size = page > 0 ? size_t(page) : 0;
        size_t granularity = page_size > min_granularity ? page_size : min_granularity;
        if (!power_of_two(page_size) || !power_of_two(granularity)) {
            unlock(params_lock);
            Vesk_fatal("Heap: page size %ld or allocation granularity %ld is not a power of two.\n",
                       long(page_size), long(granularity));
        }
        params.page_size = page_size;
        params.granularity = granularity;
        params.direct_threshold = direct_threshold;
        params.trim_threshold = trim_threshold;
        params.default_flags = default_flags;
        params_ready.store(true, std::memory_order_release);
    }
    unlock(params_lock);
}

namespace {
// A test's replacement for mmap and munmap (heap_set_region_source).
heap_region_source region_source{};
} // namespace

char *system_region(size_t size) {
    if (region_source.obtain) return static_cast<char *>(region_source.obtain(size));
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

bool release_region(char *base, size_t size) {
    if (region_source.release) return region_source.release(base, size);
    return munmap(base, size) == 0;
}

char *resize_region(char *base, size_t old_size, size_t new_size) {
    if (region_source.obtain) return nullptr;
    void *p = mremap(base, old_size, new_size, MREMAP_MAYMOVE);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

void prefer_large_pages(char *base, size_t size) {
    if (size >= large_page_region && !region_source.obtain) madvise(base, size, MADV_HUGEPAGE);
}

void system_mallinfo(size_t fields[10]) {
    struct mallinfo2 m = mallinfo2();
    size_t values[10] = {m.arena,   m.ordblks, m.smblks,   m.hblks,    m.hblkhd,
                         m.usmblks, m.fsmblks, m.uordblks, m.fordblks, m.keepcost};
    for (int i = 0; i < 10; i++) fields[i] = values[i];
}

size_t system_usable_size(void *p) {
    return malloc_usable_size(p);
}

} // namespace heap_internal

heap_region_source heap_set_region_source(const heap_region_source *source) {
    using namespace heap_internal;
    lock(heap.lock);
    heap_region_source previous = region_source;
    region_source = source ? *source : heap_region_source{};
    unlock(heap.lock);
    return previous;
}
