// The general heap's records, constants and state, shared by heap.cpp (the
// algorithms), heap_system.cpp (parameters and system memory) and
// heap_check.cpp (the consistency walk). Not for use outside the heap.
//
// The design is that of dlmalloc 2.8, carried to
// 64 bits: 8-byte size_t, chunks aligned to 16 bytes. Every constant that
// follows from a record's size is written as an expression of it.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <sched.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VESK_HEAP_SINGLE_THREAD_TEST 1
#endif

namespace heap_internal {

// A chunk's boundary tags. The last two words exist only while the chunk is
// free; while it is in use they are the caller's memory, and so is the
// prev_size word of the chunk that follows it.
struct chunk {
    size_t
        prev_size; // free predecessor: its size; direct region: offset from the region's start | 1
    size_t size_bits; // size | prev_in_use_bit | in_use_bit
    chunk *next_free;
    chunk *prev_free;
};

// A free chunk of large_min bytes or more, in a tree bin (a bitwise trie
// keyed on size). Chunks of equal size hang off the tree node on the circular
// list of next_free / prev_free; those have parent == nullptr.
struct tree_chunk : chunk {
    tree_chunk *child[2]; // left, right
    tree_chunk *parent;   // the root's parent is its bin slot (never dereferenced)
    unsigned bin;
};

// A region (or a run of adjacent regions) obtained from the system.
struct segment {
    char *base;
    size_t size;
    segment *next;
    unsigned flags; // segment_mapped: obtained by the region call
};
constexpr unsigned segment_mapped = 1;

// Widths and alignment.
constexpr size_t word = sizeof(size_t);
constexpr size_t alignment = 2 * sizeof(void *);
constexpr size_t align_mask = alignment - 1;
static_assert((alignment & align_mask) == 0, "alignment must be a power of two");

// The caller's memory begins after prev_size and size_bits.
constexpr size_t header_size = offsetof(chunk, next_free);
static_assert(header_size % alignment == 0, "a chunk's memory must be aligned when the chunk is");
// An ordinary chunk in use gives away its own prev_size (it belongs to the
// chunk before it) and keeps the next chunk's: its overhead is size_bits.
constexpr size_t chunk_overhead = sizeof(chunk::size_bits);
// A chunk in a direct region owns both of its header words.
constexpr size_t direct_overhead = header_size;

// Bits in size_bits. Sizes are multiples of alignment, but a fence post has
// the size of one word, so the low three bits are flags.
constexpr size_t prev_in_use_bit = 1;
constexpr size_t in_use_bit = 2;
constexpr size_t in_use_bits = prev_in_use_bit | in_use_bit;
constexpr size_t flag_bits = 7;
// prev_size of a chunk in a direct region carries this bit.
constexpr size_t direct_bit = 1;
// The head of the word-sized fake chunks that end a region.
constexpr size_t fence_post = in_use_bits | word;

// The smallest chunk holds a free chunk's four words.
constexpr size_t min_chunk = (sizeof(chunk) + align_mask) & ~align_mask;
// Requests of max_request bytes or more fail at once.
constexpr size_t max_request = (size_t(0) - min_chunk) << 2;
// Requests below min_request get a minimum chunk.
constexpr size_t min_request = min_chunk - chunk_overhead - 1;

constexpr size_t pad_request(size_t n) {
    return (n + chunk_overhead + align_mask) & ~align_mask;
}
constexpr size_t request_to_size(size_t n) {
    return n < min_request ? min_chunk : pad_request(n);
}

// Offset that aligns an address.
inline size_t align_offset(const void *a) {
    size_t m = reinterpret_cast<uintptr_t>(a) & align_mask;
    return m ? alignment - m : 0;
}
constexpr size_t align_offset_of(size_t a) {
    return (a & align_mask) ? alignment - (a & align_mask) : 0;
}

// Kept at the end of each region: room for a segment record in a chunk of
// its own, and for fence posts.
constexpr size_t top_reserve =
    align_offset_of(header_size) + pad_request(sizeof(segment)) + min_chunk;
// After a chunk in a direct region: a fence post's two words and a zero word.
constexpr size_t direct_foot = (3 * word + align_mask) & ~align_mask;
// Bytes beyond the chunk size that a direct region needs in the worst case.
constexpr size_t direct_region_extra = direct_foot + direct_overhead + align_mask;
// Extra bytes dlmemalign asks for beyond the alignment, so that a leading
// piece can always be split off as a chunk of its own.
constexpr size_t memalign_extra = min_chunk - chunk_overhead;

// The alignment a memalign request above the usual alignment is served
// with: at least a chunk's size, rounded up to a power of two; 0 when that
// cannot be represented.
inline size_t memalign_alignment(size_t align) {
    if (align < min_chunk) align = min_chunk;
    if (!(align & (align - 1))) return align;
    if (align > (SIZE_MAX >> 1) + 1) return 0;
    size_t a = alignment << 1;
    while (a < align) a <<= 1;
    return a;
}

// Bins. The 32 exact-size small bins are one alignment step apart
// (8 bytes on 32 bits: sizes 16 to 248, tree bins from 256). Here the
// step is 16 bytes, so bin i holds chunks of 16 * i bytes (sizes 32 to 496)
// and the tree bins begin at 512; with 8-byte steps every other small bin
// could never hold a chunk. As in the 32-bit layout, the next bin up is one step
// larger, too little to split off a chunk.
constexpr unsigned small_bins = 32;
constexpr unsigned tree_bins = 32;
constexpr unsigned small_bin_shift = __builtin_ctzl(alignment);
constexpr unsigned tree_bin_shift = small_bin_shift + __builtin_ctz(small_bins);
constexpr size_t large_min = size_t(1) << tree_bin_shift;
constexpr size_t max_small_size = large_min - 1;
constexpr size_t max_small_request = max_small_size - align_mask - chunk_overhead;
constexpr unsigned size_bits_width = sizeof(size_t) * CHAR_BIT;
static_assert(small_bins <= 32 && tree_bins <= 32, "bin maps are 32-bit words");
static_assert(sizeof(tree_chunk) <= large_min,
              "a tree chunk's record fits the smallest tree chunk");

// Parameters fixed at first use.
constexpr size_t direct_threshold = 256 * 1024;
constexpr size_t trim_threshold = 2 * 1024 * 1024;
// Memory is taken from the system in granules of at least this size (the
// target system's allocation granularity); the page size when larger.
constexpr size_t min_granularity = 64 * 1024;
// heap_flags.
constexpr unsigned flag_use_direct = 0x1;
constexpr unsigned flag_use_lock = 0x2;
constexpr unsigned flag_noncontiguous = 0x4;
constexpr unsigned default_flags = flag_use_direct | flag_use_lock | flag_noncontiguous;

struct parameters {
    size_t page_size;
    size_t granularity;
    size_t direct_threshold;
    size_t trim_threshold;
    unsigned default_flags;
};

// The spin lock: compare-exchange from 0 to 1, spinning and then yielding
// the processor after each failed attempt; released by storing 0 (a
// release store, which on x86-64 needs no locked instruction, where an
// exchange was used).
struct spin_lock {
    std::atomic<int> word{0};
};
inline void lock(spin_lock &l) {
    for (;;) {
        int expected = 0;
        if (l.word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[likely]]
            return;
        // A holder keeps the lock for a short while: wait for it reading
        // the word (no writes to bounce its cache line) before the processor
        // is given up.
        for (unsigned spins = 0; spins < 256 && l.word.load(std::memory_order_relaxed); spins++)
            __builtin_ia32_pause();
        if (l.word.load(std::memory_order_relaxed)) sched_yield();
    }
}
inline void unlock(spin_lock &l) {
    l.word.store(0, std::memory_order_release);
}

// The lock and the address bounds (read by releases beside other threads
// without the lock) have a cache line each, apart from the fields the
// lock's holders write, so that those lock-free reads do not miss whenever
// another thread takes the lock.
constexpr size_t cache_line = 64;

struct heap_state {
    alignas(cache_line) spin_lock lock;
    alignas(cache_line) char *lowest_address;   // lowest address ever obtained from the system
    char *highest_address;                      // one past the highest (catches foreign pointers)
    alignas(cache_line) uint32_t small_bin_map; // bit i: small bin i is not empty
    uint32_t tree_bin_map;                      // bit i: tree bin i is not empty
    size_t remainder_size;
    size_t top_size;
    chunk *remainder_chunk; // the rest of the last split for a small request; never in a bin
    chunk *top_chunk;       // the free space at the end of the newest region; never in a bin
    // In the top's segment, no byte from here to the end of the top has been
    // written since the system handed it over cleared, but for the tags of
    // the top chunk and of the fake chunk after it: the first body address
    // the top has ever had. took_fresh_top tells whether the last chunk
    // split off the top lay wholly above it, so that dlcalloc need not clear it.
    char *fresh_top;
    bool took_fresh_top;
    size_t trim_trigger;
    size_t system_bytes;
    size_t max_system_bytes;
    unsigned heap_flags;
    // Small bin i holds free chunks of size i << small_bin_shift; only the
    // record's next_free / prev_free are used, as the head of a circular list.
    chunk small_bin[small_bins];
    tree_chunk *tree_bin[tree_bins];
    // The segment that holds the top chunk, heading the list of segments;
    // the records of the others lie at the ends of their own regions.
    segment segments;
};

extern heap_state heap;
extern parameters params;
extern std::atomic<bool> params_ready;

// The entry points take the heap's lock for their work, unless the process
// has a single thread: the C library clears __libc_single_threaded before
// it starts a second thread (and that thread cannot be started from inside
// the heap), so nothing can run beside a thread that sees it set. The C
// library's own allocator skips its locks the same way. Returns whether the
// lock was taken.
inline bool enter_heap() {
#if VESK_HEAP_SINGLE_THREAD_TEST
    if (__libc_single_threaded) return false;
#endif
    lock(heap.lock);
    return true;
}
inline void leave_heap(bool locked) {
    if (locked) unlock(heap.lock);
}

// Reads the parameters on first use (under a spin lock of its own).
void init_parameters();
inline void ensure_parameters() {
    if (!params_ready.load(std::memory_order_acquire)) [[unlikely]]
        init_parameters();
}

// System memory: whole regions, page aligned. Null on failure.
char *system_region(size_t size);
// True when the region was given back.
bool release_region(char *base, size_t size);
// Resizes a region, moving it when it cannot grow where it lies (its pages
// go along, nothing is copied). Null, the region untouched, on failure and
// while a test's region source is set: its regions cannot be remapped.
char *resize_region(char *base, size_t old_size, size_t new_size);
// Asks for a region of at least large_page_region bytes to be backed by
// large pages (2 MiB on x86-64) where the system offers them: a first touch
// then maps and clears one of them at a time instead of a page, which is
// most of the cost of filling a fresh large block. Nothing for smaller
// regions or a test's, or when the system declines.
constexpr size_t large_page_region = size_t(2) << 20;
void prefer_large_pages(char *base, size_t size);

// The direct chunks in use, by chunk address: a release or resize looks a
// chunk outside the segments up here before it reads the chunk's tags, so
// that a second release of a direct chunk (its region given back) is caught
// without asking the system. Called under the heap's lock (or with a single
// thread). add_direct_chunk is false when the table cannot grow.
bool add_direct_chunk(const chunk *p);
void remove_direct_chunk(const chunk *p);
bool is_direct_chunk(const chunk *p);

// The C library's figures, for the forwarding entry points
// (VESK_SYSTEM_HEAP): mallinfo2's ten fields in order, and a block's usable
// size.
void system_mallinfo(size_t fields[10]);
size_t system_usable_size(void *p);

// Chunk arithmetic.
inline void *chunk_to_mem(chunk *p) {
    return reinterpret_cast<char *>(p) + header_size;
}
inline chunk *mem_to_chunk(const void *m) {
    return reinterpret_cast<chunk *>(const_cast<char *>(static_cast<const char *>(m)) -
                                     header_size);
}
inline chunk *chunk_at(void *p, size_t offset) {
    return reinterpret_cast<chunk *>(static_cast<char *>(p) + offset);
}
inline chunk *chunk_before(void *p, size_t offset) {
    return reinterpret_cast<chunk *>(static_cast<char *>(p) - offset);
}
inline size_t chunk_size(const chunk *p) {
    return p->size_bits & ~flag_bits;
}
inline chunk *next_chunk(chunk *p) {
    return chunk_at(p, chunk_size(p));
}
inline bool is_in_use(const chunk *p) {
    return p->size_bits & in_use_bit;
}
inline bool prev_is_in_use(const chunk *p) {
    return p->size_bits & prev_in_use_bit;
}
inline bool is_direct(const chunk *p) {
    return !(p->size_bits & prev_in_use_bit) && (p->prev_size & direct_bit);
}
inline size_t overhead_for(const chunk *p) {
    return is_direct(p) ? direct_overhead : chunk_overhead;
}
// The first chunk of a region.
inline chunk *align_as_chunk(char *base) {
    return chunk_at(base, align_offset(base + header_size));
}

inline bool is_small(size_t size) {
    return (size >> small_bin_shift) < small_bins;
}
inline unsigned small_index(size_t size) {
    return unsigned(size >> small_bin_shift);
}
inline size_t small_index_size(unsigned i) {
    return size_t(i) << small_bin_shift;
}

inline unsigned tree_index(size_t size) {
    size_t x = size >> tree_bin_shift;
    if (x == 0) return 0;
    if (x > 0xFFFF) return tree_bins - 1;
    unsigned k = unsigned(size_bits_width - 1 - __builtin_clzl(x));
    return (k << 1) + unsigned((size >> (k + (tree_bin_shift - 1))) & 1);
}
// Shift that puts the first size bit that tells a bin's subtrees apart at
// the top of a word.
inline unsigned tree_leftshift(unsigned i) {
    return i == tree_bins - 1 ? 0 : (size_bits_width - 1) - ((i >> 1) + tree_bin_shift - 2);
}
inline size_t tree_bin_min_size(unsigned i) {
    return (size_t(1) << ((i >> 1) + tree_bin_shift)) |
           (size_t(i & 1) << ((i >> 1) + tree_bin_shift - 1));
}

inline size_t granularity_align(size_t n) {
    return (n + (params.granularity - 1)) & ~(params.granularity - 1);
}

} // namespace heap_internal
