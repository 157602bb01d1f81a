#include "gc_svalue.h"

#include "array.h"
#include "error.h"
#include "gc.h"
#include "gc_array.h"
#include "gc_mapping.h"
#include "vesk_types.h"

namespace {
const svalue destructed_zero = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};

// Multisets, objects and programs are not part of the system yet, so no
// value of them can reach the collector.
[[noreturn]] void kind_not_available(int type) {
    Vesk_fatal("The collector's routines for %s values are not available.\n",
               get_name_of_type(type));
}

bool is_native_function(const svalue *v) {
    return v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE;
}

// An object or a function held by its object.
bool refers_to_object(const svalue *v) {
    return v->type == T_OBJECT || (v->type == T_FUNCTION && !is_native_function(v));
}

void clear(svalue *v) {
    gc_free_value(v);
    *v = destructed_zero;
}

void queue_mark_array(void *a) {
    gc_mark_array(static_cast<array *>(a));
}
void queue_mark_mapping(void *m) {
    gc_mark_mapping(static_cast<mapping *>(m));
}

// The kinds of a run whose values were marked; 0 when none was cleared.
type_field kinds_if_changed(const svalue *s, size_t n, bool changed) {
    if (!changed) return 0;
    type_field kinds = 0;
    for (size_t i = 0; i < n; i++)
        if (s[i].type != T_FREE) kinds |= type_field_of(s[i].type);
    return kinds;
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
            // A weak reference to a destructed object keeps nothing alive
            // but counts as strong, as it does for objects whose program
            // keeps weakly referenced objects alive.
            if (!svalue_is_destructed_thing(v)) kind_not_available(T_OBJECT);
            real_gc_check(v->u.ptr);
        } else if (refcounted_type(v->type) && v->type != T_STRING && !is_native_function(v)) {
            real_gc_check_weak(v->u.ptr);
        }
    }
}

type_field real_gc_mark_svalues(svalue *s, size_t n) {
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        svalue *v = &s[i];
        switch (v->type) {
            case T_ARRAY:
                call_queue_add(&gc_mark_queue, queue_mark_array, v->u.array);
                break;
            case T_MAPPING:
                call_queue_add(&gc_mark_queue, queue_mark_mapping, v->u.mapping);
                break;
            case T_MULTISET:
            case T_PROGRAM:
                kind_not_available(v->type);
            case T_OBJECT:
            case T_FUNCTION:
                if (!refers_to_object(v)) break;
                if (!svalue_is_destructed_thing(v)) kind_not_available(T_OBJECT);
                clear(v);
                changed = true;
                break;
        }
    }
    return kinds_if_changed(s, n, changed);
}

type_field gc_mark_weak_values(svalue *s, size_t n) {
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        svalue *v = &s[i];
        if (!(type_field_of(v->type) & BIT_CYCLIC) || is_native_function(v)) continue;
        if (svalue_is_destructed_thing(v) || gc_weak_ref_zap_test(v->u.ptr)) {
            clear(v);
            changed = true;
        } else if (refers_to_object(v)) {
            // Queued when its program keeps weakly referenced objects alive.
            kind_not_available(T_OBJECT);
        }
    }
    return kinds_if_changed(s, n, changed);
}

void gc_free_value(svalue *s) {
    if (gc_holds_released_things() && (type_field_of(s->type) & BIT_CYCLIC) &&
        !is_native_function(s) && *s->u.refs == 1)
        gc_hold_for_free(s->u.ptr, refers_to_object(s) ? int(T_OBJECT) : int(s->type));
    free_svalue(s);
}

int gc_clear_destructed_value(svalue *s) {
    if (!svalue_is_destructed_thing(s)) return 0;
    clear(s);
    return 1;
}

int gc_clear_weak_value(svalue *s) {
    if (gc_clear_destructed_value(s)) return 1;
    if (!(type_field_of(s->type) & BIT_CYCLIC) || is_native_function(s) ||
        !gc_weak_ref_zap_test(s->u.ptr))
        return 0;
    clear(s);
    return 1;
}
}
