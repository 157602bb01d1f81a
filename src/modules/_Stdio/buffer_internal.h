// The operations Buffer's method files share. Every method runs with its
// buffer's storage as the frame's current storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/_Stdio/buffer_class.h"
#include "runtime/error.h"
#include "runtime/errors.h"

// The running method's buffer.
buffer_storage *buffer_this();

// Applies the reset-when-empty rule.
void buffer_reset_if_empty(buffer_storage *b);
// Makes room for n more bytes (raising on a locked buffer or a size past 32
// bits) and answers the write position.
uint8_t *buffer_make_room(buffer_storage *b, uint32_t n, bool force);
// The write position for n bytes: in place when there is room, else after
// buffer_make_room. `end` is not moved.
uint8_t *buffer_reserve(buffer_storage *b, uint32_t n);
// Copies borrowed memory into an owned block with e extra bytes.
void buffer_ensure_owned(buffer_storage *b, uint32_t e);
void buffer_discard_consumed(buffer_storage *b);
void buffer_shrink(buffer_storage *b);

// Asks range_error with the count: true when the caller should try again;
// on false, buffer_range_error has run.
bool buffer_call_range_error(buffer_storage *b, int64_t howmuch);
// Throws the error mode's object when one is set; else nothing.
void buffer_range_error(buffer_storage *b, int64_t howmuch);
// n unread bytes exist (asking range_error as needed).
bool buffer_avail(buffer_storage *b, int64_t n);
bool buffer_avail_items(buffer_storage *b, int64_t count, int64_t width);
// Moves the read position back n bytes: the new position, or -1.
int64_t buffer_unread(buffer_storage *b, int64_t n);
// Pushes a sub-buffer of n bytes at the read position (advancing it), or
// answers false and pushes nothing.
bool buffer_read_sub(buffer_storage *b, int64_t n, bool copy);

// A guarded operation: the read position (or, for a guard of `end`, the
// end) goes back where it was when an error passes or the guard is undone.
struct buffer_guard {
    onerror_entry entry;
    buffer_storage *b;
    uint32_t saved;
    bool restore_end;
};
void buffer_guard_begin(buffer_guard *g, buffer_storage *b, bool restore_end);
// Success: keeps the position. Failure: restores it.
void buffer_guard_keep(buffer_guard *g);
void buffer_guard_undo(buffer_guard *g);

// Appends n bytes and runs the output trigger.
void buffer_append(buffer_storage *b, const void *bytes, uint32_t n);
// Moves `end` past n reserved bytes and runs the output trigger.
void buffer_commit(buffer_storage *b, uint32_t n);
void buffer_append_value(buffer_storage *b, const svalue *v);
void buffer_trigger_output(buffer_storage *b);

// The n unread bytes as a new string, consumed; null when not there (a
// negative n gives the empty string).
vesk_string *buffer_read_string(buffer_storage *b, int64_t n);


// Method registration of the appending and reading files.
void register_buffer_append_methods();
void register_buffer_read_methods();
// Registered first, before the others of the table.
void register_buffer_io_methods();

// The buffer's object, for chaining methods.
void push_buffer_self(buffer_storage *b);
