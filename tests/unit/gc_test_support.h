// Shared by the tests of the collector's routines for each kind: a run of
// the passes over the kinds that exist, in the run's order.
#pragma once

#include "array.h"
#include "gc.h"
#include "gc_array.h"
#include "gc_mapping.h"
#include "interpreter_support.h"
#include "mapping.h"

inline size_t listed_arrays() {
    size_t n = 0;
    for (array *a = first_array; a; a = a->next) n++;
    return n;
}

inline size_t listed_mappings() {
    size_t n = 0;
    for (mapping *m = first_mapping; m; m = m->next) n++;
    return n;
}

// The cycle check's effect on things that no live object reaches (without
// objects, every unmarked thing): the collector takes the reference that the
// free pass releases.
template <class Thing> void hold_unmarked(Thing *from) {
    for (Thing *t = from; t; t = t->next) {
        gc_marker *m = get_gc_marker(t);
        if (m->flags & (GC_MARKED | GC_LIVE | GC_GOT_EXTRA_REF)) continue;
        t->refs++;
        m->flags |= GC_GOT_EXTRA_REF;
    }
}

// A whole run: check, mark, (cycle check), weak, free. The number of things
// freed.
inline size_t collect() {
    size_t before = listed_arrays() + listed_mappings();
    init_gc_markers(before);
    gc_weak_ref_count = 0;
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_arrays();
    gc_check_all_mappings();
    gc_internal_array = first_array;
    gc_internal_mapping = first_mapping;
    Vesk_in_gc = GC_PASS_MARK;
    gc_mark_all_arrays();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_mappings();
    call_queue_run(&gc_mark_queue);
    Vesk_in_gc = GC_PASS_CYCLE;
    hold_unmarked(gc_internal_array);
    hold_unmarked(gc_internal_mapping);
    if (gc_weak_ref_count) {
        Vesk_in_gc = GC_PASS_ZAP_WEAK;
        gc_zap_weak_refs_in_mappings();
        gc_zap_weak_refs_in_arrays();
    }
    Vesk_in_gc = GC_PASS_FREE;
    if (gc_internal_array) gc_free_unreferenced_arrays();
    if (gc_internal_mapping) gc_free_unreferenced_mappings();
    gc_release_delayed_frees();
    Vesk_in_gc = 0;
    free_all_gc_markers();
    return before - listed_arrays() - listed_mappings();
}

inline svalue array_value(array *a) {
    return {T_ARRAY, 0, {.array = a}};
}
inline svalue mapping_value(mapping *m) {
    return {T_MAPPING, 0, {.mapping = m}};
}

// Stores a reference to the thing (a new one) into the slot, which holds an
// integer.
inline void store(svalue *slot, svalue thing) {
    add_ref_svalue(&thing);
    *slot = thing;
}
