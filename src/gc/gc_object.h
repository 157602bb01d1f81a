// The cycle collector's routines for objects, over the object list divided
// by gc_internal_object as the array list is divided (see gc_array.h). An
// object is walked through its program's inherits, from the last down to the
// program itself: the variables of each inherit and, for native classes, the
// inherit's event handler (the collector check event in the check pass, the
// collector recurse event otherwise, also in a memory visit), which reports
// the native references with the routines of gc_native.h. While it runs, the collector's frame serves the
// object and the inherit as an event frame does. A variable marked as not
// counting its reference to its own object is skipped when it holds the
// object. Objects of a program that is not cloneable yet, or whose areas are
// not valid (being decoded), are not walked: their references keep their
// targets alive only through counting. Stand-alone objects are not walked.
#pragma once

#include <cstddef>

struct object;

extern "C" {
extern object *gc_internal_object;
extern object *gc_mark_object_pos;

// The debug count passes: touches every listed object ("Error in object link
// list.\n" for a broken list); the number of listed objects plus the number
// of objects waiting to be destructed (not touched).
size_t gc_touch_all_objects(void);
// Check pass: the program, the parent and the variables of one object, and
// of every object on the list.
void gc_check_object(object *o);
void gc_check_all_objects(void);
// Mark pass: marks, from the boundary on, every object with references from
// outside the collectable graph.
void gc_mark_all_objects(void);
// Marks one object (also queued by the value routines) and what it refers
// to: its program and, directly, its parent; the values it holds are queued.
void gc_mark_object_as_referenced(object *o);
// Cycle-check pass: the cycle check of every object behind the boundary,
// each followed by the walk it starts. An object whose destruction runs code
// (its program's objects need exit handling) is live: the cycle check keeps
// what it reaches and puts it on the kill list.
void gc_cycle_check_all_objects(void);
void real_gc_cycle_check_object(object *o, int weak);
// Weak pass: revisits the marked objects while weak references remain to be
// accounted for.
void gc_zap_weak_refs_in_objects(void);
// Free pass: destructs the garbage objects behind the boundary and releases
// the collector's reference to each; the number of objects walked.
size_t gc_free_unreferenced_objects(void);

// The collector's frame, an event frame without object or program: pushed by
// a run before its passes and popped before the free pass.
void push_gc_frame(void);
void pop_gc_frame(void);
}
