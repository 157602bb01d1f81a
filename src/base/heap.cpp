// The general heap: dlmalloc 2.8's design on 64 bits, behind
// the entry points of heap.h, under one spin lock (skipped while the
// process has a single thread, see enter_heap), with a per-thread cache of
// small freed chunks in front of the lock. Built with AddressSanitizer
// (VESK_SANITIZE_HEAP), it poisons the bodies of its free and cached chunks.
//
// With VESK_SYSTEM_HEAP the entry points forward to the C library's
// allocator instead (sanitizer builds), keeping this heap's contract where the
// C library's differs (realloc to 0 bytes, alignments).
#include "base/heap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include "base/fatal.h"
#include "base/heap_inspect_internal.h"
#include "base/heap_internal.h"

using namespace heap_internal;

// The constants on 64 bits (the 32-bit figures in the comments).
static_assert(word == 8 && alignment == 16, "64-bit platform");
static_assert(header_size == 16);                           // 8
static_assert(chunk_overhead == 8);                         // 4
static_assert(min_chunk == 32);                             // 16
static_assert(min_request == 23);                           // 11
static_assert(max_request == 0xFFFFFFFFFFFFFF80u);          // 0xFFFFFFC0
static_assert(small_bin_shift == 4 && tree_bin_shift == 9); // 3, 8
static_assert(max_small_request == 488);                    // 244
static_assert(pad_request(max_small_request) == 496);       // 248
static_assert(top_reserve == 80);                           // 40
static_assert(direct_foot == 32);                           // 16
static_assert(direct_region_extra == 63);                   // 31
static_assert(memalign_extra == 24);                        // 12
static_assert(fence_post == 11);                            // 7

namespace {

#if VESK_SYSTEM_HEAP
// Forwarding: nothing of the heap below is used.
#else

// ---------------------------------------------------------------------------
// Failures. Every one of them ends the process; the heap's lock is released
// first (harmless when it was not taken), so that the fatal report may still
// allocate.

[[noreturn, gnu::cold, gnu::noinline]] void bad_pointer(const char *entry, const void *p) {
    unlock(heap.lock);
    Vesk_fatal("Invalid pointer %p passed to %s.\n", p, entry);
}

[[noreturn, gnu::cold, gnu::noinline]] void corrupted(const char *what, const void *p) {
    unlock(heap.lock);
    Vesk_fatal("Heap corrupted: %s at %p.\n", what, p);
}

inline bool ok_address(const void *p) {
    return static_cast<const char *>(p) >= heap.lowest_address &&
           static_cast<const char *>(p) < heap.highest_address;
}

// ---------------------------------------------------------------------------
// The segments' address ranges sorted by base, so that the release and
// resize tests find a chunk's segment by a binary search instead of a walk
// over the records, which lie one at the end of each older segment. Built
// again whenever a segment is added, grown or given back; a heap of more
// segments than the table holds walks the records instead.

struct segment_range {
    char *base;
    size_t size;
    segment *record;
};
constexpr size_t indexed_segments = 4096;
segment_range segment_ranges[indexed_segments];
size_t segment_range_count;
bool segments_indexed;
// The ranges the last searches found, tried before a search: releases come
// in runs from a few older segments. Cleared whenever the table is built
// again, so that no record in them is one that went back to the system.
constexpr unsigned recent_segments = 4;
segment_range recent_ranges[recent_segments];
unsigned next_recent;

void index_segments() {
    for (segment_range &r : recent_ranges) r = {};
    size_t n = 0;
    for (segment *s = &heap.segments; s; s = s->next) {
        if (n == indexed_segments) {
            segments_indexed = false;
            return;
        }
        segment_range r{s->base, s->size, s};
        size_t i = n++;
        for (; i > 0 && segment_ranges[i - 1].base > r.base; i--) segment_ranges[i] = segment_ranges[i - 1];
        segment_ranges[i] = r;
    }
    segment_range_count = n;
    segments_indexed = true;
}

inline bool in_range(const void *address, const char *base, size_t size) {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base) < size;
}

[[gnu::noinline]] segment *search_segments(char *address) {
    if (!segments_indexed) {
        for (segment *s = heap.segments.next; s; s = s->next)
            if (in_range(address, s->base, s->size)) return s;
        return nullptr;
    }
    // The first range that starts above the address.
    size_t low = 0, high = segment_range_count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (segment_ranges[middle].base <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0) return nullptr;
    const segment_range &r = segment_ranges[low - 1];
    if (!in_range(address, r.base, r.size)) return nullptr;
    recent_ranges[next_recent] = r;
    next_recent = (next_recent + 1) % recent_segments;
    return r.record;
}

inline segment *segment_holding(char *address) {
    // Most chunks lie in the top's segment, the first record.
    if (in_range(address, heap.segments.base, heap.segments.size)) return &heap.segments;
    for (const segment_range &r : recent_ranges)
        if (in_range(address, r.base, r.size)) return r.record;
    return search_segments(address);
}

// ---------------------------------------------------------------------------
// Under AddressSanitizer, the body of a free chunk in a bin or the remainder
// is poisoned, so that a use after release is reported. The first bytes of
// every chunk, where a free chunk keeps its tags and links, never are; the
// top chunk is not (its tags move with every split). A free chunk is
// unpoisoned whole when it is taken, before it is split, but for the
// remainder, of which a split unpoisons only the part taken and a tree
// chunk's worth beyond it, where the new remainder's tags go; memory is
// unpoisoned before it goes back to the system. Without the sanitizer these
// do nothing.

inline void poison_body(chunk *p, size_t s) {
    if (s > sizeof(tree_chunk))
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<char *>(p) + sizeof(tree_chunk),
                                  s - sizeof(tree_chunk));
}
inline void unpoison(void *p, size_t s) {
    ASAN_UNPOISON_MEMORY_REGION(p, s);
}

// ---------------------------------------------------------------------------
// Setting tags.

// In use, keeping the predecessor's bit; marks the successor's predecessor in use.
inline void set_in_use(chunk *p, size_t s) {
    p->size_bits = (p->size_bits & prev_in_use_bit) | s | in_use_bit;
    chunk_at(p, s)->size_bits |= prev_in_use_bit;
}
inline void set_in_use_and_prev(chunk *p, size_t s) {
    p->size_bits = s | in_use_bits;
    chunk_at(p, s)->size_bits |= prev_in_use_bit;
}
inline void set_size_in_use_with_prev(chunk *p, size_t s) {
    p->size_bits = s | in_use_bits;
}
// Every free chunk but the top is made so: its body is poisoned here.
inline void set_free_size_with_prev(chunk *p, size_t s) {
    p->size_bits = s | prev_in_use_bit;
    chunk_at(p, s)->prev_size = s;
    poison_body(p, s);
}
// Free before n: n's predecessor bit is cleared.
inline void set_free_before(chunk *p, size_t s, chunk *n) {
    n->size_bits &= ~prev_in_use_bit;
    set_free_size_with_prev(p, s);
}

