#include "gc/gc_cycle.h"

#include <cstdint>

#include "base/block_allocator.h"
#include "gc/gc.h"
#include "gc/gc_markers.h"
#include "gc/gc_markers_internal.h"

struct gc_link_frame {
    void *data;
    gc_link_frame *next;
    gc_cycle_check_fn *func;
    int weak;
};
static_assert(sizeof(gc_link_frame) <= GC_MIXED_FRAME_SIZE);

namespace {
block_allocator rec_frame_allocator = BA_INIT(sizeof(gc_rec_frame), GC_REC_FRAMES_PER_PAGE);

// Lies under the stack and ends the kill list.
gc_rec_frame sentinel = {reinterpret_cast<void *>(~uintptr_t(0)), 0, nullptr, nullptr, &sentinel,
                         nullptr, {nullptr}};
gc_rec_frame *stack_top = &sentinel;
gc_rec_frame *kill_list = &sentinel;

int32_t &count_of(void *thing) {
    return *static_cast<int32_t *>(thing);
}

gc_rec_frame *push_frame(void *data, int flags) {
    auto *f = static_cast<gc_rec_frame *>(ba_alloc(&rec_frame_allocator));
    *f = {data, flags, stack_top, nullptr, nullptr, nullptr, {nullptr}};
    f->cycle_id = f;
    stack_top->next = f;
    stack_top = f;
    return f;
}

// The frame that stands for the cycle of a frame popped into a piece chain:
// the first one on the stack along the cycle ids, which every frame passed
// then points at directly.
gc_rec_frame *representative(gc_rec_frame *r) {
    gc_rec_frame *on_stack = r;
    while (!on_stack->prev) on_stack = on_stack->cycle_id;
    while (r != on_stack) {
        gc_rec_frame *next = r->cycle_id;
        r->cycle_id = on_stack;
        r = next;
    }
    return on_stack;
}

// Moves the frames from b up to w's predecessor above the top, puts w where
// b was and makes w's old predecessor the top: w becomes the entry of the
// cycle.
void rotate(gc_rec_frame *b, gc_rec_frame *w) {
    gc_rec_frame *below_b = b->prev;
    gc_rec_frame *new_top = w->prev;
    stack_top->next = b;
    b->prev = stack_top;
    w->prev = below_b;
    below_b->next = w;
    w->flags |= GC_REC_BROKEN;
    new_top->next = nullptr;
    stack_top = new_top;
}

gc_rec_frame *below_strong_links(gc_rec_frame *b) {
    while (b->flags & GC_REC_STRONG_LINK) b = b->prev;
    return b;
}

// A reference from the top frame back to r, a frame still on the stack or in
// a piece chain, closes a cycle.
void close_cycle(gc_rec_frame *r, int weak) {
    if (!r->prev) r = representative(r);
    gc_rec_frame *weak_link = nullptr, *broken = nullptr, *not_strong = nullptr;
    for (gc_rec_frame *f = stack_top; f != r; f = f->prev) {
        if (f->flags & GC_REC_WEAK_LINK) {
            weak_link = f;
            break;
        }
        if (!broken && (f->flags & GC_REC_BROKEN)) broken = f;
        if (weak < 0 && !not_strong && !(f->flags & GC_REC_STRONG_LINK)) not_strong = f;
    }
    if (weak_link) {
        rotate(below_strong_links(r->cycle_id), weak_link);
        return;
    }
    gc_rec_frame *id = r->cycle_id;
    gc_rec_frame *p = broken ? broken : weak < 0 ? not_strong : nullptr;
    gc_rec_frame *last = r;
    if (p) {
        gc_rec_frame *b = below_strong_links(r);
        rotate(b, p);
        b->flags &= ~(GC_REC_WEAK_LINK | GC_REC_BROKEN);
        if (weak < 0) b->flags |= GC_REC_STRONG_LINK;
        if (b->cycle_id != p->prev->cycle_id) id = p;
        last = p;
    }
    for (gc_rec_frame *f = stack_top;; f = f->prev) {
        f->cycle_id = id;
        if (f == last) break;
    }
}

bool mark_live(void *thing, gc_marker *m) {
    m->flags |= GC_LIVE;
    if (m->flags & GC_GOT_EXTRA_REF) {
        count_of(thing)--;
        m->flags &= uint16_t(~GC_GOT_EXTRA_REF);
    }
    return true;
}

// A popped frame whose cycle is complete: its chain's live objects go on the
// kill list, in chain order, in front of those of earlier chains; the other
// things get the reference that the free pass releases.
void complete_cycle(gc_rec_frame *f) {
    gc_rec_frame *first_killed = nullptr, *last_killed = nullptr;
    for (gc_rec_frame *g = f, *next; g; g = next) {
        next = g->cycle_piece;
        gc_marker *mg = get_gc_marker(g->data);
        if (mg->flags & GC_LIVE_OBJ) {
            if (last_killed) {
                g->next = last_killed->next;
                last_killed->next = g;
            } else {
                first_killed = g;
                g->next = kill_list;
                kill_list = g;
            }
            last_killed = g;
            g->flags |= GC_REC_KILLED;
            g->cycle_id = first_killed;
            if (!(mg->flags & GC_GOT_EXTRA_REF)) count_of(g->data)++;
            continue;
        }
        if (!(mg->flags & (GC_LIVE | GC_GOT_EXTRA_REF))) {
            count_of(g->data)++;
            mg->flags |= GC_GOT_EXTRA_REF;
        }
        mg->frame = nullptr;
        ba_free(&rec_frame_allocator, g);
    }
}
} // namespace

