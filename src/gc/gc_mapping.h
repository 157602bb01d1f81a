// The cycle collector's routines for mappings, over the list of all
// mappings divided by gc_internal_mapping as the array list is divided (see
// gc_array.h). A data block shared by several mappings is reported and
// walked once. Entries whose weak side dies are removed, but only from
// stable blocks: blocks held by their mappings alone (refs equal to
// hardlinks + 1), not by an iterator or an operation in progress.
#pragma once

#include <cstddef>

struct mapping;

extern "C" {
extern mapping *gc_internal_mapping;
extern mapping *gc_mark_mapping_pos;

// The debug count passes: touches every mapping ("Error in mapping link
// list.\n" for a broken list); the count.
size_t gc_touch_all_mappings(void);
// Check pass.
void gc_check_all_mappings(void);
void gc_check_mapping(mapping *m);
// Mark pass.
void gc_mark_all_mappings(void);
// Marks one mapping and its block, queues what the entries refer to, and
// removes (from a stable block) the entries whose weak side is condemned or
// whose key or value refers to a destructed object.
void gc_mark_mapping(mapping *m);
// Cycle-check pass: the cycle check of every mapping behind the boundary,
// each followed by the walk it starts.
void gc_cycle_check_all_mappings(void);
// The cycle check of one mapping (also queued by the value routines): its
// entries are followed as in the mark, with the cycle checks of the values.
void gc_cycle_check_mapping(mapping *m, int weak);
// Weak pass.
void gc_zap_weak_refs_in_mappings(void);
// Free pass: empties and releases the garbage mappings behind the boundary;
// the number of mappings walked.
size_t gc_free_unreferenced_mappings(void);

// The visit of a mapping's block, an internal part of the mapping.
void visit_mapping_data(void *block, int action, void *extra);
}
