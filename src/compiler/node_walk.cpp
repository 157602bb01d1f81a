/*
 * Keeps a last-in, first-out stack of untyped pointers that the typed push and pop functions
 * share, so a walk must pop with the function that matches its pushes. After node_walk_init the
 * entries point into the record itself, so a record must not be copied while in use.
 */
#include "compiler/node_walk.h"

#include <cstdint>
#include <cstring>

#include "base/fatal.h"
#include "base/vesk_memory.h"

namespace {
void push_entry(node_walk *w, void *entry) {
    if (w->count == w->capacity) {
        // The capacity doubles, from 32 to 64 on the first growth. Only an earlier heap block is
        // freed, as the inline array is part of the record.
        size_t capacity = w->capacity * 2;
        void **grown = static_cast<void **>(debug_xmalloc(capacity * sizeof(void *)));
        if (!grown) {
            node_walk_free(w);
            Vesk_error("Out of memory - failed to allocate %ld bytes.\n", (long)(capacity * sizeof(void *)));
        }
        memcpy(grown, w->entries, w->count * sizeof(void *));
        if (w->entries != w->inline_entries) debug_xfree(w->entries);
        w->entries = grown;
        w->capacity = capacity;
    }
    w->entries[w->count++] = entry;
}

void *pop_entry(node_walk *w) { return w->count ? w->entries[--w->count] : nullptr; }
} // namespace

extern "C" {
void node_walk_init(node_walk *w) {
    w->entries = w->inline_entries;
    w->count = 0;
    w->capacity = sizeof(w->inline_entries) / sizeof(w->inline_entries[0]);
}

void node_walk_free(node_walk *w) {
    if (w->entries != w->inline_entries) debug_xfree(w->entries);
    node_walk_init(w);
}

void node_walk_push(node_walk *w, node_s *n) {
    if (n) push_entry(w, n);
}

node_s *node_walk_pop(node_walk *w) { return static_cast<node_s *>(pop_entry(w)); }

void node_walk_push_slot(node_walk *w, node_s **slot) {
    if (*slot) push_entry(w, slot);
}

node_s **node_walk_pop_slot(node_walk *w) { return static_cast<node_s **>(pop_entry(w)); }

// Slots are pointer-aligned: the mark is the low bit of the entry.
void node_walk_push_marked_slot(node_walk *w, node_s **slot) {
    push_entry(w, reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(slot) | 1));
}

node_s **node_walk_pop_slot_and_mark(node_walk *w, bool *marked) {
    // An empty stack pops as 0, which gives a null slot and a clear mark.
    uintptr_t entry = reinterpret_cast<uintptr_t>(pop_entry(w));
    *marked = entry & 1;
    return reinterpret_cast<node_s **>(entry & ~uintptr_t(1));
}
}