extern "C" {

gc_link_frame *gc_cycle_enqueue(gc_cycle_check_fn *func, void *thing, int weak) {
    auto *l = static_cast<gc_link_frame *>(ba_alloc(&gc_mixed_frames));
    *l = {thing, stack_top->u.link_top, func, weak};
    stack_top->u.link_top = l;
    return l;
}

bool gc_cycle_enter(void *thing, gc_marker *m, int weak) {
    if (stack_top->flags & GC_REC_MARK_LIVE) {
        if ((m->flags & GC_CYCLE_CHECKED) && !(m->flags & GC_LIVE)) return mark_live(thing, m);
        return false;
    }
    gc_marker *pm = stack_top == &sentinel ? nullptr : get_gc_marker(stack_top->data);
    gc_rec_frame *r = m->frame;
    if (!r && !(m->flags & GC_CYCLE_CHECKED)) {
        m->flags |= GC_CYCLE_CHECKED;
        if (pm && (pm->flags & GC_LIVE)) m->flags |= GC_LIVE;
        int flags = weak > 0 ? GC_REC_WEAK_LINK : weak < 0 ? GC_REC_STRONG_LINK : 0;
        m->frame = push_frame(thing, flags);
        return true;
    }
    if (r && !(r->flags & GC_REC_KILLED) && r != stack_top && weak <= 0) close_cycle(r, weak);
    if (pm && (pm->flags & GC_LIVE) && !(m->flags & GC_LIVE)) {
        push_frame(nullptr, GC_REC_MARK_LIVE);
        return mark_live(thing, m);
    }
    return false;
}

void gc_cycle_leave(void) {
    gc_rec_frame *f = stack_top;
    stack_top = f->prev;
    stack_top->next = nullptr;
    if (f->flags & GC_REC_MARK_LIVE) {
        ba_free(&rec_frame_allocator, f);
        return;
    }
    f->prev = nullptr;
    if (f->cycle_id == f) {
        complete_cycle(f);
        return;
    }
    // A member of a cycle that goes on below: f and its chain join the
    // chain of the new top, in front.
    gc_rec_frame *own_last = f->cycle_piece ? f->cycle_piece->u.last_piece : f;
    gc_rec_frame *joined = stack_top->cycle_piece;
    own_last->cycle_piece = joined;
    f->u.last_piece = joined ? joined->u.last_piece : own_last;
    stack_top->cycle_piece = f;
    f->cycle_id = stack_top;
}

void gc_cycle_run_queue(void) {
    while (stack_top != &sentinel) {
        gc_link_frame *l = stack_top->u.link_top;
        if (!l) {
            gc_cycle_leave();
            continue;
        }
        stack_top->u.link_top = l->next;
        gc_link_frame link = *l;
        ba_free(&gc_mixed_frames, l);
        link.func(link.data, link.weak);
    }
}

void *gc_take_from_kill_list(void) {
    gc_rec_frame *f = kill_list;
    if (f == &sentinel) return nullptr;
    kill_list = f->next;
    void *thing = f->data;
    get_gc_marker(thing)->frame = nullptr;
    ba_free(&rec_frame_allocator, f);
    return thing;
}

void count_memory_in_gc_rec_frames(size_t *num, size_t *bytes) {
    ba_count_all(&rec_frame_allocator, num, bytes);
}
}