// ---------------------------------------------------------------------------
// Small bins.

inline chunk *small_bin_at(unsigned i) {
    return &heap.small_bin[i];
}

void insert_small(chunk *p, size_t s) {
    unsigned i = small_index(s);
    chunk *b = small_bin_at(i);
    chunk *f = b;
    if (!(heap.small_bin_map & (1u << i)))
        heap.small_bin_map |= 1u << i;
    else if (ok_address(b->next_free)) [[likely]]
        f = b->next_free;
    else
        corrupted("small bin link", b->next_free);
    b->next_free = p;
    f->prev_free = p;
    p->next_free = f;
    p->prev_free = b;
}

inline bool ok_link(const chunk *link, const chunk *bin) {
    return link == bin || ok_address(link);
}

void unlink_small(chunk *p, size_t s) {
    chunk *f = p->next_free, *b = p->prev_free;
    unsigned i = small_index(s);
    chunk *bin = small_bin_at(i);
    if (f == b)
        heap.small_bin_map &= ~(1u << i);
    else if (ok_link(f, bin) && ok_link(b, bin)) [[likely]] {
        f->prev_free = b;
        b->next_free = f;
    } else
        corrupted("small bin link", p);
}

// Takes the first chunk p off bin b (index i).
inline void unlink_first_small(chunk *b, chunk *p, unsigned i) {
    chunk *f = p->next_free;
    if (b == f)
        heap.small_bin_map &= ~(1u << i);
    else if (ok_address(f)) [[likely]] {
        b->next_free = f;
        f->prev_free = b;
    } else
        corrupted("small bin link", f);
}

// ---------------------------------------------------------------------------
// Tree bins.

inline tree_chunk **tree_bin_at(unsigned i) {
    return &heap.tree_bin[i];
}
inline tree_chunk *bin_as_parent(unsigned i) {
    return reinterpret_cast<tree_chunk *>(tree_bin_at(i));
}
inline tree_chunk *leftmost_child(tree_chunk *t) {
    return t->child[0] ? t->child[0] : t->child[1];
}

void insert_large(tree_chunk *x, size_t s) {
    unsigned i = tree_index(s);
    tree_chunk **h = tree_bin_at(i);
    x->bin = i;
    x->child[0] = x->child[1] = nullptr;
    if (!(heap.tree_bin_map & (1u << i))) {
        heap.tree_bin_map |= 1u << i;
        *h = x;
        x->parent = bin_as_parent(i);
        x->next_free = x->prev_free = x;
        return;
    }
    tree_chunk *t = *h;
    size_t k = s << tree_leftshift(i);
    for (;;) {
        if (chunk_size(t) != s) {
            tree_chunk **c = &t->child[(k >> (size_bits_width - 1)) & 1];
            k <<= 1;
            if (*c)
                t = *c;
            else if (ok_address(t)) [[likely]] {
                *c = x;
                x->parent = t;
                x->next_free = x->prev_free = x;
                return;
            } else
                corrupted("tree bin node", t);
        } else {
            chunk *f = t->next_free;
            if (!ok_address(t) || !ok_address(f)) [[unlikely]]
                corrupted("tree bin list", t);
            t->next_free = f->prev_free = x;
            x->next_free = f;
            x->prev_free = t;
            x->parent = nullptr;
            return;
        }
    }
}

void unlink_large(tree_chunk *x) {
    tree_chunk *xp = x->parent;
    tree_chunk *r;
    if (x->prev_free != x) {
        chunk *f = x->next_free;
        r = static_cast<tree_chunk *>(x->prev_free);
        if (!ok_address(f)) [[unlikely]]
            corrupted("tree bin list", x);
        f->prev_free = r;
        r->next_free = f;
    } else {
        tree_chunk **rp;
        if ((r = *(rp = &x->child[1])) || (r = *(rp = &x->child[0]))) {
            tree_chunk **cp;
            while (*(cp = &r->child[1]) || *(cp = &r->child[0])) r = *(rp = cp);
            if (!ok_address(rp)) [[unlikely]]
                corrupted("tree bin node", rp);
            *rp = nullptr;
        }
    }
    if (!xp) return; // a chained chunk of a size already in the tree
    tree_chunk **h = tree_bin_at(x->bin);
    if (x == *h) {
        if (!(*h = r)) heap.tree_bin_map &= ~(1u << x->bin);
    } else if (ok_address(xp)) [[likely]] {
        if (xp->child[0] == x)
            xp->child[0] = r;
        else
            xp->child[1] = r;
    } else
        corrupted("tree bin parent", xp);
    if (!r) return;
    if (!ok_address(r)) [[unlikely]]
        corrupted("tree bin node", r);
    r->parent = xp;
    if (tree_chunk *c0 = x->child[0]) {
        if (!ok_address(c0)) [[unlikely]]
            corrupted("tree bin node", c0);
        r->child[0] = c0;
        c0->parent = r;
    }
    if (tree_chunk *c1 = x->child[1]) {
        if (!ok_address(c1)) [[unlikely]]
            corrupted("tree bin node", c1);
        r->child[1] = c1;
        c1->parent = r;
    }
}

inline void insert_chunk(chunk *p, size_t s) {
    if (is_small(s))
        insert_small(p, s);
    else
        insert_large(static_cast<tree_chunk *>(p), s);
}
inline void unlink_chunk(chunk *p, size_t s) {
    if (is_small(s))
        unlink_small(p, s);
    else
        unlink_large(static_cast<tree_chunk *>(p));
}

// The new remainder chunk; the old one goes into its bin.
inline void replace_remainder(chunk *p, size_t s) {
    if (heap.remainder_size) insert_chunk(heap.remainder_chunk, heap.remainder_size);
    heap.remainder_size = s;
    heap.remainder_chunk = p;
}

