#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/heap_inspect_internal.h"

// The sanitizer build forwards the entry points to the C library: the
// heap's own records do not exist there, so tests of them are skipped, while
// the tests of the entry points' contract run in both builds.
#define REQUIRE_OWN_HEAP()                                                                         \
    do {                                                                                           \
        if (!heap_is_own())                                                                        \
            GTEST_SKIP() << "the entry points forward to the C library (VESK_SYSTEM_HEAP)";        \
    } while (0)

using ::testing::ExitedWithCode;

namespace {
// The heap's constants re-derived for 8-byte size_t and 16-byte alignment.
constexpr size_t header = 16;          // prev_size, size_bits
constexpr size_t overhead = 8;         // an ordinary chunk in use keeps its size_bits
constexpr size_t direct_overhead = 16; // a chunk in a direct region keeps both words
constexpr size_t min_chunk = 32;
constexpr size_t top_reserve = 80; // segment record chunk (48) and fence posts (32)
constexpr size_t direct_foot = 32;
constexpr size_t direct_threshold = 256 * 1024;
constexpr size_t trim_threshold = 2 * 1024 * 1024;

size_t chunk_for(size_t n) {
    return n < 23 ? min_chunk : (n + overhead + 15) & ~size_t(15);
}

// A request that no free chunk and not the top can serve, so that it takes
// memory from the system: a direct region when its chunk reaches the
// threshold.
size_t beyond_free(size_t at_least) {
    heap_walk w = heap_check();
    size_t n = w.largest_free > w.top_size ? w.largest_free : w.top_size;
    return n + 4096 > at_least ? n + 4096 : at_least;
}

bool aligned(const void *p, size_t a) {
    return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}

// Contents that depend on the block and the offset: every byte of the first
// 8 KiB, then every 251st (large blocks would make the test slow). Which
// bytes count does not depend on the length, so a prefix can be checked.
inline uint8_t pattern(uint32_t seed, size_t i) {
    return uint8_t(seed + i * 0x9d + (i >> 8));
}
void fill(void *p, size_t n, uint32_t seed) {
    auto *b = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; i = i < 8192 ? i + 1 : (i / 251 + 1) * 251) b[i] = pattern(seed, i);
}
bool intact(const void *p, size_t n, uint32_t seed) {
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i = i < 8192 ? i + 1 : (i / 251 + 1) * 251)
        if (b[i] != pattern(seed, i)) return false;
    return true;
}
bool zeroed(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

struct block {
    void *p;
    size_t n;
    uint32_t seed;
};

// What the heap's own figures must say about the blocks a test holds, on
// top of a baseline taken before the test began. Chunks in the calling
// thread's cache count as in use, so both figures are taken without them.
struct accounting {
    size_t used_chunks = 0, used_bytes = 0, direct_bytes = 0;

    static accounting now() {
        heap_flush_thread_cache();
        heap_walk w = heap_check();
        heap_statistics s = heap_stats();
        return {w.used_chunks, w.used_bytes, s.system_bytes - w.segment_bytes};
    }
};

void check_accounting(const accounting &base, const std::vector<block> &blocks) {
    heap_flush_thread_cache();
    heap_walk w = heap_check(); // ends the process on any inconsistency
    heap_statistics s = heap_stats();
    mallinfo mi;
    dlmallinfo(&mi);
    accounting expect = base;
    for (const block &b : blocks) {
        heap_block_info info = heap_block(b.p);
        ASSERT_GE(info.usable_size, b.n);
        ASSERT_EQ(dlmalloc_usable_size(b.p), info.usable_size);
        if (info.direct)
            expect.direct_bytes += info.region_size;
        else {
            expect.used_chunks++;
            expect.used_bytes += info.chunk_size;
        }
    }
    EXPECT_EQ(w.used_chunks, expect.used_chunks);
    EXPECT_EQ(w.used_bytes, expect.used_bytes);
    EXPECT_EQ(s.system_bytes - w.segment_bytes, expect.direct_bytes);
    EXPECT_LE(s.system_bytes, s.max_system_bytes);
    // mallinfo against the walk.
    EXPECT_EQ(mi.arena + mi.hblkhd, s.system_bytes);
    EXPECT_EQ(mi.uordblks + mi.fordblks, s.system_bytes);
    EXPECT_EQ(mi.usmblks, s.max_system_bytes);
    EXPECT_EQ(mi.smblks + mi.hblks + mi.fsmblks, 0u);
    if (w.segments == 0) {
        // Nothing but direct regions yet.
        EXPECT_EQ(mi.arena + mi.ordblks + mi.fordblks + mi.keepcost, 0u);
        EXPECT_EQ(mi.hblkhd, expect.direct_bytes);
        return;
    }
    EXPECT_EQ(mi.fordblks, w.free_bytes + w.top_size + top_reserve);
    EXPECT_EQ(mi.ordblks, w.free_chunks + 1);
    EXPECT_EQ(mi.keepcost, s.top_size);
    // The arena is every chunk of the segments, the records of the older
    // segments included; only their fence posts (less than a reserve each)
    // are left out, and fall to hblkhd with the direct regions.
    size_t chunks = w.used_bytes + w.free_bytes + w.top_size + top_reserve;
    EXPECT_GE(mi.arena, chunks);
    EXPECT_LE(mi.arena - chunks, (w.segments - 1) * top_reserve);
    EXPECT_LE(mi.arena, w.segment_bytes);
    EXPECT_LT(w.segment_bytes - mi.arena, w.segments * top_reserve);
    EXPECT_GE(mi.hblkhd, expect.direct_bytes);
}
} // namespace

