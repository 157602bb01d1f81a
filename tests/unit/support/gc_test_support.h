// Shared by the tests of the collector's routines for each kind: a run of
// the passes over the kinds that exist, in the run's order.
#pragma once

#include "values/array.h"
#include "gc/gc.h"
#include "gc/gc_array.h"
#include "gc/gc_cycle.h"
#include "gc/gc_mapping.h"
#include "gc/gc_multiset.h"
#include "gc/gc_object.h"
#include "gc/gc_program.h"
#include "support/interpreter_support.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/object.h"
#include "program/program.h"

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

inline size_t listed_multisets() {
    size_t n = 0;
    for (multiset *m = first_multiset; m; m = m->next) n++;
    return n;
}

inline size_t listed_objects() {
    size_t n = 0;
    for (object *o = first_object; o; o = o->next) n++;
    return n;
}

inline size_t listed_programs() {
    size_t n = 0;
    for (program *p = program_list; p; p = p->next) n++;
    return n;
}

inline size_t listed_things() {
    return listed_arrays() + listed_mappings() + listed_multisets() + listed_objects() + listed_programs();
}

// A whole run: check, mark, cycle check, weak, free, kill. The number of
// things freed.
inline size_t collect() {
    size_t before = listed_things();
    init_gc_markers(before);
    Vesk_in_gc = GC_PASS_PREPARE;
    push_gc_frame();
    gc_weak_ref_count = 0;
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_all_arrays();
    gc_check_all_mappings();
    gc_check_all_multisets();
    gc_check_all_programs();
    gc_check_all_objects();
    gc_internal_array = first_array;
    gc_internal_mapping = first_mapping;
    gc_internal_multiset = first_multiset;
    gc_internal_program = program_list;
    gc_internal_object = first_object;
    Vesk_in_gc = GC_PASS_MARK;
    gc_mark_all_arrays();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_mappings();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_multisets();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_programs();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_objects();
    call_queue_run(&gc_mark_queue);
    Vesk_in_gc = GC_PASS_CYCLE;
    gc_cycle_check_all_objects();
    gc_cycle_check_all_arrays();
    gc_cycle_check_all_mappings();
    gc_cycle_check_all_multisets();
    gc_cycle_check_all_programs();
    if (gc_weak_ref_count) {
        Vesk_in_gc = GC_PASS_ZAP_WEAK;
        gc_zap_weak_refs_in_mappings();
        gc_zap_weak_refs_in_multisets();
        gc_zap_weak_refs_in_arrays();
        gc_zap_weak_refs_in_objects();
        gc_zap_weak_refs_in_programs();
    }
    Vesk_in_gc = GC_PASS_FREE;
    pop_gc_frame();
    if (gc_internal_array) gc_free_unreferenced_arrays();
    if (gc_internal_mapping) gc_free_unreferenced_mappings();
    if (gc_internal_multiset) gc_free_unreferenced_multisets();
    if (gc_internal_object) gc_free_unreferenced_objects();
    if (gc_internal_program) gc_free_unreferenced_programs();
    gc_release_delayed_frees();
    Vesk_in_gc = GC_PASS_KILL;
    while (object *o = static_cast<object *>(gc_take_from_kill_list())) {
        destruct_object(o, DESTRUCT_GC);
        do_free_object(o);
    }
    Vesk_in_gc = GC_PASS_DESTRUCT;
    destruct_objects_to_destruct();
    Vesk_in_gc = 0;
    free_all_gc_markers();
    return before - listed_things();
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
