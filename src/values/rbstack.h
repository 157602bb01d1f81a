// The path stack of the threaded red-black tree: the nodes from the root down
// to the node an operation stands at, each entry the parent of the one above
// it. Entries live in slices of RBSTACK_SLICE_SIZE; the bottom slice belongs
// to the caller (normally in its frame), further slices come from the checked
// allocator as the path grows and are freed as it shrinks. Unlocked: used
// under the interpreter lock.
#pragma once

#include <cstddef>

struct rb_node;

constexpr size_t RBSTACK_SLICE_SIZE = 20;

struct rbstack_slice {
    rbstack_slice *down; // the slice below; null in the bottom slice
    rb_node *entries[RBSTACK_SLICE_SIZE]; // entry i (from 1) is entries[i - 1]
};

// The current slice and the number of its top entry: 0 only in the bottom
// slice of an empty stack. A copy of the record serves as a position in the
// stack for the operations that take one.
struct rbstack {
    rbstack_slice *slice;
    size_t index;
};

// An empty stack over the caller's bottom slice.
inline void rbstack_init(rbstack *stack, rbstack_slice *bottom) {
    bottom->down = nullptr;
    stack->slice = bottom;
    stack->index = 0;
}

extern "C" {
// Push onto a full slice: takes a new slice (raising the checked
// allocator's out-of-memory error; the stack is then unchanged) and stores
// the node as its entry 1.
void rbstack_push(rbstack *stack, rb_node *node);
// Pop of the last entry of a slice above the bottom one: frees the slice and
// continues at the top entry of the slice below.
void rbstack_pop(rbstack *stack);
// Frees every slice above the bottom one; the stack is then empty.
void rbstack_free(rbstack *stack);
// rbstack_free for a stack that is not empty. Takes the stack as an untyped
// argument so that it can serve as an error cleanup while a comparison that
// may throw runs.
void rbstack_cleanup(void *stack);
// Inserts the node into the stack just above the position, a record other
// than top that names an entry of the stack or index 0 of the bottom slice
// (below the first entry): the entries above the position move up by one,
// across slices, and the position then names the new entry. Raises like
// rbstack_push.
void rbstack_insert_above(rbstack *top, rbstack *position, rb_node *node);
// Adds (new_base - old_base) to every entry from the top down, stopping
// below the first entry or at the first null entry; for owners whose node
// block moved.
void rbstack_rebase(const rbstack *stack, const void *old_base, const void *new_base);
// Move a position to the top entry of the slice below, or to the bottom of
// the stack (index 0 of the bottom slice), freeing nothing.
void rbstack_prev_slice(rbstack *position);
void rbstack_rewind(rbstack *position);
}

inline void rbstack_push_node(rbstack *stack, rb_node *node) {
    if (stack->index < RBSTACK_SLICE_SIZE)
        stack->slice->entries[stack->index++] = node;
    else
        rbstack_push(stack, node);
}

// The top entry, or null for an empty stack.
inline rb_node *rbstack_top(const rbstack *stack) {
    return stack->index ? stack->slice->entries[stack->index - 1] : nullptr;
}

// Moves a position one entry down; from the first entry it goes to index 0
// of the bottom slice.
inline void rbstack_step_down(rbstack *position) {
    if (position->index == 1 && position->slice->down)
        rbstack_prev_slice(position);
    else
        position->index--;
}

// Takes the top entry off; null for an empty stack.
inline rb_node *rbstack_pop_node(rbstack *stack) {
    if (!stack->index) return nullptr;
    rb_node *node = stack->slice->entries[--stack->index];
    if (!stack->index && stack->slice->down) rbstack_pop(stack);
    return node;
}