// Runs first in a fresh process (death tests of style "threadsafe" re-run the
// binary with only this test), so nothing has used the heap yet.
TEST(HeapDeathTest, MallinfoIsZeroBeforeFirstUse) {
    REQUIRE_OWN_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mallinfo mi;
            memset(&mi, 0xff, sizeof mi);
            dlmallinfo(&mi);
            const size_t *f = reinterpret_cast<const size_t *>(&mi);
            for (int i = 0; i < 10; i++)
                if (f[i]) _exit(1);
            void *p = dlmalloc(1);
            dlmallinfo(&mi);
            _exit(mi.arena && mi.uordblks && p ? 0 : 2);
        },
        ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(Heap, ZeroBytesAndNull) {
    void *p = dlmalloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, 16));
    dlfree(p);
    dlfree(nullptr);
    REQUIRE_OWN_HEAP();
    p = dlmalloc(0);
    memset(p, 0x5a, 24);
    heap_block_info info = heap_block(p);
    EXPECT_EQ(info.chunk_size, min_chunk);
    EXPECT_EQ(info.usable_size, min_chunk - overhead); // 24 (12 on 32 bits)
    EXPECT_FALSE(info.direct);
    dlfree(p);
}

TEST(Heap, RequestRoundingAndAlignment) {
    std::vector<void *> kept;
    for (size_t n = 0; n <= 1100; n++) {
        void *p = dlmalloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned(p, 16)) << n;
        memset(p, int(n), n);
        kept.push_back(p);
    }
    for (size_t n = 0; n < kept.size(); n++) {
        const uint8_t *b = static_cast<uint8_t *>(kept[n]);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(b[i], uint8_t(n));
        if (heap_is_own()) {
            heap_block_info info = heap_block(kept[n]);
            EXPECT_EQ(info.chunk_size, chunk_for(n)) << n;
            EXPECT_EQ(info.usable_size, chunk_for(n) - overhead) << n;
        }
        dlfree(kept[n]);
    }
}

TEST(Heap, TooLargeRequestsFail) {
    EXPECT_EQ(dlmalloc(SIZE_MAX), nullptr);
    EXPECT_EQ(dlmalloc(SIZE_MAX - 127), nullptr); // the largest request on 64 bits is 2^64 - 129
    EXPECT_EQ(dlmalloc(SIZE_MAX / 2), nullptr);   // no such memory
    void *p = dlmalloc(16);
    EXPECT_EQ(dlrealloc(p, SIZE_MAX - 127), nullptr);
    dlfree(p);
    EXPECT_EQ(dlmemalign(64, SIZE_MAX - 100), nullptr);
    EXPECT_EQ(dlpvalloc(SIZE_MAX - 10), nullptr);
}

