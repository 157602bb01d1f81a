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
// Taking and giving back a block; ba_alloc and ba_free (below) handle the
// usual case inline and call these for the rest. ba_low_alloc raises
// "Out of memory.\n" with 24 pages full, "Overflow.\n" when a page size
// overflows, or the heap's error; the allocator is then unchanged.
void *ba_low_alloc(block_allocator *a);
void ba_low_free(block_allocator *a, void *block);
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

// A free block's first word: the next free block, 0 at the end of the list,
// or BA_REST_FREE: every block after it in the page is free and unlinked.
constexpr uintptr_t BA_REST_FREE = 1;
constexpr uint32_t BA_SORTED = 1; // page flag: the free list is in address order

inline uintptr_t ba_block_word(const char *block) {
    uintptr_t w;
    __builtin_memcpy(&w, block, sizeof w);
    return w;
}

inline void ba_set_block_word(char *block, uintptr_t w) { __builtin_memcpy(block, &w, sizeof w); }

inline char *ba_page_blocks(ba_page *p) { return reinterpret_cast<char *>(p) + sizeof(ba_page); }

// The last block of page i.
inline char *ba_last_block(const block_allocator *a, unsigned i) {
    return ba_page_blocks(a->pages[i]) + ((a->l.block_size + a->l.offset) << i) - a->l.block_size;
}

// Exported, and inline for the usual case: the current page has a listed
// free block, or the block goes back to the page last freed into.
extern "C" [[gnu::always_inline]] inline void *ba_alloc(block_allocator *a) {
    ba_page *p = a->pages[a->alloc];
    if (p && p->first) {
        uintptr_t w = ba_block_word(p->first);
        if (w > BA_REST_FREE) {
            char *b = p->first;
            p->first = reinterpret_cast<char *>(w);
            p->used++;
            return b;
        }
    }
    return ba_low_alloc(a);
}

extern "C" [[gnu::always_inline]] inline void ba_free(block_allocator *a, void *block) {
    char *b = static_cast<char *>(block);
    ba_page *p = a->pages[a->last_free];
    if (p && p->used > 1 && b >= ba_page_blocks(p) && b <= ba_last_block(a, a->last_free)) {
        ba_set_block_word(b, reinterpret_cast<uintptr_t>(p->first));
        p->first = b;
        p->used--;
        p->flags &= ~BA_SORTED;
        return;
    }
    ba_low_free(a, block);
}
