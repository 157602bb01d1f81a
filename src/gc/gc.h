// The cycle collector's protocol: the pass in progress, the primitives
// through which every collectable kind (arrays, mappings, multisets,
// objects, programs) reports and follows its references, and the records
// that keep things alive until the collector frees them in order.
//
// A run numbers its passes in Vesk_in_gc. In the check pass each thing
// reports every reference it holds to another collectable thing; a thing
// whose references are then all accounted for is referenced only from
// inside the graph. The mark pass marks, from the list boundary on, every
// thing with outside references and, through the mark queue, everything it
// reaches; marked things move in front of the boundary, so that what is
// left behind it is unreachable from outside. The cycle check then decides
// what must live, the weak pass clears weak references to unmarked things,
// and the free pass frees the garbage left behind the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/block_allocator.h"
#include "base/call_queue.h"
#include "gc/gc_markers.h"

// Values of Vesk_in_gc.
enum : int {
    GC_PASS_PREPARE = 50,
    GC_PASS_PRETOUCH = 90, // debug count
    GC_PASS_CHECK = 100,
    GC_PASS_MARK = 200,
    GC_PASS_CYCLE = 250,
    GC_PASS_ZAP_WEAK = 260,
    GC_PASS_POSTTOUCH = 270, // debug count
    GC_PASS_FREE = 300,
    GC_PASS_KILL = 400,
    GC_PASS_DESTRUCT = 500,
};

// Room for each of the collector's small records that share one allocator:
// the link frames of the cycle check (four words) and delayed-free nodes.
constexpr size_t GC_MIXED_FRAME_SIZE = 4 * sizeof(void *);
constexpr size_t GC_MIXED_FRAMES_PER_PAGE = 512;
extern "C" {
// The collector's allocator of small records ("ba_mixed_frames").
extern block_allocator gc_mixed_frames;

// The pass in progress; 0 outside a run, and below 0 while the fatal path
// holds runs off.
extern int Vesk_in_gc;
// Weak references seen in the check pass and not yet accounted for.
extern int gc_weak_ref_count;
// The mark routines queued by the mark pass, run to empty after each kind's
// mark routine.
extern call_queue gc_mark_queue;

// Check pass: one more reference to the thing found inside the graph; when
// these account for its whole count, flag GC_NOT_REFERENCED.
void real_gc_check(void *thing);
// The same for a weak reference; once the weak ones account for the whole
// count, the marker's weak_refs becomes -1.
void real_gc_check_weak(void *thing);
// Mark pass: marks the thing; false when it was marked already. In the weak
// pass: flags it as visited; false when it was visited already.
bool gc_mark_thing(void *thing);
// Whether a weak reference to the thing must be cleared: in the weak pass
// when the thing is unmarked, otherwise when all its references are weak. A
// thing whose last reference that is keeps gets an extra reference from the
// collector, released when the collector frees it.
bool gc_weak_ref_zap_test(void *thing);
// For a value of kind 8 to 13 (the kind is given) released during the passes
// while it holds the thing's last reference: the collector takes a reference
// (GC_GOT_EXTRA_REF), so that the release cannot free the thing in the middle
// of a pass. The reference to a marked thing, which the free pass does not
// release, goes on the delayed-free list.
void gc_hold_for_free(void *thing, int kind);
// Releases the references on the delayed-free list (after the free pass).
void gc_release_delayed_frees(void);
// The thing has a marker without GC_LIVE: the free pass frees it.
bool gc_is_garbage(void *thing);
// The debug count passes. Before the passes: flags the thing's marker (made
// here) as touched; fatal when the thing has a marker not made so. After the
// passes: flags it as touched again; fatal when the thing was not touched
// before the passes.
void debug_gc_touch(void *thing);

// Delayed-free nodes and link frames in use, and the bytes of their
// allocator ("num_ba_mixed_frames", "ba_mixed_frame_bytes").
void count_memory_in_ba_mixed_frames(size_t *num, size_t *bytes);
}

// The passes during which a released value may hold a thing's last
// reference that the collector must take over.
inline bool gc_holds_released_things() {
    return Vesk_in_gc > GC_PASS_PREPARE && Vesk_in_gc < GC_PASS_FREE;
}
