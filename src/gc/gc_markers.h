// The collector's markers: one record per collectable thing met during a
// run, keyed by the thing's address, holding what the passes learn about it.
// Markers exist only during a run: the hash is made at the start for the
// number of collectable things and freed, with every marker, at the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct gc_rec_frame;

struct gc_marker {
    gc_marker *next;     // the next marker of the bucket
    gc_rec_frame *frame; // the thing's frame during the cycle check, else null
    void *thing;
    int32_t refs;      // references found inside collectable things (check pass)
    int32_t weak_refs; // weak ones among them; -1 once all are weak internal ones
    uint16_t flags;
};

// Marker flags.
enum : uint16_t {
    GC_MARKED = 0x1,         // reachable from outside the collectable graph
    GC_NOT_REFERENCED = 0x2, // every reference is internal
    GC_CYCLE_CHECKED = 0x4,  // entered by the cycle check
    GC_LIVE = 0x8,           // must survive this run
    GC_LIVE_OBJ = 0x10,      // an object whose destruction runs code
    GC_GOT_EXTRA_REF = 0x40, // the collector holds an extra reference
    GC_WEAK_ZAPPED = 0x80,   // visited by the weak-reference pass
    GC_KIND_FLAG_1 = 0x100,  // 0x100 to 0x400: free for a kind's own hooks
    GC_KIND_FLAG_2 = 0x200,
    GC_KIND_FLAG_3 = 0x400,
    GC_TOUCHED = 0x4000,       // touched before the passes (debug count)
    GC_TOUCHED_AFTER = 0x8000, // touched after the passes (debug count)
};

// The first page of the markers' allocator holds this many.
constexpr size_t GC_MARKERS_PER_PAGE = 340;

extern "C" {
// Makes the empty marker hash of a run for about n things.
void init_gc_markers(size_t n);
// Frees every marker and the hash.
void free_all_gc_markers(void);

// Every allocator of a collectable thing calls this for the new thing
// (through count_collectable_allocation): during a run it drops the marker that a freed thing at the same address
// left, so that it does not apply to the new one; otherwise it does nothing.
void drop_gc_marker(void *thing);
// Re-keys the marker of a thing that moved ("The block to move wasn't
// found.\n" when it has none).
void move_gc_marker(void *from, void *to);
// The thing's marker, or null; and the same, made (zeroed) when it has
// none. The core's own passes use the inline forms of gc_markers_internal.h.
gc_marker *module_find_gc_marker(void *thing);
gc_marker *module_get_gc_marker(void *thing);
// Markers in use and the bytes of their allocator ("num_markers", "marker_bytes").
void count_memory_in_markers(size_t *num, size_t *bytes);
}

