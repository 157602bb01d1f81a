/*
 * Runs the collector's passes over the list of multisets and over the data blocks these may share.
 * The check pass counts the references to each block and leaves flags in its marker, which the
 * later passes read to decide whether elements may be removed. Marking and cycle checking share
 * one element walk and differ in the value routines they hand it. Marked multisets move in front
 * of the boundary, so the weak pass covers that part and the free pass what remains behind.
 */
#include "gc/gc_multiset.h"

#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_lists_internal.h"
#include "gc/gc_markers_internal.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_internal.h"

namespace {
bool holds_collectable(const multiset_data *md) { return md->root && (md->ind_types & BIT_CYCLIC); }

// The boundary and the cursor go along with the list head, since either may point at the multiset
// being moved and would then follow it into the wrong part of the list.
void move_in_front(multiset *m) {
    gc_move_in_front(m, first_multiset, gc_internal_multiset, gc_mark_multiset_pos);
}

// How a pass follows the elements: the strong and weak routines of values.
struct element_pass {
    type_field (*strong)(svalue *s, size_t n);
    type_field (*weak)(svalue *s, size_t n);
};
const element_pass mark_pass = {real_gc_mark_svalues, gc_mark_weak_values};
const element_pass cycle_check_pass = {real_gc_cycle_check_svalues, gc_cycle_check_weak_values};

// Follows the elements of the multiset's block. Held from outside, nothing
// is removed; otherwise an element that the pass clears is taken out of the
// tree (the clearing released it) and ind_types becomes the kinds left. An
// unshared block left four times too large is then compacted, unless node
// references forbid it.
void follow_elements(const element_pass &pass, multiset *m) {
    multiset_data *md = m->msd;
    gc_marker *marker = get_gc_marker(md);
    if (marker->flags & MSD_GC_EXTERNAL) {
        for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) {
            svalue e = msnode_element(as_msnode(n));
            // The element is a local copy, so a routine that cleared it would release a reference
            // the node still holds; elements referring to destructed objects are therefore passed
            // over.
            if (!gc_refers_to_destructed(&e)) pass.strong(&e, 1);
        }
        return;
    }
    bool node_refs = marker->flags & MSD_GC_NODE_REFS;
    auto follow = (md->flags & VESK_WEAK_INDICES) ? pass.weak : pass.strong;
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    multiset_path_to_first(md->root, &stack);
    type_field kinds = 0;
    while (rb_node *top = rbstack_top(&stack)) {
        svalue e = msnode_element(as_msnode(top));
        // The stack holds the path to the current node. Unlinking works on that path and the loop
        // resumes with what it leaves on top, so the explicit step forward is for elements that
        // stay.
        if (follow(&e, 1)) {
            multiset_data_unlink_at_path(md, &stack, 1, node_refs);
        } else {
            kinds |= type_field_of(e.type);
            multiset_path_to_next(&stack);
        }
    }
    md->ind_types = kinds;
    // Resizing updates the pointer of this multiset alone, so a block with other references must
    // stay where it is. With 3 elements the limit is 4 * 3 + 4 = 16: an allocsize of 16 is cut to
    // 7, while 15 is left as it is.
    if (md->refs == 1 && !node_refs && md->allocsize >= 4 * md->size + 4)
        m->msd = resize_multiset_data(md, md->size ? md->size + 4 : 0, 0);
}
} // namespace

extern "C" {

multiset *gc_internal_multiset;
multiset *gc_mark_multiset_pos;

size_t gc_touch_all_multisets(void) {
    multiset *m = first_multiset;
    if (!m) return 0;
    if (m->prev) Vesk_fatal("Error in multiset link list.\n");
    size_t n = 0;
    for (; m; m = m->next) {
        debug_gc_touch(m);
        n++;
        if (m->next && m->next->prev != m) Vesk_fatal("Error in multiset link list.\n");
    }
    return n;
}

void gc_check_all_multisets(void) {
    // The multisets' references to their blocks are internal.
    for (multiset *m = first_multiset; m; m = m->next) real_gc_check(m->msd);
    // The counting loop has to be complete first, because a block is judged by the references of
    // all its sharers. With two sharers and md->refs at 3, the marker holds 2 and the block is
    // taken as held from outside.
    for (multiset *m = first_multiset; m; m = m->next) {
        multiset_data *md = m->msd;
        gc_marker *marker = get_gc_marker(md);
        // From every sharer: an iterator held through any of them keeps
        // its nodes.
        if (m->node_refs) marker->flags |= MSD_GC_NODE_REFS;
        if (marker->flags & MSD_GC_SEEN) continue;
        marker->flags |= MSD_GC_SEEN;
        if (marker->refs < md->refs) marker->flags |= MSD_GC_EXTERNAL;
        if (!md->root) continue;
        bool weak = (md->flags & VESK_WEAK_INDICES) && !(marker->flags & MSD_GC_EXTERNAL);
        for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) {
            svalue e = msnode_element(as_msnode(n));
            if (weak)
                gc_check_weak_values(&e, 1);
            else
                real_gc_check_svalues(&e, 1);
        }
    }
}

