/*
 * Hands out fixed-size blocks from pages that double in size with their index. Each free block
 * holds a list word: the next free block's address, 0 at the end, or BA_REST_FREE when it and
 * everything after it in the page are free. Allocation takes the head of the page at alloc, else
 * asks find_page; freeing tries the page at last_free before searching the rest. ba_walk first
 * sorts a page's list by address, so that the used runs are the gaps between free blocks.
 */
#include "base/block_allocator.h"

#include <bit>
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"

namespace {
size_t page_bytes(const block_allocator *a, unsigned i) {
    // Once the layout is complete, the sum is the size of page 0: 64 blocks of 32 bytes give 32 +
    // 2016 = 2048, and page 2 has 8192.
    return (a->l.block_size + a->l.offset) << i;
}

char *end_of(const block_allocator *a, unsigned i) {
    return ba_page_blocks(a->pages[i]) + page_bytes(a, i);
}

bool page_holds(const block_allocator *a, unsigned i, const char *b) {
    // The upper bound is the start of the last block, hence the inclusive comparison.
    return a->pages[i] && b >= ba_page_blocks(a->pages[i]) && b <= ba_last_block(a, i);
}

void make_fresh(ba_page *p) {
    p->first = ba_page_blocks(p);
    ba_set_block_word(p->first, BA_REST_FREE);
    p->used = 0;
    p->flags = BA_SORTED;
}

void complete_layout(block_allocator *a) {
    // A free block must have room for its list word.
    if (a->l.block_size < sizeof(void *)) a->l.block_size = sizeof(void *);
    // A count of 0 becomes 1, and 100 becomes 128.
    a->l.blocks = std::bit_ceil(a->l.blocks ? a->l.blocks : 1);
    if (__builtin_mul_overflow(a->l.block_size, a->l.blocks - 1, &a->l.offset))
        Vesk_error("Overflow.\n");
}

void release_trailing_pages(block_allocator *a) {
    // Only pages at the end can go: a page's size follows from its index, so those below a used
    // page must keep their places.
    while (a->size && !a->pages[a->size - 1]->used) {
        dlfree(a->pages[a->size - 1]);
        a->pages[--a->size] = nullptr;
    }
    // Either hint may name a page just released, so both move to the last one left, or to the
    // empty slot 0.
    a->last_free = a->alloc = a->size ? a->size - 1 : 0;
}

ba_page *find_page(block_allocator *a) {
    // An offset of 0 means the layout may still be incomplete. With one block per page it stays 0,
    // and completing it again changes nothing.
    if (!a->l.offset) complete_layout(a);
    for (unsigned i = a->size; i-- > 0;) {
        if (a->pages[i]->first) {
            a->alloc = uint8_t(i);
            return a->pages[i];
        }
    }
    if (a->size == BA_MAX_PAGES) Vesk_error("Out of memory.\n");
    size_t unit = a->l.block_size + a->l.offset;
    // Catches a wrapped sum, and a shift by the new page's index that would overflow together with
    // the header.
    if (unit < a->l.block_size || unit > (SIZE_MAX - sizeof(ba_page)) >> a->size)
        Vesk_error("Overflow.\n");
    ba_page *p = static_cast<ba_page *>(debug_xalloc(sizeof(ba_page) + (unit << a->size)));
    make_fresh(p);
    a->alloc = a->size;
    a->pages[a->size++] = p;
    return p;
}

// Rebuilds a page's free list in address order, the trailing run of free
// blocks left implicit behind a BA_REST_FREE word.
void sort_free_list(block_allocator *a, unsigned i) {
    ba_page *p = a->pages[i];
    char *base = ba_page_blocks(p);
    size_t bs = a->l.block_size, n = a->l.blocks << i, words = (n + 63) / 64;
    // The free blocks are recorded in a bitmap first, because relinking overwrites the very words
    // that the old list is read from.
    uint64_t *free_bits = static_cast<uint64_t *>(debug_xcalloc(words, sizeof(uint64_t)));
    auto mark = [&](size_t k) { free_bits[k / 64] |= uint64_t{1} << (k % 64); };
    auto is_free = [&](size_t k) { return (free_bits[k / 64] >> (k % 64)) & 1; };

    for (char *f = p->first; f;) {
        size_t k = size_t(f - base) / bs;
        mark(k);
        uintptr_t w = ba_block_word(f);
        if (w == BA_REST_FREE) {
            while (++k < n) mark(k);
            break;
        }
        f = reinterpret_cast<char *>(w);
    }
    // Becomes the index where the free run at the page's end starts. With blocks 2, 5, 6 and 7 of
    // 8 free it is 5, and the new list is 2, then 5 with BA_REST_FREE.
    size_t trailing = n;
    while (trailing && is_free(trailing - 1)) trailing--;

    char *prev = nullptr;
    p->first = nullptr;
    auto append = [&](char *b) {
        if (prev)
            ba_set_block_word(prev, reinterpret_cast<uintptr_t>(b));
        else
            p->first = b;
        prev = b;
    };
    for (size_t w = 0; w * 64 < trailing; w++) {
        for (uint64_t bits = free_bits[w]; bits; bits &= bits - 1) {
            size_t k = w * 64 + size_t(std::countr_zero(bits));
            // The last bitmap word can also hold bits of the trailing run, which the single append
            // below covers.
            if (k >= trailing) break;
            append(base + k * bs);
        }
    }
    if (trailing < n) append(base + trailing * bs);
    if (prev) ba_set_block_word(prev, trailing < n ? BA_REST_FREE : 0);
    dlfree(free_bits);
}
} // namespace

