// List: a doubly linked list of values between two sentinel nodes, with
// constant-time insertion and removal at both ends and at an iterator, and
// iterators (the nested class _get_iterator) that stay valid while the
// elements around them are removed. Nodes are counted records from their own
// block allocator; each link holds a reference on the node it points to and
// each iterator one on its current node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct vesk_list_node {
    vesk_list_node *next; // null for the end sentinel
    int32_t refs;
    vesk_list_node *prev; // null for the start sentinel
    svalue value;         // UNDEFINED in a fresh node and in the sentinels
};

// The storage of a List: the sentinels, whose links hold the first and the
// last element (each other when the list is empty), and the number of
// elements in the list (detached nodes are not counted).
struct list_storage {
    vesk_list_node start;
    vesk_list_node end;
    INT_TYPE count;
};

// The storage of an iterator: the node it stands on (one reference; perhaps
// a sentinel or a detached node) and its position counter.
struct list_iterator_storage {
    vesk_list_node *current;
    INT_TYPE index;
};

extern "C" {
// Drops one reference; at zero releases the node's links and value and gives
// the record back. A chain of nodes freed that way is released in a loop.
void free_list_node(vesk_list_node *node);
// A node in the list: its neighbours point at each other, its links are
// cleared and the two references they held on it are dropped. A node not in
// the list only has its links cleared.
void unlink_list_node(vesk_list_node *node);
// A node in the list: its neighbours point at each other (a reference more
// each) and drop their references on it; the node keeps its links, so an
// iterator on it can still step to its old neighbours. Otherwise nothing.
void detach_list_node(vesk_list_node *node);
// Link fresh in front of, or behind, node; fresh gains 2 references.
void prepend_list_node(vesk_list_node *node, vesk_list_node *fresh);
void append_list_node(vesk_list_node *node, vesk_list_node *fresh);
// A new node holding UNDEFINED, without links and references.
vesk_list_node *alloc_list_node(void);
// Nodes in use and the bytes of the node allocator.
void count_memory_in_vesk_list_nodes(size_t *num, size_t *bytes);
}

// Declares the event handlers, the nested iterator class and the methods of
// List, the Builtin module's class 16 (the iterator is class 17).
void define_list_class(void);
