/*
 * Makes and drops the counted records behind a buffer's bytes. A record starts with one reference,
 * its caller's, and the release that takes the count to zero frees the block and gives back
 * whatever was borrowed.
 */
#include "modules/_Stdio/buffer_memory.h"

#include "base/heap.h"
#include "library/memory_object.h"
#include "program/object.h"
#include "base/fatal.h"
#include "strings/stralloc.h"

buffer_memory *buffer_memory_new() {
    buffer_memory *m = static_cast<buffer_memory *>(dlmalloc(sizeof(buffer_memory)));
    if (!m) Vesk_error("Out of memory - failed to allocate %d bytes.\n", int(sizeof(buffer_memory)));
    *m = {1, nullptr, nullptr, nullptr};
    return m;
}

buffer_memory *buffer_memory_new_block(uint64_t size) {
    uint8_t *block = static_cast<uint8_t *>(dlmalloc(size));
    if (!block) Vesk_error("Out of memory - failed to allocate %d bytes.\n", int(size));
    buffer_memory *m = static_cast<buffer_memory *>(dlmalloc(sizeof(buffer_memory)));
    if (!m) {
        // No record holds the block yet, so it would leak once the error leaves the function.
        dlfree(block);
        Vesk_error("Out of memory - failed to allocate %d bytes.\n", int(sizeof(buffer_memory)));
    }
    *m = {1, block, nullptr, nullptr};
    return m;
}

void buffer_memory_release(buffer_memory *m) {
    if (!m || --m->refs) return;
    if (m->block) dlfree(m->block);
    if (m->string) free_string(m->string);
    object *o = m->memory_object;
    dlfree(m);
    if (o) {
        // The borrow ends before the reference is dropped, since that drop may free the object.
        return_memory_object_memory(o);
        do_free_object(o);
    }
}