// The inline entry points are exported too, for loadable modules.
[[gnu::used]] void *(*const ba_alloc_export)(block_allocator *) = ba_alloc;
[[gnu::used]] void (*const ba_free_export)(block_allocator *, void *) = ba_free;

extern "C" {

void ba_init(block_allocator *a, size_t block_size, size_t blocks) {
    *a = block_allocator BA_INIT(block_size, blocks);
    complete_layout(a);
}

void *ba_low_alloc(block_allocator *a) {
    ba_page *p = a->pages[a->alloc];
    // find_page also points alloc at the page it returns, which the ba_last_block call below
    // relies on.
    if (!p || !p->first) p = find_page(a);
    char *b = p->first;
    p->used++;
    uintptr_t w = ba_block_word(b);
    if (w != BA_REST_FREE) {
        p->first = reinterpret_cast<char *>(w);
    } else {
        char *last = ba_last_block(a, a->alloc);
        // The last block itself carries BA_REST_FREE in a page of one block, or after sorting when
        // it alone ends the page free.
        if (b == last) {
            p->first = nullptr;
        } else {
            char *next = b + a->l.block_size;
            p->first = next;
            ba_set_block_word(next, next == last ? 0 : BA_REST_FREE);
        }
    }
    return b;
}

void ba_low_free(block_allocator *a, void *block) {
    char *b = static_cast<char *>(block);
    unsigned i = a->last_free;
    if (!page_holds(a, i, b)) {
        for (i = a->size; i-- > 0;)
            if (page_holds(a, i, b)) break;
        // When no page matches, the countdown has wrapped i past 0 to the largest unsigned value.
        if (i == unsigned(-1)) Vesk_fatal("ptr %p not in any page.\n", block);
        a->last_free = uint8_t(i);
    }
    ba_page *p = a->pages[i];
    ba_set_block_word(b, reinterpret_cast<uintptr_t>(p->first));
    p->first = b;
    p->flags &= ~BA_SORTED;
    // An emptied page is released if it is the last one; otherwise it stays and its list is reset
    // to one fresh run.
    if (--p->used) return;
    if (i == unsigned(a->size) - 1)
        release_trailing_pages(a);
    else
        make_fresh(p);
}

// Drops the pages whatever is still in use in them; the layout stays, so the allocator can be used
// again.
void ba_destroy(block_allocator *a) {
    for (unsigned i = 0; i < a->size; i++) {
        dlfree(a->pages[i]);
        a->pages[i] = nullptr;
    }
    a->size = a->last_free = a->alloc = 0;
}

void ba_free_all(block_allocator *a) { ba_destroy(a); }

size_t ba_count(const block_allocator *a) {
    size_t n = 0;
    for (unsigned i = 0; i < a->size; i++) n += a->pages[i]->used;
    return n;
}

void ba_count_all(const block_allocator *a, size_t *num, size_t *bytes) {
    *num = ba_count(a);
    *bytes = sizeof(block_allocator);
    for (unsigned i = 0; i < a->size; i++) *bytes += page_bytes(a, i) + sizeof(ba_page);
}

void ba_walk(block_allocator *a, ba_walk_callback *callback, void *data) {
    size_t bs = a->l.block_size;
    for (unsigned i = 0; i < a->size; i++) {
        ba_page *p = a->pages[i];
        if (!p->used) continue;
        if (!(p->flags & BA_SORTED)) {
            sort_free_list(a, i);
            // Set before the callbacks run, so that a block freed by one clears it and the next
            // walk sorts again.
            p->flags |= BA_SORTED;
        }
        p->used++; // the callback's frees must not release the page under the walk
        ba_range r{nullptr, nullptr, {page_bytes(a, i) - bs, bs, a->l.blocks << i}};
        // With blocks 2 and 5 to 7 of 8 free, the callback gets blocks 0-1, then 3-4; the word in
        // block 5 then pulls tail in and ends the walk.
        char *cur = ba_page_blocks(p), *tail = end_of(a, i);
        char *f = p->first;
        // Advances to the next listed free block; a BA_REST_FREE word ends the
        // list and frees everything after it.
        auto advance = [&](char *free_block) -> char * {
            uintptr_t w = ba_block_word(free_block);
            if (w == BA_REST_FREE) tail = free_block + bs;
            return w == BA_REST_FREE ? nullptr : reinterpret_cast<char *>(w);
        };
        while (cur < tail) {
            while (f && f < cur) f = advance(f);
            char *stop = f ? f : tail;
            if (stop > cur) {
                r.start = cur;
                r.end = stop;
                callback(&r, data);
                // The callback may lower r.end to stop early, and the walk resumes there; an end
                // left at r.start would offer the same run again.
                cur = r.end;
                if (cur != stop) continue;
            }
            if (f && cur == f) {
                cur = f + bs;
                f = advance(f);
            }
        }
        p->used--;
    }
    // The extra count kept ba_low_free from seeing the walked page empty, so a last page emptied
    // by the callback is released here.
    if (a->size && !a->pages[a->size - 1]->used) release_trailing_pages(a);
}
}
