// An explicit stack of pending nodes (or of slots holding nodes) for walks
// of trees and lists that must not recurse. It starts in the record and
// moves to the heap when it grows; node_walk_free releases that.
#pragma once

#include <cstddef>

struct node_s;

struct node_walk {
    void **entries;
    size_t count;
    size_t capacity;
    void *inline_entries[32];
};

extern "C" {
void node_walk_init(node_walk *w);
void node_walk_free(node_walk *w);
// Pushing an empty node, or a slot holding none, does nothing; popping an
// empty stack gives null.
void node_walk_push(node_walk *w, node_s *n);
node_s *node_walk_pop(node_walk *w);
void node_walk_push_slot(node_walk *w, node_s **slot);
node_s **node_walk_pop_slot(node_walk *w);
// For walks that come back to a node after its children: a slot pushed
// marked (pushed even when it holds none) pops with *marked set.
void node_walk_push_marked_slot(node_walk *w, node_s **slot);
node_s **node_walk_pop_slot_and_mark(node_walk *w, bool *marked);
}
