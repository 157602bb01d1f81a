// The counted record that keeps a buffer's bytes valid: its owned block or
// the source it borrows from. A sub-buffer shares its parent's record, so
// the bytes it reads stay valid even when the parent is destructed first;
// the last holder releases them.
#pragma once

#include <cstdint>

struct object;
struct vesk_string;

struct buffer_memory {
    int32_t refs;
    uint8_t *block;         // an owned block, freed with the record; or null
    vesk_string *string;    // a borrowed string (counted), or null
    object *memory_object;  // a memory object whose block is borrowed (counted, borrow held), or null
};

// A record holding nothing yet, with one reference.
buffer_memory *buffer_memory_new();
// A record owning a new block of size bytes; raises when out of memory.
buffer_memory *buffer_memory_new_block(uint64_t size);
// Drops one reference; the last releases what the record holds.
void buffer_memory_release(buffer_memory *m);
