// The cycle check: after the mark pass, the things that nothing outside the
// collectable graph reaches are walked depth first with an explicit stack of
// recursion frames and grouped into strongly connected cycles. A thing that a
// live object (one whose destruction runs code) reaches must stay alive; the
// others get the reference that the free pass releases, and the unreachable
// live objects go on the kill list in the order in which they must be
// destructed: an object before the objects it references. A weak reference
// can break a cycle: the stack is reordered so that the weak link becomes the
// cycle's entry.
//
// Each kind's cycle-check routine enters its thing with gc_cycle_enter and,
// when told to, queues the routines of the things it references with
// gc_cycle_enqueue; gc_cycle_run_queue drives the walk.
#pragma once

#include <cstddef>

struct gc_marker;
struct gc_link_frame;

// A cycle-check routine: the thing and the weak argument of the link (0 a
// normal reference, above 0 a weak one, below 0 a strong one: the target must
// live as long as its holder).
typedef void gc_cycle_check_fn(void *thing, int weak);

struct gc_rec_frame {
    void *data; // the thing; null for a mark-live frame
    int flags;
    gc_rec_frame *prev;        // the frame below on the stack; null once popped
    gc_rec_frame *next;        // the frame above; on the kill list, the next one there
    gc_rec_frame *cycle_id;    // the frame that identifies this frame's cycle
    gc_rec_frame *cycle_piece; // the next frame of the chain popped into this frame's cycle
    union {
        gc_link_frame *link_top;  // on the stack: the pending links, last queued first
        gc_rec_frame *last_piece; // at the head of a piece chain: the chain's last frame
    } u;
};

// Frame flags.
enum : int {
    GC_REC_WEAK_LINK = 0x1,   // the link from the frame below is weak
    GC_REC_STRONG_LINK = 0x2, // it is strong
    GC_REC_BROKEN = 0x4,      // the cycle was broken at this link
    GC_REC_MARK_LIVE = 0x8,   // a mark-live frame
    GC_REC_KILLED = 0x10,     // on the kill list
};

constexpr size_t GC_REC_FRAMES_PER_PAGE = 292;

extern "C" {
// Pushes a link on the top frame: func (thing, weak) runs before the frame
// is left.
gc_link_frame *gc_cycle_enqueue(gc_cycle_check_fn *func, void *thing, int weak);
// Enters a thing whose marker is m; true when the caller must now queue the
// thing's references.
bool gc_cycle_enter(void *thing, gc_marker *m, int weak);
// Pops the top frame.
void gc_cycle_leave(void);
// Runs links until the stack is back at its bottom.
void gc_cycle_run_queue(void);

// Takes the first object off the kill list and frees its frame: the object,
// with the kill list's reference, or null when the list is empty.
void *gc_take_from_kill_list(void);

// Recursion frames in use and the bytes of their allocator
// ("num_gc_rec_frames", "gc_rec_frame_bytes").
void count_memory_in_gc_rec_frames(size_t *num, size_t *bytes);
}
