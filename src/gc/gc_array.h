// The cycle collector's routines for arrays: one per pass over the list of
// all arrays, and the mark routine of one array. The passes work on the
// arrays from gc_internal_array to the end of the list; the mark routine
// moves every array it marks in front of that boundary, so that the arrays
// still behind it at the free pass are the unreachable ones.
#pragma once

#include <cstddef>

struct array;

extern "C" {
// The boundary, set to first_array by the run at the start of the mark pass,
// and the mark pass's cursor.
extern array *gc_internal_array;
extern array *gc_mark_array_pos;

// The debug count passes: touches every array, checking the list's links
// ("error in array link list.\n" for a missing head or one with a previous
// array, "Error in array link list.\n" for a broken link); the count.
size_t gc_touch_all_arrays(void);
// Check pass: the references of every array on the list.
void gc_check_all_arrays(void);
// Mark pass: marks, from the boundary on, every array with references from
// outside the collectable graph.
void gc_mark_all_arrays(void);
// Marks one array (also queued by the value routines) and queues what it
// refers to; in the weak pass, clears its weak references to unmarked things.
void gc_mark_array(array *a);
// Cycle-check pass: the cycle check of every array behind the boundary, each
// followed by the walk it starts.
void gc_cycle_check_all_arrays(void);
// The cycle check of one array (also queued by the value routines): enters
// it and queues the cycle checks of what it refers to.
void gc_cycle_check_array(array *a, int weak);
// Weak pass: revisits the marked arrays while weak references remain to be
// accounted for.
void gc_zap_weak_refs_in_arrays(void);
// Free pass: frees the garbage behind the boundary; the number of arrays
// walked.
size_t gc_free_unreferenced_arrays(void);
// The arrays on the list, the two shared empty ones included, and their
// bytes ("num_arrays", "array_bytes").
void count_memory_in_arrays(size_t *num, size_t *bytes);
}