TEST(Heap, CallocClearsAndChecksOverflow) {
    // (0x10000, 0x10000) overflows 32 bits; on 64 bits the product
    // must overflow 64 bits.
    EXPECT_EQ(dlcalloc(size_t(1) << 32, size_t(1) << 32), nullptr);
    EXPECT_EQ(dlcalloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(dlcalloc(3, SIZE_MAX / 2), nullptr);
    void *z = dlcalloc(0, 100);
    ASSERT_NE(z, nullptr);
    if (heap_is_own()) {
        EXPECT_EQ(heap_block(z).chunk_size, min_chunk);
    }
    dlfree(z);
    // Memory that held something comes back cleared.
    for (size_t n : {8u, 100u, 240u, 1000u, 5000u, 70000u}) {
        void *dirty = dlmalloc(n);
        memset(dirty, 0xee, n);
        dlfree(dirty);
        uint8_t *c = static_cast<uint8_t *>(dlcalloc(n / 4, 4));
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(zeroed(c, n / 4 * 4)) << n;
        dlfree(c);
    }
    void *big = dlcalloc(1, 3 * direct_threshold);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(zeroed(big, 3 * direct_threshold));
    dlfree(big);
}

// Fresh memory at the top is not cleared again, but memory the top takes
// back (a block grown into the top, then released) is: each block comes
// cleared. It runs in a fresh process (death tests of style "threadsafe"
// re-run the binary with only this test), whose heap is one segment with the
// top right after its first block: the free chunks and the small top that
// earlier tests leave could serve every block or refuse the growth.
TEST(Heap, CallocClearsWhatTheTopTookBack) {
    REQUIRE_OWN_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void *a = dlmalloc(2000);
            if (static_cast<char *>(a) - header + heap_block(a).chunk_size != heap_stats().top_chunk) _exit(1);
            if (dlrealloc(a, 60000) != a) _exit(2); // grown into the top
            memset(a, 0xee, 60000);
            dlfree(a);
            void *b = dlmalloc(3000);
            if (b != a) _exit(3);
            uint8_t *c = static_cast<uint8_t *>(dlcalloc(1, 50000));
            if (!c || !zeroed(c, 50000)) _exit(4);
            dlfree(c);
            dlfree(b);
            heap_check();
            _exit(0);
        },
        ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(Heap, ReallocKeepsContents) {
    void *p = dlrealloc(nullptr, 40);
    ASSERT_NE(p, nullptr);
    fill(p, 40, 7);
    // Growing through every kind of chunk, shrinking back.
    size_t sizes[] = {100, 232, 233, 1000, 70000, 300000, 1 << 20, 5000, 40, 200};
    size_t have = 40;
    for (size_t n : sizes) {
        void *q = dlrealloc(p, n);
        ASSERT_NE(q, nullptr) << n;
        ASSERT_TRUE(intact(q, n < have ? n : have, 7)) << n;
        fill(q, n, 7);
        p = q;
        have = n;
    }
    // n = 0 shrinks to a minimum chunk and does not free.
    void *q = dlrealloc(p, 0);
    ASSERT_NE(q, nullptr);
    if (heap_is_own()) {
        EXPECT_EQ(q, p);
        EXPECT_TRUE(intact(q, 24, 7));
        EXPECT_EQ(heap_block(q).chunk_size, min_chunk);
    } else {
        EXPECT_TRUE(intact(q, 1, 7)); // forwarded as realloc (p, 1)
    }
    dlfree(q);
}

// A source of regions for the heap (heap_set_region_source) that places each
// region where the test says, in an address range of the test's own, or
// fails.
namespace {
// A fresh range of addresses for each use, kept for the rest of the
// process: the heap may go on holding parts of it.
char *test_range() {
    void *range = mmap(nullptr, size_t(512) << 20, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return range == MAP_FAILED ? nullptr : static_cast<char *>(range);
}

struct region_plan {
    enum { fail, at, ending_at } mode = fail;
    char *where = nullptr;
    int obtained = 0;
    char *last_base = nullptr;
    size_t last_size = 0;
    std::vector<std::pair<char *, size_t>> released; // the C library's heap, not ours
} plan;

void *plan_obtain(size_t size) {
    if (plan.mode == region_plan::fail) return nullptr;
    char *base = plan.mode == region_plan::at ? plan.where : plan.where - size;
    void *p =
        mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    plan.mode = region_plan::fail; // one region per plan
    plan.obtained++;
    plan.last_base = base;
    plan.last_size = size;
    return p;
}

bool plan_release(void *base, size_t size) {
    plan.released.emplace_back(static_cast<char *>(base), size);
    return munmap(base, size) == 0;
}

const heap_region_source plan_source{plan_obtain, plan_release};

// Allocates blocks of n bytes until the heap has asked for a region.
void grow_until_region(std::vector<void *> &kept, size_t n) {
    int before = plan.obtained;
    for (int i = 0; i < 100000 && plan.obtained == before; i++) {
        void *p = dlmalloc(n);
        ASSERT_NE(p, nullptr);
        kept.push_back(p);
    }
    ASSERT_EQ(plan.obtained, before + 1);
}
} // namespace

TEST(Heap, ReallocInPlace) {
    REQUIRE_OWN_HEAP();
    // Shrinking an ordinary chunk keeps it and frees the tail.
    void *p = dlmalloc(4000);
    fill(p, 4000, 3);
    EXPECT_EQ(dlrealloc(p, 1000), p);
    EXPECT_EQ(heap_block(p).chunk_size, chunk_for(1000));
    EXPECT_TRUE(intact(p, 1000, 3));
    // Within the same chunk size nothing moves.
    EXPECT_EQ(dlrealloc(p, 990), p);
    EXPECT_EQ(heap_block(p).chunk_size, chunk_for(1000));
    dlfree(p);

    // A chunk followed by the top grows into it. The request that makes the
    // heap take a region of its own is split off the new top.
    char *range = test_range();
    ASSERT_NE(range, nullptr);
    std::vector<void *> kept;
    heap_region_source previous = heap_set_region_source(&plan_source);
    plan.mode = region_plan::at;
    plan.where = range + (64 << 20);
    grow_until_region(kept, 50000);
    heap_set_region_source(&previous);
    void *last = kept.back();
    kept.pop_back();
    heap_statistics s = heap_stats();
    ASSERT_EQ(static_cast<char *>(last) - header + heap_block(last).chunk_size, s.top_chunk);
    ASSERT_GT(s.top_size, 1000u);
    size_t grown = 50000 + s.top_size / 2;
    fill(last, 50000, 9);
    EXPECT_EQ(dlrealloc(last, grown), last);
    EXPECT_TRUE(intact(last, 50000, 9));
    EXPECT_EQ(heap_block(last).chunk_size, chunk_for(grown));
    EXPECT_EQ(heap_stats().top_chunk, static_cast<char *>(last) - header + chunk_for(grown));
    dlfree(last);
    for (void *b : kept) dlfree(b);

    // A chunk in a direct region stays when the request stays large and
    // within two granules; below that its region shrinks where it lies; a
    // small request moves it into an ordinary chunk.
    size_t granule = heap_stats().granularity;
    size_t big = beyond_free(600000);
    void *d = dlmalloc(big);
    ASSERT_TRUE(heap_block(d).direct);
    size_t chunk = heap_block(d).chunk_size;
    size_t region = heap_block(d).region_size;
    fill(d, big, 5);
    EXPECT_EQ(dlrealloc(d, chunk - direct_overhead - 16), d); // grows within the region
    size_t limit = chunk - 2 * granule;                       // the smallest chunk size that stays
    EXPECT_EQ(dlrealloc(d, limit - overhead), d);
    EXPECT_EQ(heap_block(d).region_size, region);
    EXPECT_TRUE(intact(d, limit - overhead, 5));
    EXPECT_EQ(dlrealloc(d, limit - overhead - 16), d);
    EXPECT_EQ(heap_block(d).region_size, region - 2 * granule);
    EXPECT_TRUE(intact(d, limit - overhead - 16, 5));
    void *small = dlrealloc(d, 100);
    EXPECT_FALSE(heap_block(small).direct);
    EXPECT_TRUE(intact(small, 100, 5));
    dlfree(small);
    // The chunk must be at least 8 bytes larger than the request's.
    void *e = dlmalloc(beyond_free(600000));
    ASSERT_TRUE(heap_block(e).direct);
    size_t full = heap_block(e).chunk_size;
    fill(e, full - direct_overhead - 16, 6);
    void *again = dlrealloc(e, full - direct_overhead);
    EXPECT_TRUE(heap_block(again).direct);
    EXPECT_EQ(heap_block(again).chunk_size, full + granule);
    EXPECT_GE(heap_block(again).usable_size, full - direct_overhead);
    EXPECT_TRUE(intact(again, full - direct_overhead - 16, 6));
    dlfree(again);
}

// Beyond the two granules a direct chunk's region is remapped: the system
// moves its pages (nothing is copied), the contents stay, the figures follow.
TEST(Heap, DirectChunksAreResizedByRemapping) {
    REQUIRE_OWN_HEAP();
    accounting base = accounting::now();
    size_t granule = heap_stats().granularity;
    // Through every kind of growth and shrinking, one block.
    struct step {
        size_t n;
        bool direct;
    };
    size_t big = beyond_free(1 << 20);
    const step steps[] = {
        {100000, false},              // ordinary
        {big, true},                  // across the threshold: a region of its own
        {4 * big, true},              // remapped
        {(64 << 20) + big, true},     // remapped, far
        {3 * big, true},              // shrunk
        {direct_threshold / 2, true}, // below the threshold, still large: shrunk
        {100, false},                 // small: back in an ordinary chunk
        {big, true},
    };
    void *p = dlmalloc(50);
    fill(p, 50, 1);
    size_t have = 50;
    uint32_t seed = 1;
    for (const step &s : steps) {
        void *q = dlrealloc(p, s.n);
        ASSERT_NE(q, nullptr) << s.n;
        EXPECT_TRUE(aligned(q, 16)) << s.n;
        EXPECT_TRUE(intact(q, std::min(have, s.n), seed)) << s.n;
        heap_block_info info = heap_block(q);
        EXPECT_EQ(info.direct, s.direct) << s.n;
        if (s.direct) {
            // The least whole granules for the chunk and its fence post.
            EXPECT_GE(info.region_size, chunk_for(s.n) + direct_foot) << s.n;
            EXPECT_LT(info.region_size, chunk_for(s.n) + direct_foot + granule) << s.n;
        }
        fill(q, s.n, ++seed);
        check_accounting(base, {{q, s.n, seed}});
        p = q;
        have = s.n;
    }
    dlfree(p);
    check_accounting(base, {});

    // A block placed at an alignment beyond the page's (its chunk lies
    // further into its region) keeps its contents wherever its region goes.
    void *a = dlmemalign(65536, 300000);
    ASSERT_TRUE(heap_block(a).direct);
    fill(a, 300000, 40);
    void *b = dlrealloc(a, 16 << 20);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(aligned(b, 16));
    EXPECT_TRUE(intact(b, 300000, 40));
    EXPECT_GE(heap_block(b).usable_size, size_t(16) << 20);
    memset(static_cast<char *>(b) + 300000, 7, (16 << 20) - 300000);
    check_accounting(base, {{b, size_t(16) << 20, 0}});
    b = dlrealloc(b, 400000);
    EXPECT_TRUE(intact(b, 300000, 40));
    check_accounting(base, {{b, 400000, 0}});
    dlfree(b);
    check_accounting(base, {});
    EXPECT_EQ(heap_stats().system_bytes, base.direct_bytes + heap_check().segment_bytes);
}

namespace {
// Whether the mapping holding p is marked for large pages ("hg" among the
// VmFlags of /proc/self/smaps).
bool marked_for_large_pages(const void *p) {
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f) return false;
    auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false, marked = false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long low, high;
        if (sscanf(line, "%lx-%lx ", &low, &high) == 2 && strchr(line, '-') < strchr(line, ' '))
            inside = at >= low && at < high;
        else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            marked = strstr(line, " hg") != nullptr;
            break;
        }
    }
    fclose(f);
    return marked;
}
} // namespace