// Splits a tree chunk v for a request of nb bytes; the rest becomes the
// remainder chunk (small requests) or goes into a bin (large ones).
void *take_tree_chunk(tree_chunk *v, size_t nb, size_t rsize, bool small_request) {
    if (!ok_address(v)) [[unlikely]]
        corrupted("tree bin node", v);
    chunk *r = chunk_at(v, nb);
    if (reinterpret_cast<char *>(r) <= reinterpret_cast<char *>(v)) [[unlikely]]
        corrupted("tree chunk size", v);
    unlink_large(v);
    unpoison(v, nb + rsize);
    if (rsize < min_chunk)
        set_in_use_and_prev(v, rsize + nb);
    else {
        set_size_in_use_with_prev(v, nb);
        set_free_size_with_prev(r, rsize);
        if (small_request)
            replace_remainder(r, rsize);
        else
            insert_chunk(r, rsize);
    }
    return chunk_to_mem(v);
}

// The smallest chunk of the smallest non-empty tree bin, for a small request.
void *tree_alloc_small(size_t nb) {
    unsigned i = unsigned(__builtin_ctz(heap.tree_bin_map));
    tree_chunk *t = *tree_bin_at(i), *v = t;
    size_t rsize = chunk_size(t) - nb;
    while ((t = leftmost_child(t))) {
        size_t trem = chunk_size(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    return take_tree_chunk(v, nb, rsize, true);
}

// The best fit among the tree chunks for a large request, unless the
// remainder chunk fits at least as well (null then).
void *tree_alloc_large(size_t nb) {
    tree_chunk *v = nullptr;
    size_t rsize = size_t(0) - nb;
    unsigned idx = tree_index(nb);
    tree_chunk *t = *tree_bin_at(idx);
    if (t) {
        // Walk down by the size's bits, keeping the deepest untaken right subtree.
        size_t sizebits = nb << tree_leftshift(idx);
        tree_chunk *rst = nullptr;
        for (;;) {
            size_t trem = chunk_size(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0) break;
            }
            tree_chunk *rt = t->child[1];
            t = t->child[(sizebits >> (size_bits_width - 1)) & 1];
            if (rt && rt != t) rst = rt;
            if (!t) {
                t = rst;
                break;
            }
            sizebits <<= 1;
        }
    }
    if (!t && !v) {
        uint32_t left = heap.tree_bin_map & (~0u << idx << 1);
        if (left) t = *tree_bin_at(unsigned(__builtin_ctz(left)));
    }
    while (t) {
        size_t trem = chunk_size(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
        t = leftmost_child(t);
    }
    if (v && rsize < size_t(heap.remainder_size - nb)) return take_tree_chunk(v, nb, rsize, false);
    return nullptr;
}

// ---------------------------------------------------------------------------
// System memory.

void init_top(chunk *p, size_t psize) {
    size_t offset = align_offset(chunk_to_mem(p));
    p = chunk_at(p, offset);
    psize -= offset;
    heap.top_chunk = p;
    heap.top_size = psize;
    p->size_bits = psize | prev_in_use_bit;
    // The fake chunk after the top covers the reserve; its size is set once.
    chunk_at(p, psize)->size_bits = top_reserve;
    heap.trim_trigger = params.trim_threshold;
}

void init_bins() {
    for (unsigned i = 0; i < small_bins; i++) {
        chunk *b = small_bin_at(i);
        b->next_free = b->prev_free = b;
    }
}

void count_system_bytes(char *base, size_t size) {
    if ((heap.system_bytes += size) > heap.max_system_bytes)
        heap.max_system_bytes = heap.system_bytes;
    if (!heap.lowest_address || base < heap.lowest_address) heap.lowest_address = base;
    if (base + size > heap.highest_address) heap.highest_address = base + size;
}

// Lays out the chunk of a direct region of size bytes, offset bytes from
// its start: the chunk, then its fence post.
chunk *set_direct_chunk(char *base, size_t size, size_t offset) {
    size_t psize = size - offset - direct_foot;
    chunk *p = chunk_at(base, offset);
    p->prev_size = offset | direct_bit;
    p->size_bits = psize | in_use_bit;
    chunk_at(p, psize)->size_bits = fence_post;
    chunk_at(p, psize + word)->size_bits = 0;
    return p;
}

// A direct chunk's offset in its region, the region's start and its bytes.
inline size_t direct_offset(const chunk *p) {
    return p->prev_size & ~direct_bit;
}
inline char *direct_base(chunk *p) {
    return reinterpret_cast<char *>(p) - direct_offset(p);
}
inline size_t direct_bytes(const chunk *p) {
    return direct_offset(p) + chunk_size(p) + direct_foot;
}

// A direct region of its own for a chunk of nb bytes.
void *direct_alloc(size_t nb) {
    size_t size = granularity_align(nb + direct_region_extra);
    if (size <= nb) return nullptr; // wrapped around
    char *base = system_region(size);
    if (!base) return nullptr;
    chunk *p = set_direct_chunk(base, size, align_offset(base + header_size));
    if (!add_direct_chunk(p)) {
        release_region(base, size);
        return nullptr;
    }
    prefer_large_pages(base, size);
    count_system_bytes(base, size);
    return chunk_to_mem(p);
}

// Carves nb bytes from the start of a region that ends where the segment at
// old_base begins; the rest joins the segment's first chunk.
void *prepend_alloc(char *new_base, char *old_base, size_t nb) {
    chunk *p = align_as_chunk(new_base);
    chunk *old_first = align_as_chunk(old_base);
    size_t psize = size_t(reinterpret_cast<char *>(old_first) - reinterpret_cast<char *>(p));
    chunk *q = chunk_at(p, nb);
    size_t qsize = psize - nb;
    set_size_in_use_with_prev(p, nb);
    if (old_first == heap.top_chunk) {
        size_t tsize = heap.top_size += qsize;
        heap.top_chunk = q;
        q->size_bits = tsize | prev_in_use_bit;
    } else if (old_first == heap.remainder_chunk) {
        size_t dsize = heap.remainder_size += qsize;
        heap.remainder_chunk = q;
        set_free_size_with_prev(q, dsize);
    } else {
        if (!is_in_use(old_first)) {
            size_t nsize = chunk_size(old_first);
            unlink_chunk(old_first, nsize);
            old_first = chunk_at(old_first, nsize);
            qsize += nsize;
        }
        set_free_before(q, qsize, old_first);
        insert_chunk(q, qsize);
    }
    return chunk_to_mem(p);
}

// A region that is neither adjacent to the top's segment nor before another
// segment becomes the new top's segment; what was left of the old top is
// freed into the bins, and the old region's end keeps the record of its
// segment and fence posts.
void add_segment(char *base, size_t size) {
    char *old_top = reinterpret_cast<char *>(heap.top_chunk);
    segment *old = segment_holding(old_top);
    char *old_end = old->base + old->size;
    size_t ssize = pad_request(sizeof(segment));
    char *raw = old_end - (ssize + 4 * word + align_mask);
    char *aligned = raw + align_offset(raw + header_size);
    char *csp = aligned < old_top + min_chunk ? old_top : aligned;
    chunk *sp = reinterpret_cast<chunk *>(csp);
    segment *record = static_cast<segment *>(chunk_to_mem(sp));
    chunk *fence = chunk_at(sp, ssize);

    init_top(reinterpret_cast<chunk *>(base), size - top_reserve);

    set_size_in_use_with_prev(sp, ssize);
    *record = heap.segments;
    heap.segments.base = base;
    heap.segments.size = size;
    heap.segments.flags = segment_mapped;
    heap.segments.next = record;

    for (;;) {
        chunk *next = chunk_at(fence, word);
        fence->size_bits = fence_post;
        if (reinterpret_cast<char *>(&next->size_bits) < old_end)
            fence = next;
        else
            break;
    }

    if (csp != old_top) {
        chunk *q = reinterpret_cast<chunk *>(old_top);
        size_t psize = size_t(csp - old_top);
        set_free_before(q, psize, chunk_at(q, psize));
        insert_chunk(q, psize);
    }
}

// After the top's start moved up: what lies below its body has been handed out.
void raise_fresh_top() {
    char *body = static_cast<char *>(chunk_to_mem(heap.top_chunk));
    if (body > heap.fresh_top) heap.fresh_top = body;
}

// Splits a chunk of nb bytes (less than the top's size) off the start of the
// top chunk.
void *take_from_top(size_t nb) {
    size_t rsize = heap.top_size -= nb;
    chunk *p = heap.top_chunk;
    chunk *r = heap.top_chunk = chunk_at(p, nb);
    r->size_bits = rsize | prev_in_use_bit;
    set_size_in_use_with_prev(p, nb);
    heap.took_fresh_top = static_cast<char *>(chunk_to_mem(p)) >= heap.fresh_top;
    raise_fresh_top();
    return chunk_to_mem(p);
}

void *system_alloc(size_t nb) {
    if (!heap.heap_flags) heap.heap_flags = params.default_flags;

    if ((heap.heap_flags & flag_use_direct) && nb >= params.direct_threshold)
        if (void *mem = direct_alloc(nb)) return mem;

    size_t size = granularity_align(nb + top_reserve + 1);
    if (size <= nb) return nullptr; // wrapped around
    char *base = system_region(size);
    if (!base) return nullptr;
    count_system_bytes(base, size);

    if (!heap.top_chunk) {
        heap.segments.base = base;
        heap.segments.size = size;
        heap.segments.flags = segment_mapped;
        heap.segments.next = nullptr;
        init_bins();
        init_top(reinterpret_cast<chunk *>(base), size - top_reserve);
        heap.fresh_top = static_cast<char *>(chunk_to_mem(heap.top_chunk));
        index_segments();
    } else {
        segment *s = &heap.segments;
        while (s && base != s->base + s->size) s = s->next;
        if (s && s->flags == segment_mapped &&
            reinterpret_cast<char *>(heap.top_chunk) >= s->base &&
            reinterpret_cast<char *>(heap.top_chunk) < s->base + s->size) {
            s->size += size;
            // The old fake chunk's tag is cleared: the top's body stays
            // clear above the fresh mark.
            chunk_at(heap.top_chunk, heap.top_size)->size_bits = 0;
            init_top(heap.top_chunk, heap.top_size + size);
            index_segments();
        } else {
            s = &heap.segments;
            while (s && s->base != base + size) s = s->next;
            if (s && s->flags == segment_mapped) {
                char *old_base = s->base;
                s->base = base;
                s->size += size;
                index_segments();
                return prepend_alloc(base, old_base, nb);
            }
            add_segment(base, size);
            index_segments();
            heap.fresh_top = static_cast<char *>(chunk_to_mem(heap.top_chunk));
        }
    }

    return nb < heap.top_size ? take_from_top(nb) : nullptr;
}

// Gives back every segment but the top's that has become one free chunk.
size_t release_unused_segments() {
    size_t released = 0;
    segment *pred = &heap.segments;
    segment *s = pred->next;
    while (s) {
        char *base = s->base;
        size_t size = s->size;
        segment *next = s->next;
        if (s->flags == segment_mapped) {
            chunk *p = align_as_chunk(base);
            size_t psize = chunk_size(p);
            if (!is_in_use(p) && reinterpret_cast<char *>(p) + psize >= base + size - top_reserve) {
                tree_chunk *tp = static_cast<tree_chunk *>(p);
                if (p == heap.remainder_chunk) {
                    heap.remainder_chunk = nullptr;
                    heap.remainder_size = 0;
                } else
                    unlink_large(tp);
                unpoison(base, size);
                if (release_region(base, size)) {
                    released += size;
                    heap.system_bytes -= size;
                    pred->next = next;
                    s = pred; // the record went with the region
                } else {
                    poison_body(tp, psize);
                    insert_large(tp, psize);
                }
            }
        }
        pred = s;
        s = next;
    }
    if (released) index_segments();
    return released;
}

// From a release that left the top chunk above trim_trigger. The top's own
// region can only be given back whole, so only wholly free older segments go.
void trim() {
    if (!heap.top_chunk) return;
    if (release_unused_segments() == 0) heap.trim_trigger = SIZE_MAX;
}

// ---------------------------------------------------------------------------
// The algorithms, under the lock.

bool flush_own_cache_locked();

void *malloc_locked(size_t bytes) {
    size_t nb;
    if (bytes <= max_small_request) {
        nb = request_to_size(bytes);
        unsigned idx = small_index(nb);
        uint32_t smallbits = heap.small_bin_map >> idx;

        if (smallbits & 0x3u) {
            // An exact fit, or one 8 bytes larger: taken whole.
            idx += ~smallbits & 1;
            chunk *b = small_bin_at(idx);
            chunk *p = b->next_free;
            unlink_first_small(b, p, idx);
            unpoison(p, small_index_size(idx));
            set_in_use_and_prev(p, small_index_size(idx));
            return chunk_to_mem(p);
        }
        if (nb > heap.remainder_size) {
            if (smallbits) {
                // The smallest non-empty small bin above, split.
                uint32_t left = (smallbits << idx) & (~0u << idx << 1);
                unsigned i = unsigned(__builtin_ctz(left));
                chunk *b = small_bin_at(i);
                chunk *p = b->next_free;
                unlink_first_small(b, p, i);
                unpoison(p, small_index_size(i));
                size_t rsize = small_index_size(i) - nb;
                if (rsize < min_chunk)
                    set_in_use_and_prev(p, small_index_size(i));
                else {
                    set_size_in_use_with_prev(p, nb);
                    chunk *r = chunk_at(p, nb);
                    set_free_size_with_prev(r, rsize);
                    replace_remainder(r, rsize);
                }
                return chunk_to_mem(p);
            }
            if (heap.tree_bin_map) return tree_alloc_small(nb);
        }
    } else if (bytes >= max_request) {
        return nullptr;
    } else {
        nb = pad_request(bytes);
        if (heap.tree_bin_map)
            if (void *mem = tree_alloc_large(nb)) return mem;
    }

    if (nb <= heap.remainder_size) {
        size_t rsize = heap.remainder_size - nb;
        chunk *p = heap.remainder_chunk;
        if (rsize >= min_chunk) {
            // Only the part taken and the new remainder's tags are
            // unpoisoned: the rest of the remainder's body is poisoned
            // already, and poisoning it again on every split would cost
            // the whole remainder each time.
            unpoison(p, std::min(heap.remainder_size, nb + sizeof(tree_chunk)));
            chunk *r = heap.remainder_chunk = chunk_at(p, nb);
            heap.remainder_size = rsize;
            r->size_bits = rsize | prev_in_use_bit;
            chunk_at(r, rsize)->prev_size = rsize;
            set_size_in_use_with_prev(p, nb);
        } else {
            unpoison(p, heap.remainder_size);
            size_t whole = heap.remainder_size;
            heap.remainder_size = 0;
            heap.remainder_chunk = nullptr;
            set_in_use_and_prev(p, whole);
        }
        return chunk_to_mem(p);
    }
    if (nb < heap.top_size) return take_from_top(nb);
    // Chunks the calling thread holds in its cache may coalesce into room
    // for the request: they go back before the system is asked.
    if (flush_own_cache_locked()) return malloc_locked(bytes);
    return system_alloc(nb);
}

// ---------------------------------------------------------------------------
// The per-thread cache. dlfree puts an ordinary chunk of at most
// cache_max_size bytes on its thread's list for that size (up to the
// class's limit) without taking the lock; dlmalloc serves a request from the
// list of its chunk size first. Beside other threads, a request that finds
// its list empty refills it with half its limit, and a release that finds
// it full gives half the list back, each under one taking of the lock: a
// list that swings between empty and full then takes the lock about once
// per limit-squared releases and requests, rather than at every crossing of
// a small bound. A class's limit is 64 chunks, fewer for the
// larger sizes, so that a list holds at most cache_class_bytes (and at least
// 16 chunks). While the process has a single thread, the lists together
// hold up to single_thread_cache_bytes instead, whatever their sizes, so that
// a program that releases many chunks of one size at once and then asks
// for them again finds them there. Cached chunks stay marked in use, so
// nothing coalesces with them and dlmallinfo counts them as in use; a
// request that would take memory from the system gives the calling
// thread's cache back to the heap first. A cached chunk's first body
// word links its list and the second holds the cache's address, so that a
// second release in the same thread is caught. A thread's cache goes back to
// the heap when the thread ends.

constexpr size_t cache_max_size = 1024;
constexpr size_t cache_max_request = cache_max_size - chunk_overhead;
static_assert(request_to_size(cache_max_request) == cache_max_size);
constexpr unsigned cache_classes = unsigned(cache_max_size >> small_bin_shift) + 1;
constexpr size_t cache_class_bytes = 32 * 1024;
constexpr size_t single_thread_cache_bytes = 4 * 1024 * 1024;

constexpr unsigned cache_limit_of(unsigned i) {
    size_t n = i ? cache_class_bytes / (size_t(i) << small_bin_shift) : 64;
    return unsigned(n > 64 ? 64 : n < 16 ? 16 : n);
}
struct cache_limits {
    unsigned char of[cache_classes];
    constexpr cache_limits() : of() {
        for (unsigned i = 0; i < cache_classes; i++) of[i] = (unsigned char)cache_limit_of(i);
    }
};
constexpr cache_limits cache_limit;
static_assert(cache_limit_of(cache_classes - 1) == 32 && cache_limit_of(2) == 64);

struct cached_chunk {
    cached_chunk *next;
    const void *owner;
};
static_assert(sizeof(cached_chunk) <= min_chunk - chunk_overhead);

struct thread_cache {
    cached_chunk *list[cache_classes];
    uint32_t count[cache_classes];
    size_t bytes; // in all the lists
    bool registered; // the thread-exit flush is armed
};
thread_local thread_cache cache;

inline unsigned cache_class(size_t size) {
    return unsigned(size >> small_bin_shift);
}

// The body past the two cache words is poisoned while cached.
inline void poison_cached(chunk *p) {
    size_t usable = chunk_size(p) - chunk_overhead;
    if (usable > sizeof(cached_chunk))
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(chunk_to_mem(p)) + sizeof(cached_chunk),
                                  usable - sizeof(cached_chunk));
}

[[noreturn, gnu::cold, gnu::noinline]] void cached_twice(const void *mem) {
    Vesk_fatal("Invalid pointer %p passed to %s.\n", mem, "dlfree");
}

void flush_cache_at_exit(void *);

pthread_key_t cache_key;
pthread_once_t cache_key_once = PTHREAD_ONCE_INIT;
void make_cache_key() {
    if (pthread_key_create(&cache_key, flush_cache_at_exit) != 0)
        Vesk_fatal("The heap cannot register its thread-exit flush.\n");
}

// Arms the flush at the end of the calling thread.
[[gnu::noinline]] void register_cache() {
    pthread_once(&cache_key_once, make_cache_key);
    pthread_setspecific(cache_key, &cache);
    cache.registered = true;
}

// Puts a chunk checked by the caller on its list; false when the list is full.
inline bool cache_put(chunk *p, size_t size) {
    unsigned i = cache_class(size);
#if VESK_HEAP_SINGLE_THREAD_TEST
    if (__libc_single_threaded ? cache.bytes + size > single_thread_cache_bytes
                               : cache.count[i] >= cache_limit.of[i])
        return false;
#else
    if (cache.count[i] >= cache_limit.of[i]) return false;
#endif
    cached_chunk *c = static_cast<cached_chunk *>(chunk_to_mem(p));
    c->next = cache.list[i];
    c->owner = &cache;
    cache.list[i] = c;
    cache.count[i]++;
    cache.bytes += size;
    poison_cached(p);
    if (!cache.registered) [[unlikely]]
        register_cache();
    return true;
}

inline void *cache_take(unsigned i) {
    cached_chunk *c = cache.list[i];
    size_t size = chunk_size(mem_to_chunk(c));
    unpoison(c, size - chunk_overhead);
    cache.list[i] = c->next;
    cache.count[i]--;
    cache.bytes -= size;
    c->owner = nullptr;
    return c;
}

// Whether the memory of an ordinary chunk in use of the given size waits in
// the calling thread's cache.
bool in_own_cache(const void *mem, size_t size) {
    const cached_chunk *c = static_cast<const cached_chunk *>(mem);
    if (size > cache_max_size || c->owner != &cache) return false;
    for (const cached_chunk *q = cache.list[cache_class(size)]; q; q = q->next)
        if (q == c) return true;
    return false;
}

// The release and resize tests: an aligned chunk within the heap's
// addresses, in use, whose neighbours' tags agree with it.
[[gnu::noinline]] chunk *checked_direct_chunk(void *mem, const char *entry);

inline chunk *checked_chunk(void *mem, const char *entry) {
    chunk *p = mem_to_chunk(mem);
    if (reinterpret_cast<uintptr_t>(mem) & align_mask) [[unlikely]]
        bad_pointer(entry, mem);
    // Outside the segments lie only direct regions, unmapped when released:
    // their chunks are looked up in the table of direct chunks before their
    // tags are read, so that a second release of one is caught.
    segment *s = segment_holding(reinterpret_cast<char *>(p));
    if (!s) [[unlikely]]
        return checked_direct_chunk(mem, entry);
    // An ordinary chunk in use (no direct chunk lies in a segment) whose
    // successor starts within the segment and says its predecessor is in use.
    size_t room = reinterpret_cast<uintptr_t>(s->base) + s->size - reinterpret_cast<uintptr_t>(p);
    size_t bits = p->size_bits;
    size_t size = bits & ~flag_bits;
    if (!(bits & in_use_bit) || (!(bits & prev_in_use_bit) && (p->prev_size & direct_bit)) ||
        size < min_chunk || size >= room || !prev_is_in_use(chunk_at(p, size)) || in_own_cache(mem, size))
        [[unlikely]]
        bad_pointer(entry, mem);
    return p;
}

// The same tests for a chunk outside the segments.
chunk *checked_direct_chunk(void *mem, const char *entry) {
    chunk *p = mem_to_chunk(mem);
    if (!ok_address(p) || !is_direct_chunk(p) || !is_in_use(p) || !is_direct(p)) [[unlikely]]
        bad_pointer(entry, mem);
    // A direct region starts page aligned, and its fence post follows the chunk.
    char *base = direct_base(p);
    chunk *fence = next_chunk(p);
    if ((reinterpret_cast<uintptr_t>(base) & (params.page_size - 1)) || !ok_address(base) ||
        !ok_address(&fence->size_bits) || fence->size_bits != fence_post) [[unlikely]]
        bad_pointer(entry, mem);
    return p;
}

// Releases a chunk that passed checked_chunk.
void free_chunk(chunk *p) {
    void *mem = chunk_to_mem(p);
    size_t psize = chunk_size(p);
    chunk *next = chunk_at(p, psize);
    if (!prev_is_in_use(p)) {
        size_t prevsize = p->prev_size;
        if (prevsize & direct_bit) {
            psize = direct_bytes(p);
            char *base = direct_base(p);
            remove_direct_chunk(p);
            if (release_region(base, psize)) heap.system_bytes -= psize;
            return;
        }
        chunk *prev = chunk_before(p, prevsize);
        if (!ok_address(prev)) [[unlikely]]
            bad_pointer("dlfree", mem);
        // The chunk's own tag no longer says in use, so that a second
        // release of it is caught.
        p->size_bits &= ~in_use_bit;
        psize += prevsize;
        p = prev;
        if (p != heap.remainder_chunk)
            unlink_chunk(p, prevsize);
        else if ((next->size_bits & in_use_bits) == in_use_bits) {
            heap.remainder_size = psize;
            set_free_before(p, psize, next);
            return;
        }
    }

    if (!is_in_use(next)) {
        if (next == heap.top_chunk) {
            unpoison(p, psize);
            size_t tsize = heap.top_size += psize;
            heap.top_chunk = p;
            p->size_bits = tsize | prev_in_use_bit;
            if (p == heap.remainder_chunk) {
                heap.remainder_chunk = nullptr;
                heap.remainder_size = 0;
            }
            if (tsize > heap.trim_trigger) trim();
            return;
        }
        if (next == heap.remainder_chunk) {
            size_t dsize = heap.remainder_size += psize;
            heap.remainder_chunk = p;
            set_free_size_with_prev(p, dsize);
            return;
        }
        size_t nsize = chunk_size(next);
        psize += nsize;
        unlink_chunk(next, nsize);
        set_free_size_with_prev(p, psize);
        if (p == heap.remainder_chunk) {
            heap.remainder_size = psize;
            return;
        }
    } else {
        set_free_before(p, psize, next);
    }
    insert_chunk(p, psize);
}

void free_locked(void *mem) {
    free_chunk(checked_chunk(mem, "dlfree"));
}

// A release beside other threads that found its list full: the chunk and
// half the list go back to the heap under one taking of the lock.
[[gnu::noinline]] void spill(void *mem, unsigned i) {
    lock(heap.lock);
    free_locked(mem);
    for (unsigned k = cache_limit.of[i] / 2; k > 0; k--) free_locked(cache_take(i));
    unlock(heap.lock);
}

// A release. While the process has a single thread, the chunk is tested
// in full and then cached or freed; beside other threads only its own tags
// are read before it is cached, and everything else (which includes a block
// that may begin a direct region, its memory a header past a page boundary)
// takes the locked path, whose test looks the chunk up among the direct
// ones before it reads the tags.
[[gnu::noinline]] void release_beside_threads(void *mem);

inline void release(void *mem) {
#if VESK_HEAP_SINGLE_THREAD_TEST
    if (__libc_single_threaded) {
        chunk *p = checked_chunk(mem, "dlfree");
        size_t size = chunk_size(p);
        if (size > cache_max_size || is_direct(p) || !cache_put(p, size)) free_chunk(p);
        return;
    }
#endif
    release_beside_threads(mem);
}

// Whether p is a direct chunk, asked without the lock. The word before an
// ordinary chunk whose predecessor is free is that predecessor's footer,
// which another thread may meanwhile take, write and have poisoned under the
// lock: the word is read as one relaxed load, past the sanitizer's poisoning
// check. A torn answer only sends the release to the locked path, which
// checks the chunk again; a direct chunk's own header never changes.
[[gnu::no_sanitize_address]] bool is_direct_unlocked(const chunk *p) {
    return !(__atomic_load_n(&p->size_bits, __ATOMIC_RELAXED) & prev_in_use_bit) &&
           (__atomic_load_n(&p->prev_size, __ATOMIC_RELAXED) & direct_bit);
}

void release_beside_threads(void *mem) {
    chunk *p = mem_to_chunk(mem);
    if (!(reinterpret_cast<uintptr_t>(mem) & align_mask) && ok_address(p) &&
        (reinterpret_cast<uintptr_t>(mem) & (params.page_size - 1)) != header_size &&
        is_in_use(p)) {
        size_t size = chunk_size(p);
        if (in_own_cache(mem, size)) cached_twice(mem);
        if (size <= cache_max_size && size >= min_chunk && !is_direct_unlocked(p)) {
            if (cache_put(p, size)) return;
            spill(mem, cache_class(size));
            return;
        }
    }
    lock(heap.lock);
    free_locked(mem);
    unlock(heap.lock);
}

// A request of n bytes that its list could not serve: beside other threads,
// one chunk for the caller and half the class's limit more for the list,
// under one taking of the lock; while the process has one thread (no lock
// to spare), the caller's chunk alone, so that no memory is set aside that
// the program may never ask for.
[[gnu::noinline]] void *refill(size_t n) {
    ensure_parameters();
    bool locked = enter_heap();
    void *mem = malloc_locked(n);
    unsigned want = locked ? cache_limit.of[cache_class(request_to_size(n))] / 2 : 1;
    for (unsigned k = 1; mem && k < want; k++) {
        void *more = malloc_locked(n);
        if (!more) break;
        chunk *p = mem_to_chunk(more);
        size_t size = chunk_size(p);
        if (size > cache_max_size || !cache_put(p, size)) {
            free_locked(more);
            break;
        }
    }
    leave_heap(locked);
    return mem;
}

// Gives the calling thread's cache back, under the lock (or with a single
// thread); false when it held nothing.
bool flush_own_cache_locked() {
    if (!cache.bytes) return false;
    for (unsigned i = 0; i < cache_classes; i++)
        while (cache.list[i]) free_locked(cache_take(i));
    return true;
}

void flush_cache() {
    bool locked = enter_heap();
    flush_own_cache_locked();
    leave_heap(locked);
}

void flush_cache_at_exit(void *) {
    cache.registered = false;
    flush_cache();
}

// Resizes a direct chunk to nb bytes (not small): in place while its
// region is large enough by at most two granules, else by remapping the
// region, which keeps its contents without copying them. Null when the
// region cannot be remapped.
chunk *resize_direct(chunk *p, size_t nb) {
    size_t oldsize = chunk_size(p);
    if (oldsize >= nb + word && oldsize - nb <= (params.granularity << 1)) return p;
    // The chunk keeps its offset (larger than the least after an aligned
    // allocation): the region stays page aligned wherever it goes. nb
    // counts an ordinary chunk's overhead; a direct chunk's is a word more.
    size_t offset = direct_offset(p);
    size_t size = granularity_align(offset + nb + word + direct_foot);
    if (size <= nb) return nullptr; // wrapped around
    size_t old_bytes = direct_bytes(p);
    char *base = resize_region(direct_base(p), old_bytes, size);
    if (!base) return nullptr;
    if (size > old_bytes) prefer_large_pages(base, size);
    chunk *newp = set_direct_chunk(base, size, offset);
    remove_direct_chunk(p);
    add_direct_chunk(newp); // cannot fail: the table has just lost an entry
    heap.system_bytes -= old_bytes;
    count_system_bytes(base, size);
    return newp;
}

void *realloc_impl(void *mem, size_t bytes) {
    if (bytes >= max_request) return nullptr;
    ensure_parameters();
    bool locked = enter_heap();
    chunk *oldp = checked_chunk(mem, "dlrealloc");
    size_t oldsize = chunk_size(oldp);
    size_t old_usable = oldsize - overhead_for(oldp);
    chunk *next = chunk_at(oldp, oldsize);
    size_t nb = request_to_size(bytes);
    chunk *newp = nullptr;
    void *extra = nullptr;
    if (is_direct(oldp)) {
        if (!is_small(nb)) newp = resize_direct(oldp, nb);
    } else if (oldsize >= nb) {
        size_t rsize = oldsize - nb;
        newp = oldp;
        if (rsize >= min_chunk) {
            chunk *rest = chunk_at(newp, nb);
            set_in_use(newp, nb);
            set_in_use(rest, rsize);
            extra = chunk_to_mem(rest);
        }
    } else if (next == heap.top_chunk && oldsize + heap.top_size > nb) {
        size_t newsize = oldsize + heap.top_size;
        size_t newtopsize = newsize - nb;
        chunk *newtop = chunk_at(oldp, nb);
        set_in_use(oldp, nb);
        newtop->size_bits = newtopsize | prev_in_use_bit;
        heap.top_chunk = newtop;
        heap.top_size = newtopsize;
        raise_fresh_top();
        newp = oldp;
    }
    leave_heap(locked);

    if (newp) {
        if (extra) {
            locked = enter_heap();
            free_locked(extra);
            leave_heap(locked);
        }
        return chunk_to_mem(newp);
    }
    locked = enter_heap();
    void *fresh = malloc_locked(bytes);
    leave_heap(locked);
    if (!fresh) return nullptr;
    memcpy(fresh, mem, old_usable < bytes ? old_usable : bytes);
    locked = enter_heap();
    free_locked(mem);
    leave_heap(locked);
    return fresh;
}

void *memalign_impl(size_t align, size_t bytes) {
    if (align <= alignment) return dlmalloc(bytes);
    align = memalign_alignment(align);
    if (!align) return nullptr;
    if (bytes >= max_request - align) return nullptr;
    size_t nb = request_to_size(bytes);
    size_t req = nb + align + memalign_extra;
    ensure_parameters();
    bool locked = enter_heap();
    char *mem = static_cast<char *>(malloc_locked(req));
    if (!mem) {
        leave_heap(locked);
        return nullptr;
    }
    void *leader = nullptr, *trailer = nullptr;
    chunk *p = mem_to_chunk(mem);
    if (reinterpret_cast<uintptr_t>(mem) % align) {
        // The first aligned position that leaves room for a leading chunk.
        char *br = reinterpret_cast<char *>(mem_to_chunk(
            reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(mem) + align - 1) & -align)));
        char *pos = size_t(br - reinterpret_cast<char *>(p)) >= min_chunk ? br : br + align;
        chunk *newp = reinterpret_cast<chunk *>(pos);
        size_t leadsize = size_t(pos - reinterpret_cast<char *>(p));
        size_t newsize = chunk_size(p) - leadsize;
        if (is_direct(p)) {
            newp->prev_size = p->prev_size + leadsize;
            newp->size_bits = newsize | in_use_bit;
            remove_direct_chunk(p);
            add_direct_chunk(newp); // cannot fail: the table has just lost an entry
        } else {
            set_in_use(newp, newsize);
            set_in_use(p, leadsize);
            leader = chunk_to_mem(p);
        }
        p = newp;
    }
    if (!is_direct(p)) {
        size_t size = chunk_size(p);
        if (size > nb + min_chunk) {
            chunk *rest = chunk_at(p, nb);
            set_in_use(p, nb);
            set_in_use(rest, size - nb);
            trailer = chunk_to_mem(rest);
        }
    }
    if (leader) free_locked(leader);
    if (trailer) free_locked(trailer);
    leave_heap(locked);
    return chunk_to_mem(p);
}

