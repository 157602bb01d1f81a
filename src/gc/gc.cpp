/*
 * Weighs the references found inside the graph against each thing's own count, marks what stays
 * reachable and holds things whose last reference goes away in the middle of a pass. Check calls
 * fill refs and weak_refs in the marker; marking later clears GC_NOT_REFERENCED and takes the
 * thing's weak references out of gc_weak_ref_count. Markers and Vesk_in_gc carry the state between
 * calls, and the delayed-free list is emptied after the free pass.
 */
#include "gc/gc.h"

#include <cstdio>

#include "runtime/error.h"
#include "values/svalue.h"
#include "gc/gc_markers_internal.h"

namespace {
// A reference released after the free pass.
struct gc_delayed_free {
    gc_delayed_free *next;
    void *thing;
    int kind;
};
static_assert(sizeof(gc_delayed_free) <= GC_MIXED_FRAME_SIZE);

gc_delayed_free *delayed_frees;

// Every thing passed in must begin with its 32-bit reference count, since the cast reads the first
// four bytes.
int32_t &count_of(void *thing) {
    return *static_cast<int32_t *>(thing);
}

// A fault in the collector's own records.
[[noreturn]] void gc_fatal(int line, const char *message) {
    fprintf(stderr, "%s:%d: GC fatal:\n", __FILE_NAME__, line);
    debug_fatal("%s", message);
}

// The collector takes a reference that it releases when it frees the thing.
void take_extra_ref(void *thing, gc_marker *m) {
    count_of(thing)++;
    m->flags |= GC_GOT_EXTRA_REF;
}
} // namespace

extern "C" {

block_allocator gc_mixed_frames = BA_INIT(GC_MIXED_FRAME_SIZE, GC_MIXED_FRAMES_PER_PAGE);
int Vesk_in_gc;
int gc_weak_ref_count;
call_queue gc_mark_queue;

void real_gc_check(void *thing) {
    gc_marker *m = get_gc_marker(thing);
    // With a count of 3 the flag is set on the third report; one reference from outside leaves
    // refs at 2 and the thing unflagged.
    if (++m->refs == count_of(thing)) m->flags |= GC_NOT_REFERENCED;
}

void real_gc_check_weak(void *thing) {
    gc_marker *m = get_gc_marker(thing);
    gc_weak_ref_count++;
    if (++m->weak_refs == count_of(thing)) m->weak_refs = -1;
    real_gc_check(thing);
}

bool gc_mark_thing(void *thing) {
    gc_marker *m = get_gc_marker(thing);
    // GC_WEAK_ZAPPED is separate from GC_MARKED, so the weak pass can visit marked things again
    // without disturbing the mark pass's result.
    if (Vesk_in_gc == GC_PASS_ZAP_WEAK) {
        if (m->flags & GC_WEAK_ZAPPED) return false;
        m->flags |= GC_WEAK_ZAPPED;
        return true;
    }
    if (m->flags & GC_MARKED) return false;
    gc_weak_ref_count -= m->weak_refs;
    m->weak_refs = 0;
    m->flags = uint16_t((m->flags & ~GC_NOT_REFERENCED) | GC_MARKED);
    return true;
}

bool gc_weak_ref_zap_test(void *thing) {
    gc_marker *m = get_gc_marker(thing);
    if (Vesk_in_gc == GC_PASS_ZAP_WEAK) {
        if (m->flags & GC_MARKED) return false;
        m->weak_refs--;
    } else if (m->weak_refs != -1) {
        return false;
    }
    gc_weak_ref_count--;
    // The count still includes the reference about to be cleared: 1 rises to 2 here and drops back
    // to 1, so the thing outlives the clearing.
    if (count_of(thing) == 1) take_extra_ref(thing, m);
    return true;
}

void gc_hold_for_free(void *thing, int kind) {
    gc_marker *m = get_gc_marker(thing);
    if (m->flags & GC_MARKED) {
        auto *node = static_cast<gc_delayed_free *>(ba_alloc(&gc_mixed_frames));
        node->thing = thing;
        node->kind = kind;
        node->next = delayed_frees;
        delayed_frees = node;
    }
    take_extra_ref(thing, m);
}

void gc_release_delayed_frees(void) {
    while (gc_delayed_free *node = delayed_frees) {
        // Unlink and copy the node before releasing: free_svalue may set off further releases, and
        // the loop reads the head afresh each time.
        delayed_frees = node->next;
        svalue held;
        held.type = uint16_t(node->kind);
        held.subtype = 0;
        held.u.ptr = node->thing;
        ba_free(&gc_mixed_frames, node);
        free_svalue(&held);
    }
}

bool gc_is_garbage(void *thing) {
    // Looks the marker up without making one; a thing that has none is not garbage.
    gc_marker *m = find_gc_marker(thing);
    return m && !(m->flags & GC_LIVE);
}

void debug_gc_touch(void *thing) {
    if (!thing) Vesk_fatal("Got null pointer.\n");
    gc_marker *m = find_gc_marker(thing);
    switch (Vesk_in_gc) {
        case GC_PASS_PRETOUCH:
            if (m && !(m->flags & GC_TOUCHED))
                gc_fatal(__LINE__, "Thing got an existing but untouched marker.\n");
            get_gc_marker(thing)->flags |= GC_TOUCHED;
            break;
        case GC_PASS_POSTTOUCH:
            if (!m) gc_fatal(__LINE__, "Found a thing without marker.\n");
            if (!(m->flags & GC_TOUCHED))
                gc_fatal(__LINE__, "Thing got an existing but untouched marker.\n");
            m->flags |= GC_TOUCHED_AFTER;
            break;
        default:
            Vesk_fatal("debug_gc_touch() used in invalid gc pass.\n");
    }
}

void count_memory_in_ba_mixed_frames(size_t *num, size_t *bytes) {
    ba_count_all(&gc_mixed_frames, num, bytes);
}
}