// Direct regions of 2 MiB and more, made so or grown so, ask for large
// pages; smaller ones do not.
TEST(Heap, LargeDirectRegionsAskForLargePages) {
    REQUIRE_OWN_HEAP();
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "the system has no large pages for ordinary memory";
    void *small = dlmalloc(1 << 20);
    void *large = dlmalloc(8 << 20);
    void *grown = dlrealloc(dlmalloc(1 << 20), 8 << 20);
    ASSERT_TRUE(heap_block(small).direct && heap_block(large).direct && heap_block(grown).direct);
    EXPECT_FALSE(marked_for_large_pages(small));
    EXPECT_TRUE(marked_for_large_pages(large));
    EXPECT_TRUE(marked_for_large_pages(grown));
    dlfree(small);
    dlfree(large);
    dlfree(grown);
    heap_check();
}

// A test's regions cannot be remapped, and when no other block can be had
// either, the resize fails and the block stays as it was.
TEST(Heap, DirectChunkKeptWhenNoRegionCanBeHad) {
    REQUIRE_OWN_HEAP();
    char *range = test_range();
    ASSERT_NE(range, nullptr);
    size_t n = beyond_free(1 << 20);
    heap_region_source previous = heap_set_region_source(&plan_source);
    plan.mode = region_plan::at;
    plan.where = range + (128 << 20);
    void *d = dlmalloc(n);
    ASSERT_EQ(static_cast<char *>(d) - header, range + (128 << 20));
    fill(d, n, 12);
    EXPECT_EQ(dlrealloc(d, 4 * n), nullptr); // the plan gives one region only
    heap_set_region_source(&previous);
    EXPECT_TRUE(heap_block(d).direct);
    EXPECT_TRUE(intact(d, n, 12));
    dlfree(d);
    heap_check();
}

TEST(Heap, DirectRegions) {
    REQUIRE_OWN_HEAP();
    size_t granule = heap_stats().granularity;
    size_t n = beyond_free(direct_threshold);
    size_t before = heap_stats().system_bytes;
    mallinfo mi0;
    dlmallinfo(&mi0);
    void *p = dlmalloc(n);
    heap_block_info info = heap_block(p);
    EXPECT_TRUE(info.direct);
    EXPECT_TRUE(aligned(p, 16));
    size_t region = (chunk_for(n) + 63 + granule - 1) & ~(granule - 1);
    EXPECT_EQ(info.region_size, region);
    EXPECT_EQ(info.chunk_size, region - direct_foot);
    EXPECT_EQ(info.usable_size, info.chunk_size - direct_overhead);
    EXPECT_EQ(heap_stats().system_bytes, before + region);
    mallinfo mi;
    dlmallinfo(&mi);
    EXPECT_EQ(mi.hblkhd, mi0.hblkhd + region);
    EXPECT_EQ(mi.arena, mi0.arena);
    memset(p, 1, info.usable_size);
    dlfree(p);
    EXPECT_EQ(heap_stats().system_bytes, before); // the region went back at once
    heap_check();
}

