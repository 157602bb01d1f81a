// What each pass of the cycle collector does with the values that a
// container holds: report them (check pass), follow them (mark pass), and
// release them during a run without freeing a thing in the middle of a pass.
// The mark routines clear, in place, references to destructed objects and
// weak references to things the collector condemns (each becomes the
// destructed zero) and then answer the set of kinds left in the run, or 0
// when they cleared nothing, so that the container can narrow its kinds.
#pragma once

#include <cstddef>

#include "svalue.h"

extern "C" {
// Check pass: reports every reference to a collectable thing in the run
// (every counted value except strings and native functions).
void real_gc_check_svalues(svalue *s, size_t n);
// The same for weak references.
void gc_check_weak_values(svalue *s, size_t n);

// Mark pass: queues the mark routine of every thing the run refers to.
type_field real_gc_mark_svalues(svalue *s, size_t n);
// The same for weak references: nothing is queued (a weakly referenced
// object is, when its program keeps such objects alive), and references
// that the collector condemns are cleared.
type_field gc_mark_weak_values(svalue *s, size_t n);

// Releases a value during a run (gc_hold_for_free first when it holds the
// last reference to a collectable thing).
void gc_free_value(svalue *s);
// Replaces a reference to a destructed object by the destructed zero; 1 when
// it did.
int gc_clear_destructed_value(svalue *s);
// The same, and also a reference to a collectable thing that the collector
// condemns as a weak reference.
int gc_clear_weak_value(svalue *s);
}
