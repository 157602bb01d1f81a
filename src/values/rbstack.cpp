/*
 * Handles the cases of the path stack that cross slices, besides operations on positions within
 * it. Slices above the bottom one are owned by the stack and freed here, while the bottom slice is
 * left to its owner.
 */
#include "values/rbstack.h"

#include <cstdint>

#include "base/heap.h"
#include "base/vesk_memory.h"

namespace {
rb_node *&entry_at(const rbstack &position) {
    return position.slice->entries[position.index - 1];
}

bool same_position(const rbstack &a, const rbstack &b) {
    return a.slice == b.slice && a.index == b.index;
}
} // namespace

extern "C" {

void rbstack_push(rbstack *stack, rb_node *node) {
    rbstack_slice *slice = static_cast<rbstack_slice *>(debug_xalloc(sizeof *slice));
    slice->down = stack->slice;
    slice->entries[0] = node;
    stack->slice = slice;
    stack->index = 1;
}

void rbstack_pop(rbstack *stack) {
    rbstack_slice *down = stack->slice->down;
    dlfree(stack->slice);
    stack->slice = down;
    stack->index = RBSTACK_SLICE_SIZE;
}

void rbstack_free(rbstack *stack) {
    while (rbstack_slice *down = stack->slice->down) {
        dlfree(stack->slice);
        stack->slice = down;
    }
    stack->index = 0;
}

void rbstack_cleanup(void *stack) {
    rbstack *s = static_cast<rbstack *>(stack);
    // Index 0 occurs only in the bottom slice, so nothing is left to free then.
    if (s->index) rbstack_free(s);
}

void rbstack_insert_above(rbstack *top, rbstack *position, rb_node *node) {
    // The null entry makes room at the top, and a failed allocation raises before any entry has
    // moved. Inserting n above p in r, p, x moves x to entry 4, stores n as entry 3 and leaves
    // position at 3.
    rbstack_push_node(top, nullptr);
    rbstack slot = *top;
    rbstack below = slot;
    rbstack_step_down(&below);
    while (!same_position(below, *position)) {
        entry_at(slot) = entry_at(below);
        slot = below;
        rbstack_step_down(&below);
    }
    entry_at(slot) = node;
    *position = slot;
}

void rbstack_rebase(const rbstack *stack, const void *old_base, const void *new_base) {
    // Unsigned arithmetic: the shift may be negative.
    uintptr_t shift = reinterpret_cast<uintptr_t>(new_base) - reinterpret_cast<uintptr_t>(old_base);
    // Works on a copy of the record, so the stack's own top stays where it is.
    for (rbstack p = *stack; p.index; rbstack_step_down(&p)) {
        rb_node *&entry = entry_at(p);
        if (!entry) break;
        entry = reinterpret_cast<rb_node *>(reinterpret_cast<uintptr_t>(entry) + shift);
    }
}

void rbstack_prev_slice(rbstack *position) {
    position->slice = position->slice->down;
    position->index = RBSTACK_SLICE_SIZE;
}

void rbstack_rewind(rbstack *position) {
    while (position->slice->down) position->slice = position->slice->down;
    position->index = 0;
}
}
