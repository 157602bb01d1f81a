/*
 * Routes a reference reported by a native class to the routine of the pass in progress, chosen by
 * Vesk_in_gc. With no such pass running, it goes to the memory visit set in
 * gc_current_native_visit, if that visit wants references.
 */
#include "gc/gc_native.h"

#include "gc/gc.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "program/object.h"

namespace {
// The visit whose references are to be reported, or null when the visit asks
// for none.
const gc_native_visit *reporting_visit() {
    const gc_native_visit *v = gc_current_native_visit;
    return v && !(v->action & VISIT_NO_REFS) ? v : nullptr;
}

bool visits_kind(const gc_native_visit *v, unsigned kind) {
    return !(v->action & VISIT_COMPLEX_ONLY) || (type_field_of(kind) & BIT_CYCLIC);
}
} // namespace

extern "C" {

gc_native_visit *gc_current_native_visit;

void gc_report_svalues(svalue *s, size_t n) {
    switch (Vesk_in_gc) {
        case GC_PASS_CHECK: real_gc_check_svalues(s, n); return;
        case GC_PASS_MARK:
        case GC_PASS_ZAP_WEAK: real_gc_mark_svalues(s, n); return;
        case GC_PASS_CYCLE: real_gc_cycle_check_svalues(s, n); return;
        default: break;
    }
    const gc_native_visit *v = reporting_visit();
    if (!v) return;
    for (size_t i = 0; i < n; i++)
        if (visits_kind(v, s[i].type)) real_visit_svalues(&s[i], 1, 0, v->extra);
}

void gc_report_short_svalue(short_svalue *s, int kind) {
    switch (Vesk_in_gc) {
        case GC_PASS_CHECK: real_gc_check_short_svalue(s, kind); return;
        case GC_PASS_MARK:
        case GC_PASS_ZAP_WEAK: gc_mark_short_value(s, kind); return;
        case GC_PASS_CYCLE: real_gc_cycle_check_short_svalue(s, kind); return;
        default: break;
    }
    const gc_native_visit *v = reporting_visit();
    // The kind is tested before the pointer, because a slot of an uncounted kind holds no pointer
    // to read.
    if (!v || !refcounted_type(unsigned(kind)) || !s->ptr || !visits_kind(v, unsigned(kind))) return;
    svalue value = {uint16_t(kind), 0, *s};
    real_visit_svalues(&value, 1, 0, v->extra);
}

void gc_report_thing(void *thing, int kind) {
    // The slot below is a local copy, so clearing it would release the reference while the class
    // kept its own pointer. A destructed object, which has no program, is therefore skipped
    // beforehand.
    if (kind == T_OBJECT && !static_cast<object *>(thing)->prog) return;
    short_svalue slot;
    slot.ptr = thing;
    gc_report_short_svalue(&slot, kind);
}
}
