// Steps of the collector's passes over the doubly linked list of one kind
// (arrays, mappings, objects, programs): each list has a head, the boundary
// that separates marked things (in front) from the rest, and the mark pass's
// cursor.
#pragma once

#include <cstddef>

// Moves a marked thing in front of the boundary, out of the cursor's way.
template <typename T> void gc_move_in_front(T *t, T *&head, T *&boundary, T *&cursor) {
    if (t == cursor) cursor = t->next;
    if (t == boundary) {
        boundary = t->next;
        return;
    }
    if (t == head) return;
    t->prev->next = t->next;
    if (t->next) t->next->prev = t->prev;
    t->prev = nullptr;
    t->next = head;
    head->prev = t;
    head = t;
}

// Releases the collector's reference on t with release_first, keeping the
// thing after it alive meanwhile; a thing after it that only the walk kept
// is released (with release) in the same way. Answers the thing to go on
// with; adds to walked the things released on the way.
template <typename T, void (*release_first)(T *), void (*release)(T *)>
T *gc_release_keeping_next(T *t, size_t *walked) {
    T *next = t->next;
    if (next) next->refs++;
    release_first(t);
    while (next && next->refs == 1) {
        T *after = next->next;
        if (after) after->refs++;
        release(next);
        ++*walked;
        next = after;
    }
    if (next) next->refs--;
    return next;
}