void mallinfo_locked(mallinfo *out) {
    *out = mallinfo{};
    if (!heap.top_chunk) {
        // No region for ordinary chunks yet: at most direct regions.
        out->hblkhd = out->uordblks = heap.system_bytes;
        out->usmblks = heap.max_system_bytes;
        return;
    }
    size_t nfree = 1; // the top chunk
    size_t mfree = heap.top_size + top_reserve;
    size_t sum = mfree;
    for (segment *s = &heap.segments; s; s = s->next) {
        chunk *q = align_as_chunk(s->base);
        while (reinterpret_cast<char *>(q) >= s->base &&
               reinterpret_cast<char *>(q) < s->base + s->size && q != heap.top_chunk &&
               q->size_bits != fence_post) {
            size_t sz = chunk_size(q);
            sum += sz;
            if (!is_in_use(q)) {
                mfree += sz;
                nfree++;
            }
            q = chunk_at(q, sz);
        }
    }
    out->arena = sum;
    out->ordblks = nfree;
    out->hblkhd = heap.system_bytes - sum;
    out->usmblks = heap.max_system_bytes;
    out->uordblks = heap.system_bytes - mfree;
    out->fordblks = mfree;
    out->keepcost = heap.top_size;
}

#endif // VESK_SYSTEM_HEAP

} // namespace

