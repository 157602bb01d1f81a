/*
 * Turns nested releases into a loop: the outermost call sets a flag, and calls made from inside
 * its release function push onto a growable stack, which it empties newest first.
 */
#include "values/flat_release.h"

#include <cstddef>

#include "base/heap.h"

namespace {
struct pending_release {
    release_function *release;
    void *thing;
};

// Shared by the threads: they release only while holding the interpreter.
pending_release *pending = nullptr;
size_t pending_count = 0;
size_t pending_capacity = 0;
bool draining = false;

bool make_room() {
    if (pending_count < pending_capacity) return true;
    size_t capacity = pending_capacity ? 2 * pending_capacity : 64;
    void *grown = dlrealloc(pending, capacity * sizeof(pending_release));
    // A failed dlrealloc leaves the old block intact, so entries already waiting are still
    // drained.
    if (!grown) return false;
    pending = static_cast<pending_release *>(grown);
    pending_capacity = capacity;
    return true;
}
} // namespace

extern "C" {

void release_flat(release_function *release, void *thing) {
    if (draining) {
        if (make_room())
            pending[pending_count++] = {release, thing};
        else
            release(thing);
        return;
    }
    draining = true;
    release(thing);
    while (pending_count) {
        // Copied out before the call, because the release may push into this same slot or move the
        // array.
        pending_release next = pending[--pending_count];
        next.release(next.thing);
    }
    draining = false;
}
}
