// The collector's view of references that a native class holds in its own
// storage rather than in mapped variables. The class registers one handler
// for both collector events (set_gc_check_callback and
// set_gc_recurse_callback); the handler reports each such reference with
// these routines, which do what the walk in progress asks of it: count it
// (check pass), mark it (mark and weak passes), queue its cycle check
// (cycle-check pass) or report it to the visitor (a memory visit, during the
// events that visit_object runs). Outside these walks they do nothing.
#pragma once

#include <cstddef>

#include "values/svalue.h"

// A memory visit whose object events run now: what visit_object was asked
// for (its action and the walker's extra argument).
struct gc_native_visit {
    int action;
    void *extra;
};

extern "C" {
// The visit whose events run now, or null; visit_object sets it around the
// events of the object it visits (and restores the outer one after).
extern gc_native_visit *gc_current_native_visit;

// Values held natively. A reference to a destructed object is cleared as in
// a container (it becomes the destructed zero).
void gc_report_svalues(svalue *s, size_t n);
// A typed slot of the kind (null for none); one referring to a destructed
// object is released and nulled.
void gc_report_short_svalue(short_svalue *s, int kind);
// A reference to a thing of the kind that the class keeps for itself and that
// must not be cleared: a destructed object is skipped instead.
void gc_report_thing(void *thing, int kind);
}