// In a fresh process (style "threadsafe" re-runs the binary for this test
// alone), where the first requests must take memory from the system: a chunk
// of exactly the threshold gets a region of its own, one below it does not.
TEST(HeapDeathTest, DirectThresholdInAFreshHeap) {
    REQUIRE_OWN_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void *p = dlmalloc(direct_threshold - overhead); // chunk 262144
            heap_block_info a = heap_block(p);
            if (!a.direct || a.chunk_size < direct_threshold) _exit(1);
            void *q = dlmalloc(direct_threshold - overhead - 16); // chunk 262128
            heap_block_info b = heap_block(q);
            if (b.direct || b.chunk_size != direct_threshold - 16) _exit(2);
            size_t with_both = heap_stats().system_bytes;
            dlfree(p);
            if (heap_stats().system_bytes != with_both - a.region_size) _exit(3);
            dlfree(q);
            heap_check();
            _exit(0);
        },
        ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(Heap, AlignedAllocation) {
    std::vector<void *> kept;
    for (size_t align : {1u, 8u, 16u, 24u, 32u, 48u, 64u, 100u, 128u, 4096u, 65536u}) {
        for (size_t n : {0u, 1u, 100u, 5000u, 300000u}) {
            void *p = dlmemalign(align, n);
            ASSERT_NE(p, nullptr);
            size_t expect = align <= 16 ? 16 : align < 32 ? 32 : std::bit_ceil(align);
            EXPECT_TRUE(aligned(p, expect)) << align << " " << n;
            memset(p, 0x33, n);
            EXPECT_GE(heap_block(p).usable_size, n);
            kept.push_back(p);
        }
    }
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *v = dlvalloc(10);
    EXPECT_TRUE(aligned(v, page));
    kept.push_back(v);
    void *pv = dlpvalloc(10);
    EXPECT_TRUE(aligned(pv, page));
    memset(pv, 1, page); // rounded up to a whole page
    kept.push_back(pv);
    EXPECT_GE(heap_block(pv).usable_size, page);
    heap_check();
    for (void *p : kept) dlfree(p);
    heap_check();
}

// A pointer that fails the release tests ends the process through Vesk_fatal.
namespace {
alignas(16) char static_area[64];

void free_twice() {
    void *a = dlmalloc(100), *b = dlmalloc(100), *c = dlmalloc(100);
    dlfree(b);
    dlfree(b);
    dlfree(a);
    dlfree(c);
}
void free_static() {
    dlfree(static_area + 16);
}
void free_stack() {
    alignas(16) char local[64] = {};
    dlfree(local + 16);
}
void free_inside() {
    char *p = static_cast<char *>(dlmalloc(200));
    memset(p, 0, 200);
    dlfree(p + 64);
}
void free_misaligned() {
    char *p = static_cast<char *>(dlmalloc(200));
    dlfree(p + 8);
}
void realloc_freed() {
    void *a = dlmalloc(100), *b = dlmalloc(100), *c = dlmalloc(100);
    dlfree(b);
    void *q = dlrealloc(b, 50);
    dlfree(a);
    dlfree(c);
    dlfree(q);
}
// The same, beside a second thread, where releases take the cache's path
// without the full test of the locked one.
void free_twice_beside_a_thread() {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) sched_yield();
    });
    free_twice();
    stop = true;
    other.join();
}
void free_direct_twice() {
    void *d = dlmalloc(1 << 20);
    dlfree(d);
    dlfree(d);
}
// Among many direct chunks released in a scrambled order (the table of
// direct chunks grows and closes its gaps), and one moved by an alignment.
void free_direct_twice_among_others() {
    std::vector<void *> blocks;
    for (int i = 0; i < 300; i++) blocks.push_back(dlmalloc(300000));
    blocks.push_back(dlmemalign(8192, 300000));
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    void *last = blocks.back();
    for (void *b : blocks) dlfree(b);
    dlfree(last);
}
// Growth either moves the region (the old address is no block any more)
// or keeps it (the second release is of the same block).
void free_direct_after_growth() {
    void *d = dlmalloc(1 << 20);
    void *e = dlrealloc(d, 32 << 20);
    dlfree(e);
    dlfree(d);
}
void free_shrunk_direct_twice() {
    void *d = dlrealloc(dlmalloc(8 << 20), 1 << 20);
    dlfree(d);
    dlfree(d);
}
void realloc_direct_freed() {
    void *d = dlmemalign(8192, 1 << 20);
    dlfree(d);
    dlrealloc(d, 100);
}
} // namespace

