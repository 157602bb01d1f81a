// The cycle collector's routines for programs, over program_list divided by
// gc_internal_program as the array list is divided (see gc_array.h). A
// program refers to its enclosing program, its constants' values, the parent
// objects of its inherits and the programs of its inherits after the first
// (inherit 0 is the program itself). A program whose areas are not valid
// (being decoded) shows only itself: none of these are followed. Its
// strings, identifier names and types are followed only by visits.
#pragma once

#include <cstddef>

struct program;

extern "C" {
extern program *gc_internal_program;
// The cursor of the mark and weak passes.
extern program *gc_program_cursor;

// The debug count passes: touches every program ("Error in program link
// list.\n" for a broken list); the count.
size_t gc_touch_all_programs(void);
// Check pass.
void gc_check_all_programs(void);
// Mark pass: marks, from the boundary on, every program with references
// from outside the collectable graph.
void gc_mark_all_programs(void);
// Marks one program and, directly, its enclosing and inherited programs and
// its inherits' parent objects; its constants' values are queued.
void gc_mark_program_as_referenced(program *p);
// Cycle-check pass.
void gc_cycle_check_all_programs(void);
void real_gc_cycle_check_program(program *p, int weak);
// Weak pass.
void gc_zap_weak_refs_in_programs(void);
// Free pass: empties the garbage programs behind the boundary (their
// references released, constants set to 0) and releases the collector's
// reference to each; the number of programs walked.
size_t gc_free_unreferenced_programs(void);
}
