/*
 * Takes the arrays through the collector's passes and through memory counting. The list from
 * first_array is split at gc_internal_array: marking moves an array in front of it, the cycle
 * check and the free pass start from it, and the weak pass stops at it. It must therefore be set
 * before the mark pass begins. ARRAY_FLAG_WEAK picks the helper that walks the elements, and the
 * kinds left afterwards update type_field.
 */
#include "gc/gc_array.h"

#include "values/array.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_lists_internal.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "gc/gc_markers_internal.h"

namespace {
bool holds_collectable(const array *a) {
    return a->type_field & BIT_CYCLIC;
}

void move_in_front(array *a) { gc_move_in_front(a, first_array, gc_internal_array, gc_mark_array_pos); }

// The kinds left after a mark or cycle check of the elements: an array whose
// elements are being replaced in place (bit 0x80) by its only holder keeps
// its kinds and gains these.
void narrow_kinds(array *a, type_field left) {
    // A walk that reports no kinds leaves type_field as it was.
    if (!left) return;
    if ((a->type_field & 0x80) && a->refs == 1)
        a->type_field |= left;
    else
        a->type_field = left;
}

} // namespace

extern "C" {

array *gc_internal_array;
array *gc_mark_array_pos;

size_t gc_touch_all_arrays(void) {
    array *a = first_array;
    if (!a || a->prev) Vesk_fatal("error in array link list.\n");
    size_t n = 0;
    for (; a; a = a->next) {
        debug_gc_touch(a);
        n++;
        if (a->next && a->next->prev != a) Vesk_fatal("Error in array link list.\n");
    }
    return n;
}

void gc_check_all_arrays(void) {
    for (array *a = first_array; a; a = a->next) {
        if (!holds_collectable(a)) continue;
        if (a->flags & ARRAY_FLAG_WEAK)
            gc_check_weak_values(a->item, size_t(a->size));
        else
            real_gc_check_svalues(a->item, size_t(a->size));
    }
}

void gc_mark_all_arrays(void) {
    gc_mark_array_pos = gc_internal_array;
    while (array *a = gc_mark_array_pos) {
        // Step on first: marking moves the array in front of the boundary, where its next no
        // longer leads through the unvisited part.
        gc_mark_array_pos = a->next;
        gc_marker *m = find_gc_marker(a);
        // Without a marker, no reference to the array was reported inside the graph, so it counts
        // as held from outside and is marked.
        if (!m || !(m->flags & GC_NOT_REFERENCED)) gc_mark_array(a);
    }
}

void gc_mark_array(array *a) {
    // Marked before its elements are followed, so a cycle back to this array ends here.
    if (!gc_mark_thing(a)) return;
    move_in_front(a);
    if (!holds_collectable(a)) return;
    if (a->flags & ARRAY_FLAG_WEAK)
        narrow_kinds(a, gc_mark_weak_values(a->item, size_t(a->size)));
    else
        narrow_kinds(a, real_gc_mark_svalues(a->item, size_t(a->size)));
}

void gc_cycle_check_all_arrays(void) {
    for (array *a = gc_internal_array; a; a = a->next) {
        gc_cycle_check_array(a, 0);
        gc_cycle_run_queue();
    }
}

void gc_cycle_check_array(array *a, int weak) {
    gc_marker *m = get_gc_marker(a);
    if ((m->flags & GC_MARKED) || !gc_cycle_enter(a, m, weak)) return;
    if (!holds_collectable(a)) return;
    if (a->flags & ARRAY_FLAG_WEAK)
        narrow_kinds(a, gc_cycle_check_weak_values(a->item, size_t(a->size)));
    else
        narrow_kinds(a, real_gc_cycle_check_svalues(a->item, size_t(a->size)));
}

void gc_zap_weak_refs_in_arrays(void) {
    gc_mark_array_pos = first_array;
    while (gc_weak_ref_count && gc_mark_array_pos != gc_internal_array) {
        array *a = gc_mark_array_pos;
        gc_mark_array_pos = a->next;
        gc_mark_array(a);
    }
    call_queue_discard(&gc_mark_queue);
}

size_t gc_free_unreferenced_arrays(void) {
    size_t walked = 0;
    array *a = gc_internal_array;
    while (a) {
        walked++;
        if (!gc_is_garbage(a)) {
            a = a->next;
            continue;
        }
        // Releasing the elements breaks cycles through the array; size 0 then keeps its final
        // release from freeing them again.
        debug_free_svalues(a->item, size_t(a->size), a->type_field);
        a->size = 0;
        // The next array is fetched only now, since releasing elements may have freed neighbours
        // on the list.
        a = gc_release_keeping_next<array, free_array, free_array>(a, &walked);
    }
    return walked;
}

void count_memory_in_arrays(size_t *num, size_t *bytes) {
    *num = *bytes = 0;
    for (array *a = first_array; a; a = a->next) {
        // Charges the allocated slots, not the size in use: 3 elements in a block with room for 8
        // count as 8.
        ++*num;
        *bytes += array_block_size(size_t(a->malloced_size));
    }
}

void visit_array(void *thing, int action, void *extra) {
    array *a = static_cast<array *>(thing);
    visit_enter(a, T_ARRAY, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES)
        mc_counted_bytes += array_block_size(size_t(a->malloced_size));
    // type_field serves as a mask of the kinds held, so the elements are skipped when none of the
    // followed kinds can occur.
    type_field followed = (action & VISIT_COMPLEX_ONLY) ? BIT_CYCLIC : BIT_COUNTED;
    if (!(action & VISIT_NO_REFS) && (a->type_field & followed))
        real_visit_svalues(a->item, size_t(a->size),
                           (a->flags & ARRAY_FLAG_WEAK) ? REF_TYPE_WEAK : 0, extra);
    visit_leave(a, T_ARRAY, extra);
}
}