extern "C" {

#if VESK_SYSTEM_HEAP

void *dlmalloc(size_t n) {
    return malloc(n);
}

void dlfree(void *p) {
    free(p);
}

void *dlcalloc(size_t count, size_t size) {
    return calloc(count, size);
}

// The C library's realloc to 0 bytes frees; the heap's keeps a minimum block.
void *dlrealloc(void *p, size_t n) {
    return realloc(p, n ? n : 1);
}

size_t dlmalloc_usable_size(void *p) {
    return p ? system_usable_size(p) : 0;
}

void *dlmemalign(size_t align, size_t n) {
    if (align <= alignment) return malloc(n);
    align = memalign_alignment(align);
    if (!align) return nullptr;
    void *p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

struct mallinfo *dlmallinfo(struct mallinfo *out) {
    size_t f[10];
    system_mallinfo(f);
    *out = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]};
    return out;
}

#else

void *dlmalloc(size_t n) {
    if (n <= cache_max_request) {
        unsigned i = cache_class(request_to_size(n));
        if (cache.list[i]) return cache_take(i);
        return refill(n);
    }
    // The parameters are read before the lock is taken: no other lock is
    // ever taken while the heap's is held.
    ensure_parameters();
    bool locked = enter_heap();
    void *mem = malloc_locked(n);
    leave_heap(locked);
    return mem;
}

