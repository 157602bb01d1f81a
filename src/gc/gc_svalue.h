// What each pass of the cycle collector does with the values that a
// container or an object holds: report them (check pass), follow them (mark
// and cycle-check passes), and release them during a run without freeing a
// thing in the middle of a pass. The mark and cycle-check routines clear, in
// place, references to destructed objects and weak references to things the
// collector condemns (each becomes the destructed zero) and then answer the
// set of kinds left in the run, or 0 when they cleared nothing, so that the
// container can narrow its kinds. Short values (typed variable slots) are
// given with their kind; a cleared short slot becomes null.
#pragma once

#include <cstddef>

#include "values/svalue.h"

extern "C" {
// Check pass: reports every reference to a collectable thing in the run
// (every counted value except strings and native functions).
void real_gc_check_svalues(svalue *s, size_t n);
// The same for weak references; a weak reference to an object without a
// program, or whose program keeps weakly referenced objects alive, counts as
// strong.
void gc_check_weak_values(svalue *s, size_t n);
void real_gc_check_short_svalue(short_svalue *s, int kind);

// Mark pass: queues the mark routine of every thing the run refers to.
type_field real_gc_mark_svalues(svalue *s, size_t n);
// The same for weak references: nothing is queued (but for objects whose
// program keeps weakly referenced objects alive), and references that the
// collector condemns are cleared.
type_field gc_mark_weak_values(svalue *s, size_t n);
// 1 when the slot was cleared.
int gc_mark_short_value(short_svalue *s, int kind);

// Cycle-check pass: queues the cycle check of every thing the run refers to
// (as weak links in the weak form).
type_field real_gc_cycle_check_svalues(svalue *s, size_t n);
type_field gc_cycle_check_weak_values(svalue *s, size_t n);
// 1 when the slot was cleared.
int real_gc_cycle_check_short_svalue(short_svalue *s, int kind);

// Releases a value during a run (gc_hold_for_free first when it holds the
// last reference to a collectable thing).
void gc_free_value(svalue *s);
void gc_free_short_value(short_svalue *s, int kind);
// The value refers to a destructed object (an object, or a function held by
// one, without a program).
int gc_refers_to_destructed(const svalue *s);
// Replaces a reference to a destructed object by the destructed zero; 1 when
// it did.
int gc_clear_destructed_value(svalue *s);
// The same, and also a reference to a collectable thing that the collector
// condemns as a weak reference.
int gc_clear_weak_value(svalue *s);
}
