// Buffer: the _Stdio module's byte queue. Bytes are appended at `end` and
// consumed from `read_pos`; the memory is none, an owned block, a borrowed
// string or memory object, or a range of a parent buffer (a sub-buffer).
// Borrowed memory is never written: the first write copies it into an owned
// block. A counted record keeps the bytes valid for every buffer reading
// them (see buffer_memory.h).
//
// Lack of data is not an error: a short read asks the object's range_error
// (a subclass may supply bytes) and then fails with the method's failure
// value, unless an error mode makes it throw.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;
struct program;
struct buffer_memory;

struct buffer_storage {
    uint8_t *data;            // byte 0 of the memory in use; null until the buffer first gets memory
    uint32_t read_pos;        // offset of the first unread byte
    uint32_t end;             // offset one past the last written byte
    uint32_t allocated;       // size of the owned block; 0 while borrowed
    object *parent;           // a sub-buffer's parent Buffer (counted)
    buffer_memory *memory;    // keeps data valid (counted; shared with sub-buffers), or null
    object *self;             // the buffer's own object (not counted)
    program *error_mode;      // class of thrown range errors (counted), or null
    svalue output;            // __output: the output callback, or int 0
    int32_t num_malloc;       // block allocations and reallocations
    int32_t num_move;         // moves of unread data to the block start
    int32_t sub_locks;        // live sub-buffers plus read_only calls: no modification while non-zero
    int32_t move_locks;       // live rewind keys and running guarded calls: no moves while non-zero
    float max_waste;          // free fraction tolerated before trim gives memory back
    uint8_t owns_memory;      // data is the block of memory, this buffer's to write and resize
    uint8_t output_triggered; // the output callback was armed or called since __fd_set_output
};

// The first unread byte; a buffer without memory gives an empty text.
inline uint8_t *buffer_unread_bytes(buffer_storage *b) {
    static uint8_t empty[1];
    return b->data ? b->data + b->read_pos : empty;
}

extern "C" {
extern program *buffer_program;

// The storage of an object that is a Buffer or inherits one, else null.
buffer_storage *buffer_storage_of_object(object *o);

// Builds Buffer (with RewindKey) as the constant Buffer of the module being
// built, and the unnamed error class; releases them.
void init_buffer_class(void);
void exit_buffer_class(void);
}
