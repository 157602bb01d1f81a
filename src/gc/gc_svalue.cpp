/*
 * Applies each collector pass to single values and runs of values, so that containers and objects
 * need not tell the kinds apart themselves. The check routines report references at once, while
 * the mark and cycle-check routines only queue work for the things they find. Both of the latter
 * share follow_values and follow_short_value, which differ only in the follow function they are
 * given. Whatever is cleared on the way goes through gc_free_value, which keeps a thing from being
 * freed while a pass may still be walking its list.
 */
#include "gc/gc_svalue.h"

#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_array.h"
#include "gc/gc_cycle.h"
#include "gc/gc_mapping.h"
#include "gc/gc_multiset.h"
#include "gc/gc_object.h"
#include "gc/gc_program.h"
#include "program/object.h"
#include "program/program.h"

namespace {
const svalue destructed_zero = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};

[[noreturn]] void function_in_short_value() {
    Vesk_fatal("Cannot have a function in a short svalue.\n");
}

bool is_native_function(const svalue *v) {
    return v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE;
}

// An object or a function held by its object.
bool refers_to_object(const svalue *v) {
    return v->type == T_OBJECT || (v->type == T_FUNCTION && !is_native_function(v));
}

// A destructed object is one whose prog is null; the object itself stays readable as long as
// references to it remain.
bool is_destructed(const svalue *v) {
    return refers_to_object(v) && !v->u.object->prog;
}

// Collectable things other than objects, reached through a value.
bool is_collectable_container(int type) {
    return type == T_ARRAY || type == T_MAPPING || type == T_MULTISET || type == T_PROGRAM;
}

// Weak references to objects of such programs keep them alive.
bool kept_by_weak_refs(const object *o) {
    // The null test comes first because flags is read through prog.
    return !o->prog || (o->prog->flags & PROGRAM_NO_WEAK_FREE);
}

// The value is released while its type and pointer are still intact, and only then overwritten.
void clear(svalue *v) {
    gc_free_value(v);
    *v = destructed_zero;
}

void mark_array(void *a) {
    gc_mark_array(static_cast<array *>(a));
}
void mark_mapping(void *m) {
    gc_mark_mapping(static_cast<mapping *>(m));
}
void mark_multiset(void *m) {
    gc_mark_one_multiset(static_cast<multiset *>(m));
}
void mark_object(void *o) {
    gc_mark_object_as_referenced(static_cast<object *>(o));
}
void mark_program(void *p) {
    gc_mark_program_as_referenced(static_cast<program *>(p));
}

// Queues the mark routine of a thing of the kind (an object for functions).
void queue_mark(int kind, void *thing) {
    // Queueing instead of calling keeps deeply nested data from deepening the C stack. Kinds not
    // listed are ignored. For T_FUNCTION the thing must be the holding object, so callers leave
    // out native functions first.
    switch (kind) {
        case T_ARRAY: call_queue_add(&gc_mark_queue, mark_array, thing); break;
        case T_MAPPING: call_queue_add(&gc_mark_queue, mark_mapping, thing); break;
        case T_MULTISET: call_queue_add(&gc_mark_queue, mark_multiset, thing); break;
        case T_PROGRAM: call_queue_add(&gc_mark_queue, mark_program, thing); break;
        case T_OBJECT:
        case T_FUNCTION: call_queue_add(&gc_mark_queue, mark_object, thing); break;
    }
}

void cycle_check_array(void *a, int weak) {
    gc_cycle_check_array(static_cast<array *>(a), weak);
}
void cycle_check_mapping(void *m, int weak) {
    gc_cycle_check_mapping(static_cast<mapping *>(m), weak);
}
void cycle_check_multiset(void *m, int weak) {
    gc_cycle_check_one_multiset(static_cast<multiset *>(m), weak);
}
void cycle_check_object(void *o, int weak) {
    real_gc_cycle_check_object(static_cast<object *>(o), weak);
}
void cycle_check_program(void *p, int weak) {
    real_gc_cycle_check_program(static_cast<program *>(p), weak);
}

// Works like queue_mark, but the weak flag travels with the entry, so the cycle check knows what
// sort of link led to the thing.
void queue_cycle_check(int kind, void *thing, int weak) {
    switch (kind) {
        case T_ARRAY: gc_cycle_enqueue(cycle_check_array, thing, weak); break;
        case T_MAPPING: gc_cycle_enqueue(cycle_check_mapping, thing, weak); break;
        case T_MULTISET: gc_cycle_enqueue(cycle_check_multiset, thing, weak); break;
        case T_PROGRAM: gc_cycle_enqueue(cycle_check_program, thing, weak); break;
        case T_OBJECT:
        case T_FUNCTION: gc_cycle_enqueue(cycle_check_object, thing, weak); break;
    }
}

// The kinds of a run whose values were followed; 0 when none was cleared.
type_field kinds_if_changed(const svalue *s, size_t n, bool changed) {
    // Here 0 means that the container's known kinds still hold. After a clear in a run of an
    // array, a destructed object and a free slot, the answer is the array and integer bits: the
    // cleared slot now counts as an integer, the free one not at all.
    if (!changed) return 0;
    type_field kinds = 0;
    for (size_t i = 0; i < n; i++)
        if (s[i].type != T_FREE) kinds |= type_field_of(s[i].type);
    return kinds;
}

// A short slot of the kind that holds a reference.
bool holds_reference(const short_svalue *s, int kind) {
    if (!refcounted_type(unsigned(kind)) || !s->ptr) return false;
    // A short slot has no subtype, so a native function could not be told from one held by an
    // object. An empty slot has already returned false and does not get here.
    if (kind == T_FUNCTION) function_in_short_value();
    return true;
}