void gc_mark_all_multisets(void) {
    gc_mark_multiset_pos = gc_internal_multiset;
    while (multiset *m = gc_mark_multiset_pos) {
        // The next multiset is read before marking, which moves this one to the front and changes
        // its link.
        gc_mark_multiset_pos = m->next;
        gc_marker *marker = find_gc_marker(m);
        if (!marker || !(marker->flags & GC_NOT_REFERENCED)) gc_mark_one_multiset(m);
    }
}

void gc_mark_one_multiset(multiset *m) {
    if (!gc_mark_thing(m)) return;
    move_in_front(m);
    // The block is marked as a thing of its own, so the first sharer reached walks the elements
    // and later ones stop here.
    if (!gc_mark_thing(m->msd) || !holds_collectable(m->msd)) return;
    follow_elements(mark_pass, m);
}

void gc_cycle_check_all_multisets(void) {
    for (multiset *m = gc_internal_multiset; m; m = m->next) {
        gc_cycle_check_one_multiset(m, 0);
        gc_cycle_run_queue();
    }
}

void gc_cycle_check_one_multiset(multiset *m, int weak) {
    gc_marker *marker = get_gc_marker(m);
    if ((marker->flags & GC_MARKED) || !gc_cycle_enter(m, marker, weak)) return;
    // The block itself is not entered in the cycle check, so each multiset sharing it follows the
    // elements again.
    if (holds_collectable(m->msd)) follow_elements(cycle_check_pass, m);
}

void gc_zap_weak_refs_in_multisets(void) {
    gc_mark_multiset_pos = first_multiset;
    while (gc_weak_ref_count && gc_mark_multiset_pos != gc_internal_multiset) {
        multiset *m = gc_mark_multiset_pos;
        gc_mark_multiset_pos = m->next;
        gc_mark_one_multiset(m);
    }
    call_queue_discard(&gc_mark_queue);
}

size_t gc_free_unreferenced_multisets(void) {
    size_t walked = 0;
    multiset *m = gc_internal_multiset;
    while (m) {
        walked++;
        if (!gc_is_garbage(m)) {
            m = m->next;
            continue;
        }
        if (m->msd->root) {
            multiset_data *md = m->msd;
            // The multiset takes a counted reference to the common empty block before its own is
            // released, so whatever the freeing of elements sets off finds it valid and empty.
            multiset_empty_data.refs++;
            m->msd = &multiset_empty_data;
            if (--md->refs <= 0) free_multiset_data(md);
        }
        m = gc_release_keeping_next<multiset, free_multiset, free_multiset>(m, &walked);
    }
    return walked;
}

void visit_multiset(void *thing, int action, void *extra) {
    multiset *m = static_cast<multiset *>(thing);
    visit_enter(m, T_MULTISET, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += sizeof(multiset);
    // The block is reported even under VISIT_NO_REFS, since its bytes are part of the multiset and
    // are added in visit_multiset_data.
    visit_ref(m->msd, REF_TYPE_INTERNAL, visit_multiset_data, extra);
    visit_leave(m, T_MULTISET, extra);
}

void visit_multiset_data(void *block, int action, void *extra) {
    multiset_data *md = static_cast<multiset_data *>(block);
    visit_enter(md, MULTISET_DATA_KIND, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES)
        mc_counted_bytes += multiset_data_size(size_t(md->allocsize));
    type_field followed = (action & VISIT_COMPLEX_ONLY) ? BIT_CYCLIC : BIT_COUNTED;
    if (!(action & VISIT_NO_REFS) && md->root && (md->ind_types & followed)) {
        int ref_type = (md->flags & VESK_WEAK_INDICES) ? REF_TYPE_WEAK : 0;
        for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) {
            svalue e = msnode_element(as_msnode(n));
            real_visit_svalues(&e, 1, ref_type, extra);
        }
    }
    visit_leave(md, MULTISET_DATA_KIND, extra);
}
}
