// Fixed-size blocks of one record kind, from up to 24 pages of doubling size.
// Unlocked: used under the interpreter lock or before threads exist.
#pragma once

#include <cstddef>
#include <cstdint>

// The layout of the first page: offset is block_size * (blocks - 1).
struct ba_layout {
    size_t offset;
    size_t block_size;
    size_t blocks;
};

struct ba_page;

constexpr unsigned BA_MAX_PAGES = 24;

struct block_allocator {
    ba_layout l;
    uint8_t size;      // pages in use
    uint8_t last_free; // the page the last freed block went to
    uint8_t alloc;     // the page blocks are taken from
    ba_page *pages[BA_MAX_PAGES]; // page i holds blocks * 2^i blocks
};

// A statically defined allocator; its layout is completed on first use
// (block_size raised to a pointer's size, blocks rounded up to a power of two).
#define BA_INIT(block_size, blocks) {{0, (block_size), (blocks)}, 0, 0, 0, {}}

// A run of blocks in use, as ba_walk reports it, with the layout of its page.
// A callback that changes end makes the walk go on from there.
struct ba_range {
    char *start;
    char *end; // one past the run's last block
    ba_layout layout;
};

typedef void ba_walk_callback(ba_range *range, void *data);

extern "C" {
void ba_init(block_allocator *a, size_t block_size, size_t blocks);
// Raises "Out of memory.\n" with 24 pages full, "Overflow.\n" when a page
// size overflows, or the heap's error; the allocator is then unchanged.
void *ba_alloc(block_allocator *a);
void ba_free(block_allocator *a, void *block);
// Release every page; the allocator returns to its first state.
void ba_destroy(block_allocator *a);
void ba_free_all(block_allocator *a);
size_t ba_count(const block_allocator *a);
// Blocks in use, and bytes: the record plus each page with its header.
void ba_count_all(const block_allocator *a, size_t *num, size_t *bytes);
// Calls back for every maximal run of blocks in use, page by page in address
// order; the callback may free blocks of the run it is given.
void ba_walk(block_allocator *a, ba_walk_callback *callback, void *data);
}

// The header in front of each page's blocks.
struct ba_page {
    char *first;   // the free list; null when the page is full
    uint32_t used; // blocks handed out from this page
    uint32_t flags;
};
