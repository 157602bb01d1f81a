/*
 * Maps value kinds to visit functions and back, and reports the references in a run of values
 * through whichever visit_ref hook the walker has set.
 */
#include "gc/gc_visit.h"

extern "C" {

visit_enter_fn *visit_enter;
visit_ref_fn *visit_ref;
visit_enter_fn *visit_leave;
size_t mc_counted_bytes;

visit_thing_fn *const visit_fn_from_type[16] = {
    nullptr, nullptr,       nullptr,      nullptr,       nullptr,        nullptr,
    nullptr, nullptr,       visit_array,  visit_mapping, visit_multiset, visit_object,
    nullptr, visit_program, visit_string, visit_type,
};

int type_from_visit_fn(visit_thing_fn *fn) {
    // A null function must be kept out of the search: it would match the table's empty first entry
    // and give kind 0.
    if (fn)
        for (int kind = 0; kind < 16; kind++)
            if (visit_fn_from_type[kind] == fn) return kind;
    return VISIT_NO_KIND;
}

void real_visit_svalues(svalue *s, size_t n, int ref_type, void *extra) {
    for (size_t i = 0; i < n; i++) {
        if (!refcounted_type(s[i].type)) continue;
        // Functions have no table entry, because their subtype decides whether a callable or an
        // object is reported.
        if (s[i].type == T_FUNCTION)
            visit_function(&s[i], ref_type, extra);
        else
            visit_ref(s[i].u.ptr, ref_type, visit_fn_from_type[s[i].type], extra);
    }
}

void visit_function(const svalue *s, int ref_type, void *extra) {
    if (s->subtype == SUBTYPE_CALLABLE)
        visit_ref(s->u.efun, ref_type, visit_callable, extra);
    else
        visit_ref(s->u.object, ref_type, visit_object, extra);
}
}