TEST(HeapDeathTest, BadPointersAreFatal) {
    REQUIRE_OWN_HEAP();
    const char *message = "Fatal error:\nInvalid pointer 0x[0-9a-f]+ passed to dlfree.\n";
    EXPECT_EXIT(free_twice(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_twice_beside_a_thread(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_static(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_stack(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_inside(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_misaligned(), ExitedWithCode(250), message);
    EXPECT_EXIT(realloc_freed(), ExitedWithCode(250),
                "Invalid pointer 0x[0-9a-f]+ passed to dlrealloc.\n");
    // A freed direct region is unmapped: the second release must not read its tags.
    EXPECT_EXIT(free_direct_twice(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_direct_twice_among_others(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_direct_after_growth(), ExitedWithCode(250), message);
    EXPECT_EXIT(free_shrunk_direct_twice(), ExitedWithCode(250), message);
    EXPECT_EXIT(realloc_direct_freed(), ExitedWithCode(250),
                "Invalid pointer 0x[0-9a-f]+ passed to dlrealloc.\n");
}

// Under AddressSanitizer a read of released memory is reported: the heap
// poisons the bodies of its free chunks (over the C library's allocator,
// ASan's own checks see it). Each block is freed beside a block in use, so
// that it goes to a bin, not into the top chunk; the small ones wait in the
// thread's cache, poisoned as well, unless the cache is flushed.
namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

void read_at(const void *p, size_t offset) {
    (void)static_cast<const volatile char *>(p)[offset];
}
void read_small_bin_chunk() {
    void *p = dlmalloc(200), *guard = dlmalloc(16);
    dlfree(p);
    read_at(p, 150);
    dlfree(guard);
}
void read_tree_bin_chunk() {
    void *p = dlmalloc(2000), *guard = dlmalloc(16);
    dlfree(p);
    read_at(p, 1500);
    dlfree(guard);
}
// The second block's tags now lie inside the joined chunk.
void read_joined_chunk() {
    void *a = dlmalloc(200), *b = dlmalloc(200), *guard = dlmalloc(16);
    dlfree(b);
    dlfree(a);
    heap_flush_thread_cache();
    read_at(b, 0);
    dlfree(guard);
}
// What is left of a free chunk split for a smaller request.
void read_split_rest() {
    void *p = dlmalloc(1000), *guard = dlmalloc(16);
    dlfree(p);
    heap_flush_thread_cache();
    void *q = dlmalloc(100);
    read_at(p, 500);
    dlfree(q);
    dlfree(guard);
}
} // namespace

TEST(HeapDeathTest, UseAfterReleaseIsReported) {
    if (!address_sanitizer) GTEST_SKIP() << "built without AddressSanitizer";
    const char *report = heap_is_own() ? "AddressSanitizer: use-after-poison"
                                       : "AddressSanitizer: heap-use-after-free";
    EXPECT_DEATH(read_small_bin_chunk(), report);
    EXPECT_DEATH(read_tree_bin_chunk(), report);
    EXPECT_DEATH(read_joined_chunk(), report);
    EXPECT_DEATH(read_split_rest(), report);
}

// Interleaved allocations, releases and reallocations of many sizes: every
// block keeps its contents, and the heap's figures add up throughout.
TEST(Heap, RandomizedInterleaving) {
    std::mt19937_64 rng(20240611);
    const bool own = heap_is_own();
    accounting base = own ? accounting::now() : accounting{};
    std::vector<block> live;
    uint32_t serial = 0;
    auto pick_size = [&]() -> size_t {
        unsigned r = unsigned(rng() % 1000);
        if (r < 600) return rng() % 257;
        if (r < 850) return 257 + rng() % 3840;
        if (r < 950) return 4096 + rng() % (128 * 1024);
        if (r < 990) return 128 * 1024 + rng() % (600 * 1024);
        static const size_t edges[] = {0,
                                       1,
                                       22,
                                       23,
                                       24,
                                       232,
                                       233,
                                       240,
                                       248,
                                       255,
                                       256,
                                       257,
                                       488,
                                       489,
                                       496,
                                       504,
                                       511,
                                       512,
                                       513,
                                       1024,
                                       direct_threshold - 24,
                                       direct_threshold - 8,
                                       direct_threshold};
        return edges[rng() % (sizeof edges / sizeof edges[0])];
    };
    auto take = [&](size_t i) {
        block b = live[i];
        live[i] = live.back();
        live.pop_back();
        return b;
    };
    const int steps = 200000;
    for (int step = 0; step < steps; step++) {
        // The number of live blocks swings between none and a few thousand,
        // so that regions are obtained and given back.
        size_t target = size_t(3000 * (1 + __builtin_sin(step / 9000.0)) / 2);
        unsigned op = unsigned(rng() % 100);
        if (live.size() < target && op < 70) {
            block b{nullptr, pick_size(), ++serial};
            unsigned kind = unsigned(rng() % 10);
            if (kind < 7)
                b.p = dlmalloc(b.n);
            else if (kind < 8) {
                size_t count = b.n / 8 + 1;
                b.n = count * 8;
                b.p = dlcalloc(count, 8);
                ASSERT_NE(b.p, nullptr);
                ASSERT_TRUE(zeroed(b.p, b.n));
            } else {
                size_t align = size_t(32) << (rng() % 8);
                b.p = dlmemalign(align, b.n);
                ASSERT_NE(b.p, nullptr);
                ASSERT_TRUE(aligned(b.p, align));
            }
            ASSERT_NE(b.p, nullptr);
            ASSERT_TRUE(aligned(b.p, 16));
            fill(b.p, b.n, b.seed);
            live.push_back(b);
        } else if (!live.empty() && op < 85) {
            block b = take(rng() % live.size());
            ASSERT_TRUE(intact(b.p, b.n, b.seed))
                << "block " << b.seed << " of " << b.n << " bytes";
            dlfree(b.p);
        } else if (!live.empty()) {
            size_t i = rng() % live.size();
            block &b = live[i];
            ASSERT_TRUE(intact(b.p, b.n, b.seed));
            size_t n = rng() % 4 == 0 ? rng() % 64 : pick_size();
            void *q = dlrealloc(b.p, n);
            ASSERT_NE(q, nullptr);
            ASSERT_TRUE(intact(q, n < b.n ? n : b.n, b.seed)) << "realloc " << b.n << " -> " << n;
            b.p = q;
            b.n = n;
            b.seed = ++serial;
            fill(b.p, b.n, b.seed);
        }
        if (own && step % 5000 == 0) {
            check_accounting(base, live);
            if (HasFatalFailure()) return;
        }
    }
    for (block &b : live) {
        ASSERT_TRUE(intact(b.p, b.n, b.seed));
        dlfree(b.p);
    }
    live.clear();
    if (own) {
        check_accounting(base, live);
        EXPECT_GT(heap_stats().max_system_bytes, 0u);
    }
}

// Four threads at once, with blocks freed by a thread other than the one that
// allocated them.
TEST(Heap, ThreadsShareTheHeap) {
    const bool own = heap_is_own();
    accounting base = own ? accounting::now() : accounting{};
    std::mutex exchange_lock;
    std::vector<block> exchange;
    // The first check that failed, named so that a failure says what broke.
    std::atomic<const char *> failed{nullptr};
    auto fail = [&](const char *what) {
        const char *none = nullptr;
        failed.compare_exchange_strong(none, what);
    };
    auto worker = [&](unsigned id) {
        std::mt19937 rng(id * 7919 + 1);
        std::vector<block> mine;
        uint32_t serial = id << 24;
        for (int step = 0; step < 100000 && !failed; step++) {
            unsigned op = rng() % 100;
            if (op < 50 || mine.empty()) {
                size_t n = rng() % 8 == 0 ? rng() % 20000 : 16 + rng() % 497;
                block b{nullptr, n, ++serial};
                if (op < 40)
                    b.p = dlmalloc(n);
                else if (op < 44)
                    b.p = dlrealloc(nullptr, n);
                else if (op < 47) {
                    b.p = dlcalloc(1, n);
                    if (b.p && !zeroed(b.p, n)) fail("a calloc block was not cleared");
                } else {
                    b.p = dlmemalign(size_t(64) << (rng() % 4), n);
                    if (b.p && !aligned(b.p, 64)) fail("a memalign block was not aligned");
                }
                if (!b.p) {
                    fail("an allocation returned null");
                    break;
                }
                fill(b.p, b.n, b.seed);
                mine.push_back(b);
            } else if (op < 90) {
                size_t i = rng() % mine.size();
                block b = mine[i];
                mine[i] = mine.back();
                mine.pop_back();
                if (!intact(b.p, b.n, b.seed)) fail("a block of its own thread changed");
                if (op < 60) {
                    std::lock_guard<std::mutex> g(exchange_lock);
                    exchange.push_back(b);
                } else {
                    dlfree(b.p);
                }
            } else if (op < 95) {
                block b{nullptr, 0, 0};
                {
                    std::lock_guard<std::mutex> g(exchange_lock);
                    if (!exchange.empty()) {
                        b = exchange.back();
                        exchange.pop_back();
                    }
                }
                if (b.p) {
                    if (!intact(b.p, b.n, b.seed)) fail("a block from another thread changed");
                    dlfree(b.p);
                }
            } else {
                block &b = mine[rng() % mine.size()];
                size_t n = 16 + rng() % 2000;
                void *q = dlrealloc(b.p, n);
                if (!q || !intact(q, n < b.n ? n : b.n, b.seed)) {
                    fail(q ? "a reallocated block lost its contents" : "a reallocation returned null");
                    break;
                }
                b = {q, n, ++serial};
                fill(b.p, b.n, b.seed);
            }
        }
        for (block &b : mine) {
            if (!intact(b.p, b.n, b.seed)) fail("a block changed before its thread ended");
            dlfree(b.p);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; i++) threads.emplace_back(worker, i);
    for (auto &t : threads) t.join();
    for (block &b : exchange) {
        EXPECT_TRUE(intact(b.p, b.n, b.seed));
        dlfree(b.p);
    }
    EXPECT_EQ(failed.load(), nullptr) << failed.load();
    if (own) check_accounting(base, {});
}

// Beside other threads (as after any test that started one), a block whose
// memory begins one header past a page boundary, where a direct region's
// block begins, is released by the locked path, not into the cache.
bool skips_the_cache(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & (uintptr_t(sysconf(_SC_PAGESIZE)) - 1)) == header;
}

// A freed small chunk waits in its thread's cache, still in use, and is the
// first to serve the next request of its size.
TEST(Heap, FreedSmallChunksWaitInTheCacheInUse) {
    REQUIRE_OWN_HEAP();
    accounting base = accounting::now();
    std::vector<void *> skipped;
    for (size_t n : {0, 100, 496, 1016}) {
        void *p = dlmalloc(n);
        while (skips_the_cache(p)) {
            skipped.push_back(p);
            p = dlmalloc(n);
        }
        size_t used = heap_check().used_chunks;
        mallinfo before;
        dlmallinfo(&before);
        dlfree(p);
        mallinfo after;
        dlmallinfo(&after);
        EXPECT_EQ(heap_check().used_chunks, used) << n;
        EXPECT_EQ(after.uordblks, before.uordblks) << n;
        EXPECT_EQ(dlmalloc(n), p) << n;
        dlfree(p);
    }
    for (void *p : skipped) dlfree(p);
    check_accounting(base, {});
}

// Blocks of this thread freed by another one serve that other thread's
// requests from its cache, and go back to the heap when it ends.
TEST(Heap, ChunksFreedByAnotherThreadServeItAndGoBackWhenItEnds) {
    REQUIRE_OWN_HEAP();
    accounting base = accounting::now();
    std::vector<block> blocks;
    for (uint32_t i = 0; i < 64; i++) {
        block b{nullptr, 40 + i % 4 * 100, i};
        b.p = dlmalloc(b.n);
        fill(b.p, b.n, b.seed);
        blocks.push_back(b);
    }
    std::vector<void *> cached, served;
    size_t held_by_other = 0;
    std::thread([&] {
        for (const block &b : blocks) {
            EXPECT_TRUE(intact(b.p, b.n, b.seed));
            if (!skips_the_cache(b.p)) cached.push_back(b.p);
            dlfree(b.p);
        }
        for (const block &b : blocks) served.push_back(dlmalloc(b.n));
        for (void *q : served) dlfree(q);
        held_by_other = heap_check().used_chunks - base.used_chunks;
    }).join();
    std::sort(cached.begin(), cached.end());
    std::sort(served.begin(), served.end());
    EXPECT_TRUE(std::includes(served.begin(), served.end(), cached.begin(), cached.end()));
    EXPECT_GE(held_by_other, cached.size());
    check_accounting(base, {});
}

// While the process has a single thread, its cache holds many chunks; a
// request that would take memory from the system gets the room they leave
// once they go back to the heap and coalesce.
TEST(Heap, CachedChunksGoBackBeforeTheSystemIsAsked) {
    REQUIRE_OWN_HEAP();
    if (!__libc_single_threaded) GTEST_SKIP() << "the process has had more than one thread";
    // The freed blocks must coalesce with the top into one run; under the
    // sanitizer the segments often land apart, which splits them.
    if (address_sanitizer) GTEST_SKIP() << "segments under the sanitizer are not contiguous";
    std::vector<void *> blocks;
    for (int i = 0; i < 4000; i++) blocks.push_back(dlmalloc(80));
    for (void *p : blocks) dlfree(p);
    size_t request = heap_check().top_size + 128 * 1024;
    ASSERT_LT(request, direct_threshold - 4096);
    size_t system_bytes = heap_stats().system_bytes;
    void *big = dlmalloc(request);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(heap_stats().system_bytes, system_bytes);
    dlfree(big);
}

TEST(Heap, SegmentsGrowJoinAndGoBack) {
    REQUIRE_OWN_HEAP();
    // A region after the top's segment extends it, one before a segment
    // extends that downward, any other becomes a new segment; a wholly free
    // segment other than the top's goes back when a release leaves the top
    // above the trim threshold. A failing region call makes the requests fail
    // and leaves blocks untouched.
    char *range = test_range();
    ASSERT_NE(range, nullptr);
    char *a = range + (128 << 20), *b = range + (384 << 20);
    const size_t n = 200000; // an ordinary chunk; a region for it is one granule plus ...
    heap_statistics s0 = heap_stats();
    const size_t region =
        (chunk_for(n) + top_reserve + 1 + s0.granularity - 1) & ~(s0.granularity - 1);
    std::vector<void *> kept;
    plan.released.clear();
    heap_region_source previous = heap_set_region_source(&plan_source);

    // A new segment, at a.
    size_t segments = heap_check().segments;
    plan.mode = region_plan::at;
    plan.where = a;
    grow_until_region(kept, n);
    ASSERT_EQ(plan.last_base, a);
    ASSERT_EQ(plan.last_size, region);
    EXPECT_EQ(heap_check().segments, segments + 1);
    EXPECT_EQ(heap_stats().trim_trigger, trim_threshold);
    EXPECT_TRUE(static_cast<const char *>(heap_stats().top_chunk) >= a &&
                static_cast<const char *>(heap_stats().top_chunk) < a + region);

    // After its end: the segment and the top grow.
    size_t bytes = heap_check().segment_bytes;
    plan.mode = region_plan::at;
    plan.where = a + region;
    grow_until_region(kept, n);
    EXPECT_EQ(heap_check().segments, segments + 1);
    EXPECT_EQ(heap_check().segment_bytes, bytes + region);

    // Before its start: the segment grows downward, the request is carved
    // from the new start.
    plan.mode = region_plan::ending_at;
    plan.where = a;
    grow_until_region(kept, n);
    EXPECT_EQ(kept.back(), a - region + header);
    EXPECT_EQ(heap_check().segments, segments + 1);
    EXPECT_EQ(heap_check().segment_bytes, bytes + 2 * region);
    char *old_base = a - region, *old_end = a + 2 * region;

    // A new top's segment at b, then grown past the trim threshold.
    plan.mode = region_plan::at;
    plan.where = b;
    grow_until_region(kept, n);
    EXPECT_EQ(heap_check().segments, segments + 2);
    char *end = b + region;
    while (size_t(end - b) < trim_threshold + 4 * region) {
        plan.mode = region_plan::at;
        plan.where = end;
        grow_until_region(kept, n);
        end += region;
    }
    EXPECT_EQ(heap_check().segments, segments + 2);

    // Freeing everything in the old segment leaves it one free chunk: it
    // stays, since no release has taken the top past the threshold.
    std::vector<void *> rest;
    for (void *p : kept) {
        char *c = static_cast<char *>(p);
        if (c >= old_base && c < old_end)
            dlfree(p);
        else
            rest.push_back(p);
    }
    heap_check();
    EXPECT_TRUE(plan.released.empty());
    size_t system = heap_stats().system_bytes;

    // Freeing the blocks of the top's segment, last first, grows the top
    // until a release trims: the old segment goes back whole.
    for (size_t i = rest.size(); i-- > 0;) dlfree(rest[i]);
    bool gave_back = false;
    for (auto &r : plan.released)
        if (r.first == old_base && r.second == size_t(old_end - old_base)) gave_back = true;
    EXPECT_TRUE(gave_back);
    EXPECT_LE(heap_stats().system_bytes, system - 3 * region);
    EXPECT_LE(heap_check().segments, segments + 1);

    // Releases that find nothing to give back stop trimming until a new top.
    for (int i = 0; i < 3 && heap_stats().trim_trigger != SIZE_MAX; i++) dlfree(dlmalloc(100));
    EXPECT_EQ(heap_stats().trim_trigger, SIZE_MAX);
    kept.clear();
    plan.mode = region_plan::at;
    plan.where = range + (256 << 20);
    grow_until_region(kept, n);
    EXPECT_EQ(heap_stats().trim_trigger, trim_threshold);
    for (void *p : kept) dlfree(p);

    // A failing region call: requests that need a region fail, and a failed
    // reallocation leaves the block as it was.
    plan.mode = region_plan::fail;
    EXPECT_EQ(dlmalloc(size_t(1) << 30), nullptr); // direct region, then an ordinary one
    EXPECT_EQ(dlcalloc(size_t(1) << 28, 4), nullptr);
    void *p = dlmalloc(100);
    fill(p, 100, 11);
    EXPECT_EQ(dlrealloc(p, size_t(1) << 30), nullptr);
    EXPECT_TRUE(intact(p, 100, 11));
    EXPECT_EQ(dlmemalign(4096, size_t(1) << 30), nullptr);
    dlfree(p);

    heap_set_region_source(&previous);
    heap_check();
}
