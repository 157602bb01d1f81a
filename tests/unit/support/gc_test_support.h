// Shared by the tests of the collector's routines for each kind: the things
// on the lists, and whole runs.
#pragma once

#include "values/array.h"
#include "gc/gc.h"
#include "gc/gc_array.h"
#include "gc/gc_cycle.h"
#include "gc/gc_mapping.h"
#include "gc/gc_multiset.h"
#include "gc/gc_object.h"
#include "gc/gc_program.h"
#include "gc/gc_run.h"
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

// A whole collector run. The number of things freed.
inline size_t collect() {
    size_t before = listed_things();
    run_collector(1);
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
