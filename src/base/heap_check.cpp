// The general heap's consistency walk and inspection (heap_inspect_internal.h).
#include "base/heap_inspect_internal.h"

#include "base/fatal.h"
#include "base/heap_internal.h"

using namespace heap_internal;

#if VESK_SYSTEM_HEAP

bool heap_is_own() {
    return false;
}
heap_walk heap_check() {
    return {};
}
heap_statistics heap_stats() {
    return {};
}
// The C library keeps no chunk header that this code can read, so its usable size stands for both
// the chunk size and the usable size, and the block is never reported as direct.
heap_block_info heap_block(const void *p) {
    size_t usable = system_usable_size(const_cast<void *>(p));
    return {usable, usable, false, 0};
}

#else

namespace {

// Must be called with heap.lock held: it releases the lock before reporting, so Vesk_fatal does
// not run with the heap locked.
[[noreturn, gnu::cold]] void inconsistent(const char *what, const void *where) {
    unlock(heap.lock);
    Vesk_fatal("Heap check: %s at %p.\n", what, where);
}

// The range is half open: an address equal to base + size already lies outside.
bool in_segment(const segment *s, const void *p) {
    const char *c = static_cast<const char *>(p);
    return c >= s->base && c < s->base + s->size;
}

bool in_some_segment(const void *p) {
    for (segment *s = &heap.segments; s; s = s->next)
        if (in_segment(s, p)) return true;
    return false;
}

// The chunk that holds the record of a segment other than the top's.
bool is_segment_record(chunk *q) {
    // Starts at the second segment because the first record is embedded in heap itself and
    // occupies no chunk.
    for (segment *s = heap.segments.next; s; s = s->next)
        if (chunk_to_mem(q) == static_cast<void *>(s)) return true;
    return false;
}

// size is what the list promises: the bin's exact size for a small bin, the head's size for a tree
// chain. Both neighbour links can be followed without null tests because the lists are circular.
void check_free_chunk(chunk *p, size_t size) {
    if (is_in_use(p)) inconsistent("chunk in a bin is in use", p);
    if (chunk_size(p) != size) inconsistent("chunk of the wrong size for its bin", p);
    if (!in_some_segment(p)) inconsistent("free chunk outside every segment", p);
    chunk *next = chunk_at(p, size);
    if (next->prev_size != size) inconsistent("free chunk's size not repeated after it", p);
    if (prev_is_in_use(next))
        inconsistent("chunk after a free chunk says its predecessor is in use", p);
    if (p->next_free->prev_free != p || p->prev_free->next_free != p)
        inconsistent("broken free list", p);
}

// Checks a tree node's subtree: bin, size range, trie order by the size's
// bits (depth d), parent links and chains of equal sizes.
void check_tree(tree_chunk *t, unsigned bin, unsigned depth, size_t *count, size_t *bytes) {
    size_t size = chunk_size(t);
    size_t low = tree_bin_min_size(bin);
    // The last bin has no upper limit, and the test on bin + 1 also keeps tree_bin_min_size from
    // being asked about a bin that does not exist.
    if (size < low || (bin + 1 < tree_bins && size >= tree_bin_min_size(bin + 1)))
        inconsistent("tree chunk in the wrong bin", t);
    if (t->bin != bin) inconsistent("tree chunk with the wrong bin number", t);
    chunk *u = t;
    do {
        tree_chunk *d = static_cast<tree_chunk *>(u);
        check_free_chunk(d, size);
        // Only the head of a chain of equal sizes is a node of the tree; the others hang off its
        // ring and must have null tree links.
        if (d != t && (d->parent || d->child[0] || d->child[1]))
            inconsistent("chained tree chunk with tree links", d);
        ++*count;
        *bytes += size;
        // The link checks make this loop end: a ring that ran back into a chunk other than t would
        // give that chunk two predecessors, which check_free_chunk rejects.
        u = u->next_free;
    } while (u != t);
    for (unsigned side = 0; side < 2; side++) {
        tree_chunk *c = t->child[side];
        if (!c) continue;
        if (c->parent != t) inconsistent("tree child with the wrong parent", c);
        if (bin != tree_bins - 1) {
            // Shifts the bit that decides at this depth up to the top of the word. At depth 0 that
            // is the first bit after the tree_leftshift, at depth 2 the third; a 1 there means
            // child[1].
            size_t bits = chunk_size(c) << tree_leftshift(bin) << depth;
            if (((bits >> (size_bits_width - 1)) & 1) != side)
                inconsistent("tree child on the wrong side", c);
        }
        check_tree(c, bin, depth + 1, count, bytes);
    }
}

// The caller holds heap.lock. The bins, remainder and top are checked first, then the segments are
// walked chunk by chunk, and finally the two independent tallies of free chunks are compared.
heap_walk check_locked() {
    heap_walk w{};
    if (!heap.top_chunk) {
        if (heap.small_bin_map || heap.tree_bin_map || heap.remainder_size || heap.top_size)
            inconsistent("bins in use before the first region", nullptr);
        return w;
    }

    // The bins.
    size_t bin_chunks = 0, bin_bytes = 0;
    for (unsigned i = 0; i < small_bins; i++) {
        chunk *b = &heap.small_bin[i];
        bool marked = heap.small_bin_map & (1u << i);
        // A chunk left in an unmarked bin is not seen here, but the segment walk counts it and the
        // final comparison of totals fails.
        if (!marked) continue;
        if (b->next_free == b) inconsistent("empty small bin marked in the map", b);
        if (i < small_index(min_chunk) || small_index_size(i) & align_mask)
            inconsistent("small bin for a size that cannot exist", b);
        for (chunk *p = b->next_free; p != b; p = p->next_free) {
            check_free_chunk(p, small_index_size(i));
            bin_chunks++;
            bin_bytes += small_index_size(i);
        }
    }
    for (unsigned i = 0; i < tree_bins; i++) {
        tree_chunk *t = heap.tree_bin[i];
        bool marked = heap.tree_bin_map & (1u << i);
        if (marked != (t != nullptr))
            inconsistent("tree bin map disagrees with its bin", &heap.tree_bin[i]);
        if (!t) continue;
        // The root's parent is the address of its bin slot, cast to a chunk pointer. It only marks
        // the root and must not be used as a real tree chunk.
        if (t->parent != reinterpret_cast<tree_chunk *>(&heap.tree_bin[i]))
            inconsistent("tree root without its bin as parent", t);
        check_tree(t, i, 0, &bin_chunks, &bin_bytes);
    }

    // The remainder chunk.
    if (heap.remainder_size) {
        // The remainder chunk is in no bin, so its tags are checked here and it is added to the
        // listed totals separately.
        chunk *r = heap.remainder_chunk;
        if (heap.remainder_size < min_chunk) inconsistent("remainder chunk below the minimum", r);
        if (is_in_use(r) || chunk_size(r) != heap.remainder_size)
            inconsistent("remainder chunk's tags", r);
        if (chunk_at(r, heap.remainder_size)->prev_size != heap.remainder_size)
            inconsistent("remainder chunk's size not repeated after it", r);
    } else if (heap.remainder_chunk) {
        inconsistent("remainder chunk without a size", heap.remainder_chunk);
    }

    // The top chunk ends the top's segment, less the reserve.
    chunk *top = heap.top_chunk;
    if (!in_segment(&heap.segments, top)) inconsistent("top chunk outside the first segment", top);
    if (chunk_size(top) != heap.top_size || !prev_is_in_use(top) || is_in_use(top))
        inconsistent("top chunk's tags", top);
    // For example, with a segment from 0x10000 to 0x20000, a reserve of 0x50 and the top at
    // 0x18000, top_size must be 0x7fb0.
    if (reinterpret_cast<char *>(top) + heap.top_size + top_reserve !=
        heap.segments.base + heap.segments.size)
        inconsistent("top chunk does not end its segment", top);

    // Every chunk of every segment.
    size_t walked_free = 0, walked_free_bytes = 0;
    for (segment *s = &heap.segments; s; s = s->next) {
        w.segments++;
        w.segment_bytes += s->size;
        if (s->base < heap.lowest_address || s->base + s->size > heap.highest_address)
            inconsistent("segment outside the heap's addresses", s->base);
        if (s->flags != segment_mapped)
            inconsistent("segment not obtained by the region call", s->base);
        chunk *q = align_as_chunk(s->base);
        if (!prev_is_in_use(q))
            inconsistent("first chunk of a segment says its predecessor is free", q);
        bool prev_free = false;
        for (;;) {
            if (!in_segment(s, q)) inconsistent("chunks run past their segment", q);
            // The top ends the walk of the first segment and is left out of the free totals; the
            // other segments end at a fence post.
            if (q == top) {
                if (prev_free) inconsistent("free chunk before the top", q);
                break;
            }
            if (q->size_bits == fence_post) {
                if (s == &heap.segments) inconsistent("fence post in the top's segment", q);
                break;
            }
            size_t size = chunk_size(q);
            // The minimum size also guarantees that the walk moves forward on every step.
            if (size < min_chunk || (size & align_mask)) inconsistent("chunk size", q);
            if (reinterpret_cast<uintptr_t>(chunk_to_mem(q)) & align_mask)
                inconsistent("chunk alignment", q);
            // Equal values mean a mismatch: the bit says in use after a free chunk, or free after
            // a used one.
            if (prev_is_in_use(q) == prev_free)
                inconsistent("predecessor bit disagrees with the predecessor", q);
            if (is_in_use(q)) {
                // A segment record occupies a chunk that no caller owns, so it is skipped in the
                // counts but still acts as a used predecessor.
                if (!is_segment_record(q)) {
                    w.used_chunks++;
                    w.used_bytes += size;
                }
                prev_free = false;
            } else {
                // Neighbouring free chunks are expected to have been merged into one.
                if (prev_free) inconsistent("two adjacent free chunks", q);
                walked_free++;
                walked_free_bytes += size;
                if (size > w.largest_free) w.largest_free = size;
                prev_free = true;
            }
            q = chunk_at(q, size);
        }
    }

    // With three binned chunks of 400 bytes in total and a remainder of 96, the walk must have
    // found 4 free chunks and 496 bytes.
    size_t listed = bin_chunks + (heap.remainder_size ? 1 : 0);
    size_t listed_bytes = bin_bytes + heap.remainder_size;
    if (walked_free != listed || walked_free_bytes != listed_bytes)
        inconsistent("free chunks in the segments differ from those in the bins", nullptr);
    // The system count may exceed the segments' bytes, but it may not fall below them or pass the
    // recorded maximum.
    if (heap.system_bytes < w.segment_bytes || heap.system_bytes > heap.max_system_bytes)
        inconsistent("system byte count", nullptr);
    w.free_chunks = walked_free;
    w.free_bytes = walked_free_bytes;
    w.top_size = heap.top_size;
    return w;
}

} // namespace

bool heap_is_own() {
    return true;
}

heap_walk heap_check() {
    lock(heap.lock);
    heap_walk w = check_locked();
    unlock(heap.lock);
    return w;
}

heap_statistics heap_stats() {
    ensure_parameters();
    lock(heap.lock);
    // The values are matched to the fields by position, so their order must follow
    // heap_statistics.
    heap_statistics s{heap.system_bytes, heap.max_system_bytes, heap.top_chunk,
                      heap.top_size,     heap.remainder_size,   heap.trim_trigger,
                      heap.heap_flags,   params.page_size,      params.granularity};
    unlock(heap.lock);
    return s;
}

// Reads the chunk header without the lock, so p must be a block that is still in use, and not
// null.
heap_block_info heap_block(const void *p) {
    chunk *c = mem_to_chunk(p);
    size_t size = chunk_size(c);
    // For a direct chunk, prev_size without direct_bit is the chunk's offset in its region. With
    // an offset of 16, a size of 4048 and a foot of 32, the region would be 4096 bytes.
    if (is_direct(c))
        return {size, size - direct_overhead, true,
                (c->prev_size & ~direct_bit) + size + direct_foot};
    return {size, size - chunk_overhead, false, 0};
}

#endif