bool holds_collectable(const short_svalue *s, int kind) {
    return holds_reference(s, kind) && (type_field_of(unsigned(kind)) & BIT_CYCLIC);
}

// A short slot that refers to a destructed object is released and nulled.
bool clear_destructed_short(short_svalue *s, int kind) {
    if (kind != T_OBJECT || s->object->prog) return false;
    gc_free_short_value(s, kind);
    // gc_free_short_value releases through a copy, so the slot itself must be nulled here.
    s->ptr = nullptr;
    return true;
}

// The mark and cycle-check steps over a run: references to destructed
// objects are cleared, every other reference to a collectable thing is
// passed to follow (kind, thing).
template <class Follow> type_field follow_values(svalue *s, size_t n, Follow follow) {
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        svalue *v = &s[i];
        // Tested first, so that follow is not given a destructed object. Strings, numbers and
        // native functions match neither branch and stay as they are.
        if (is_destructed(v)) {
            clear(v);
            changed = true;
        } else if (refers_to_object(v) || is_collectable_container(v->type)) {
            follow(v->type, v->u.ptr);
        }
    }
    return kinds_if_changed(s, n, changed);
}

// The same for a short slot: 1 when it was cleared.
template <class Follow> int follow_short_value(short_svalue *s, int kind, Follow follow) {
    if (!holds_collectable(s, kind)) return 0;
    if (clear_destructed_short(s, kind)) return 1;
    follow(kind, s->ptr);
    return 0;
}

// The flag is captured by value, so the returned function does not depend on this call's frame.
auto cycle_check_with(int weak) {
    return [weak](int kind, void *thing) { queue_cycle_check(kind, thing, weak); };
}
} // namespace

extern "C" {

void real_gc_check_svalues(svalue *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (refcounted_type(s[i].type) && s[i].type != T_STRING && !is_native_function(&s[i]))
            real_gc_check(s[i].u.ptr);
}

void gc_check_weak_values(svalue *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        svalue *v = &s[i];
        if (refers_to_object(v)) {
            // Counting these as strong matches gc_mark_weak_values, which clears references to
            // destructed objects and queues objects with PROGRAM_NO_WEAK_FREE.
            if (kept_by_weak_refs(v->u.object))
                real_gc_check(v->u.ptr);
            else
                real_gc_check_weak(v->u.ptr);
        } else if (refcounted_type(v->type) && v->type != T_STRING && !is_native_function(v)) {
            real_gc_check_weak(v->u.ptr);
        }
    }
}

void real_gc_check_short_svalue(short_svalue *s, int kind) {
    // holds_reference comes first and rejects null slots, so only a filled slot is reported.
    if (holds_reference(s, kind) && kind != T_STRING) real_gc_check(s->ptr);
}

type_field real_gc_mark_svalues(svalue *s, size_t n) {
    return follow_values(s, n, queue_mark);
}

type_field gc_mark_weak_values(svalue *s, size_t n) {
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        svalue *v = &s[i];
        if (!(type_field_of(v->type) & BIT_CYCLIC) || is_native_function(v)) continue;
        // The destructed test must come before the next branch, which reads flags through prog and
        // relies on it not being null.
        if (is_destructed(v) || gc_weak_ref_zap_test(v->u.ptr)) {
            clear(v);
            changed = true;
        } else if (refers_to_object(v) && (v->u.object->prog->flags & PROGRAM_NO_WEAK_FREE)) {
            // T_OBJECT serves for functions too, since the pointer is the holding object either
            // way.
            queue_mark(T_OBJECT, v->u.ptr);
        }
    }
    return kinds_if_changed(s, n, changed);
}

int gc_mark_short_value(short_svalue *s, int kind) {
    return follow_short_value(s, kind, queue_mark);
}

type_field real_gc_cycle_check_svalues(svalue *s, size_t n) {
    return follow_values(s, n, cycle_check_with(0));
}

type_field gc_cycle_check_weak_values(svalue *s, size_t n) {
    return follow_values(s, n, cycle_check_with(1));
}

int real_gc_cycle_check_short_svalue(short_svalue *s, int kind) {
    return follow_short_value(s, kind, cycle_check_with(0));
}

void gc_free_value(svalue *s) {
    // Only a count of 1 needs holding, as free_svalue would then drop the last reference in
    // mid-pass; a count of 2 just falls to 1. A function is held under its object's kind, because
    // that is what its pointer refers to.
    if (gc_holds_released_things() && (type_field_of(s->type) & BIT_CYCLIC) &&
        !is_native_function(s) && *s->u.refs == 1)
        gc_hold_for_free(s->u.ptr, refers_to_object(s) ? int(T_OBJECT) : int(s->type));
    free_svalue(s);
}

void gc_free_short_value(short_svalue *s, int kind) {
    if (!holds_reference(s, kind)) return;
    // Subtype 0 is enough, since holds_reference does not let function kinds through.
    svalue v = {uint16_t(kind), 0, *s};
    gc_free_value(&v);
}

int gc_refers_to_destructed(const svalue *s) {
    return is_destructed(s);
}

int gc_clear_destructed_value(svalue *s) {
    if (!is_destructed(s)) return 0;
    clear(s);
    return 1;
}

// Destructed objects are handled first, so the collector is asked only about references to things
// that are still whole.
int gc_clear_weak_value(svalue *s) {
    if (gc_clear_destructed_value(s)) return 1;
    if (!(type_field_of(s->type) & BIT_CYCLIC) || is_native_function(s) ||
        !gc_weak_ref_zap_test(s->u.ptr))
        return 0;
    clear(s);
    return 1;
}
}
