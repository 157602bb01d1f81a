// The visit protocol: a pass-free walk of the reference graph for the memory
// counter and the cycle finder. The walker sets the three hooks; each kind's
// visit function enters its thing, reports every reference it holds through
// visit_ref (with the visit function of the referenced thing) and leaves.
#pragma once

#include <cstddef>

#include "values/svalue.h"

// Called with the thing, an action and the walker's extra argument.
typedef void visit_thing_fn(void *thing, int action, void *extra);
typedef void visit_enter_fn(void *thing, int kind, void *extra);
typedef void visit_ref_fn(void *thing, int ref_type, visit_thing_fn *visit_fn, void *extra);

// Actions.
enum : int {
    VISIT_COUNT_BYTES = 2,    // the low four bits: the thing adds its own size
    VISIT_COMPLEX_ONLY = 0x1, // strings and types are not visited
    VISIT_NO_REFS = 0x10,     // the thing's own references are not reported
};
constexpr int VISIT_MODE_MASK = 0xf;

// Reference types (bits).
enum : int {
    REF_TYPE_WEAK = 1,
    REF_TYPE_STRONG = 2,   // a link to an enclosing thing: a parent object, an inherited program
    REF_TYPE_INTERNAL = 4, // an internal part of the referrer: a data block, the parts of a type
};

// The kind reported for a visit function that is not one of the table's.
constexpr int VISIT_NO_KIND = 247;

extern "C" {
extern visit_enter_fn *visit_enter;
extern visit_ref_fn *visit_ref;
extern visit_enter_fn *visit_leave;
// Bytes counted so far by the memory counter's walk.
extern size_t mc_counted_bytes;

// The visit function of each value kind below 16: arrays, mappings,
// multisets, objects, programs, strings and types; null for the others
// (functions among them).
extern visit_thing_fn *const visit_fn_from_type[16];
// The kind whose visit function this is, VISIT_NO_KIND for any other.
int type_from_visit_fn(visit_thing_fn *fn);

// Reports each value of a counted kind in the run with the reference type.
void real_visit_svalues(svalue *s, size_t n, int ref_type, void *extra);
// Reports a function value's callable (a native function) or its object.
void visit_function(const svalue *s, int ref_type, void *extra);

// The visit functions of the kinds; each is defined by its kind (strings in
// strings/stralloc, types in types/vesk_types, callables in program/callable).
visit_thing_fn visit_array;
visit_thing_fn visit_mapping;
visit_thing_fn visit_multiset;
visit_thing_fn visit_object;
visit_thing_fn visit_program;
visit_thing_fn visit_string;
visit_thing_fn visit_type;
visit_thing_fn visit_callable;
}
