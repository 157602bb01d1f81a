// Node-level steps shared by the multiset operations that build or rebuild
// trees themselves (merging, building, re-sorting, deep copy).
#pragma once

#include "values/multiset.h"

// A node for a new element, which size counts: after the run of deleted
// nodes when node references are outstanding, else the head of the free
// list. The block is unshared and has a free node.
msnode *multiset_take_node(multiset *m);
// The same for a block that no multiset uses yet (no node references).
msnode *multiset_data_take_node(multiset_data *md);
// Stores a new reference to the value in the node and adds its kind to the
// block's ind_types.
void multiset_store_element(multiset_data *md, msnode *n, const svalue *value);
// Puts a node that holds nothing at the head of the free list as a free
// node; size falls by one.
void multiset_data_give_back_node(multiset_data *md, msnode *n);
// Takes the element on top of the path stack out of the block's tree (no
// copy on write, no compaction) and gives it to the caller. With node
// references its node becomes a deleted node; otherwise the node freed may
// be another one (rb_unlink_copying). keep as for multiset_unlink_at_path.
svalue multiset_data_unlink_at_path(multiset_data *md, rbstack *stack, int keep, bool node_refs);
// Path stacks for an in-order walk: the path to the first node of a tree
// (nothing for an empty one), and the move from the top to its successor
// (the stack becomes empty after the last node).
void multiset_path_to_first(rb_node *root, rbstack *stack);
void multiset_path_to_next(rbstack *stack);
// Whether the node's element holds a destructed value.
bool msnode_element_destructed(const msnode *n);
