// A red-black tree whose empty child links are threads to the in-order
// neighbours, so that it can be walked both ways from any node without
// parent links or a stack. The layer compares nothing and allocates no
// nodes: the owner embeds rb_node at the start of its node records, finds
// positions itself while it fills a path stack (rbstack.h) from the root
// down, and calls these routines to link, unlink, rebalance and walk.
//
// A tree is a pointer to its root, null when empty. The root is black, a red
// node has no red child, every path from a node to a thread crosses the same
// number of black nodes (a thread counts as a black empty leaf), and the
// first node's prev thread and the last node's next thread are null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/rbstack.h"

// The head of every node. The flags word is the first word of the owner's
// data: an owner's record may continue right after it (in what would be
// padding here), and everything from flags to the end of the record moves
// with the element in rb_unlink_copying. The tree never changes the owner's
// bits (the low 13 bits of flags) except by that copy.
struct rb_node {
    rb_node *prev; // prev child, or with RB_THREAD_PREV the predecessor
    rb_node *next; // next child, or with RB_THREAD_NEXT the successor
    uint16_t flags;
};

constexpr uint16_t RB_THREAD_NEXT = 0x8000;
constexpr uint16_t RB_THREAD_PREV = 0x4000;
constexpr uint16_t RB_RED = 0x2000; // clear: black
constexpr uint16_t RB_FLAG_MASK = 0xe000;

extern "C" {
// The first (last) node in order; null for an empty tree.
rb_node *rb_first(rb_node *root);
rb_node *rb_last(rb_node *root);
// The predecessor (successor) of a node that has a prev (next) child.
rb_node *rb_link_prev(rb_node *node);
rb_node *rb_link_next(rb_node *node);

// Rotations at a node with a prev (next) child: the child comes up and is
// returned for the caller to store where the node was linked. Threads are
// kept; colours are left to the caller.
rb_node *rb_rotate_right(rb_node *node);
rb_node *rb_rotate_left(rb_node *node);

// Makes the node a black node without children or neighbours, keeping the
// owner's bits; the caller makes it the root of an empty tree.
void rb_make_single(rb_node *node);

// Link a new node as the prev (next) child of the node on top of the stack,
// whose link on that side must be a thread; the stack holds the path from
// the root to that node. Rebalances, stores the new root and returns it.
// The stack is consumed (empty afterwards).
rb_node *rb_attach_prev(rb_node **root, rbstack *stack, rb_node *node);
rb_node *rb_attach_next(rb_node **root, rbstack *stack, rb_node *node);
// Rebalancing after a red node was linked as a leaf below the node on top of
// the stack; consumes the stack and returns the root.
rb_node *rb_fix_after_insert(rbstack *stack, rb_node *node);

// Unlink the element of the node on top of the stack, which holds the path
// from the root to it; the new root is stored.
// rb_unlink_copying: a node with two children stays in place and takes the
// data of its successor (node_size - offsetof(rb_node, flags) bytes from
// the flags word on, keeping its own tree bits); the successor's node is
// taken out instead. Returns the node taken out.
// rb_unlink_relinking: the node itself is taken out; every other node keeps
// its data.
// Without keep the stack is consumed. With keep it leads afterwards to the
// node holding the element after the removed one, or is empty when there is
// none.
rb_node *rb_unlink_copying(rb_node **root, rbstack *stack, int keep, size_t node_size);
void rb_unlink_relinking(rb_node **root, rbstack *stack, int keep);
// Rebalancing after a black position was removed. The hole is the link value
// that stands where the removed node was (a child, or the thread that
// replaced it); the stack leads to the hole's parent, or is empty when the
// hole is the whole tree. Returns the root. Without keep the stack is
// consumed; with keep its top stays, and every node that a rotation moves
// onto the path is inserted into it in place.
rb_node *rb_fix_after_unlink(rbstack *stack, rb_node *hole, int keep);

// Pushes the path from the root down to the node, the node on top.
void rb_path_to_node(rb_node *root, rb_node *node, rbstack *stack);
// The node at 0-based position n in order; n must be below the node count.
rb_node *rb_nth_node(rb_node *root, size_t n);
// A balanced tree of the count nodes of a list linked through next, in
// order, made in one pass; the owner's bits are kept. Returns the root.
rb_node *rb_from_sorted_list(rb_node *list, size_t count);
size_t rb_count_nodes(rb_node *root);
// Rewrites every next link to the in-order successor and returns the first
// node: the tree becomes a list linked through next.
rb_node *rb_to_list(rb_node *root);
}

// The in-order neighbours of a node; null before the first and after the
// last node.
inline rb_node *rb_prev(rb_node *node) {
    return node->flags & RB_THREAD_PREV ? node->prev : rb_link_prev(node);
}

inline rb_node *rb_next(rb_node *node) {
    return node->flags & RB_THREAD_NEXT ? node->next : rb_link_next(node);
}
