// The cycle collector's routines for multisets, over the list of all
// multisets divided by gc_internal_multiset as the array list is divided
// (see gc_array.h). A multiset and its data block are separate things to
// the collector, since a block may be shared: the block's elements are
// reported once in the check pass and walked once in the mark pass.
//
// Elements of a weak multiset (VESK_WEAK_INDICES) are weak references, but
// strong ones in a block that something besides the multisets reported in
// the run holds. Elements that turn out to be dead, or that refer to
// destructed objects, are removed, from a shared block for every multiset
// sharing it; while any of those multisets has node references outstanding
// the removed elements become deleted nodes, so iterators stay valid.
#pragma once

#include <cstddef>
#include <cstdint>

struct multiset;

// The kind that visit_enter reports for a multiset's data block.
constexpr int MULTISET_DATA_KIND = 10003;

// Flags of a data block's marker, besides the collector's own.
enum : uint16_t {
    MSD_GC_SEEN = 0x100,      // the check pass has reported the elements
    MSD_GC_EXTERNAL = 0x200,  // held from outside the multisets: elements are strong
    MSD_GC_NODE_REFS = 0x400, // a multiset sharing it has node references
};

extern "C" {
extern multiset *gc_internal_multiset;
extern multiset *gc_mark_multiset_pos;

// The debug count passes: touches every multiset ("Error in multiset link
// list.\n" for a broken list); the count.
size_t gc_touch_all_multisets(void);
// Check pass.
void gc_check_all_multisets(void);
// Mark pass: marks, from the boundary on, every multiset with references
// from outside the collectable graph.
void gc_mark_all_multisets(void);
// Marks one multiset and its block (also queued by the value routines),
// queues what the elements refer to and removes the dead elements; in the
// weak pass, clears its weak references to unmarked things.
void gc_mark_one_multiset(multiset *m);
// Cycle-check pass: the cycle check of every multiset behind the boundary,
// each followed by the walk it starts.
void gc_cycle_check_all_multisets(void);
void gc_cycle_check_one_multiset(multiset *m, int weak);
// Weak pass.
void gc_zap_weak_refs_in_multisets(void);
// Free pass: empties and releases the garbage multisets behind the
// boundary; the number of multisets walked.
size_t gc_free_unreferenced_multisets(void);

// The visit of a multiset's block, an internal part of the multiset.
void visit_multiset_data(void *block, int action, void *extra);
}