void dlfree(void *p) {
    if (p) release(p);
}

void *dlcalloc(size_t count, size_t size) {
    size_t req;
    if (__builtin_mul_overflow(count, size, &req)) return nullptr;
    if (req <= cache_max_request) {
        void *mem = dlmalloc(req);
        if (mem) memset(mem, 0, req);
        return mem;
    }
    // A direct region, and a chunk split off the top above the fresh mark,
    // come cleared from the system: clearing them would only touch pages.
    ensure_parameters();
    bool locked = enter_heap();
    heap.took_fresh_top = false;
    void *mem = malloc_locked(req);
    bool cleared = mem && (heap.took_fresh_top || is_direct(mem_to_chunk(mem)));
    leave_heap(locked);
    if (mem && !cleared) memset(mem, 0, req);
    return mem;
}

void *dlrealloc(void *p, size_t n) {
    if (!p) return dlmalloc(n);
    return realloc_impl(p, n);
}

size_t dlmalloc_usable_size(void *p) {
    if (!p) return 0;
    const chunk *c = mem_to_chunk(p);
    return chunk_size(c) - overhead_for(c);
}

void *dlmemalign(size_t align, size_t n) {
    return memalign_impl(align, n);
}

struct mallinfo *dlmallinfo(struct mallinfo *out) {
    bool locked = enter_heap();
    mallinfo_locked(out);
    leave_heap(locked);
    return out;
}

#endif

// Page-aligned blocks, on either path.
void *dlvalloc(size_t n) {
    ensure_parameters();
    return dlmemalign(params.page_size, n);
}

void *dlpvalloc(size_t n) {
    ensure_parameters();
    if (n >= max_request) return nullptr;
    return dlmemalign(params.page_size, (n + params.page_size - 1) & ~(params.page_size - 1));
}
}

void heap_flush_thread_cache() {
#if !VESK_SYSTEM_HEAP
    flush_cache();
#endif
}
