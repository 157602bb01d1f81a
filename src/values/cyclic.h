// The recursion guard: an operation that walks values registers a key
// (operation, thread, two words) and learns whether an equal key is already
// active, so that it can stop at cycles. Guards nest strictly and are ended
// in reverse order. Records live on their owners' stacks; the table is
// unlocked and used under the interpreter lock.
#pragma once

#include <cstdint>

struct onerror_entry;
struct vesk_frame;

struct cyclic_record {
    // The record is linked as an error cleanup of the innermost recovery
    // point, so that an error unwinding past it removes it from the table.
    onerror_entry *previous;
    vesk_frame *frame_pointer;
    void (*cleanup)(void *argument);
    void *argument; // the record itself

    uintptr_t thread;
    const void *operation; // the address of a static object owned by the operation
    const void *a, *b;
    // Handed to a nested guard with the same key: 1 unless the owner changes it.
    void *value;
    cyclic_record *chain; // the next record in the same bucket
};

extern "C" {
// The identity of the calling thread, as the guards' keys use it.
uintptr_t current_thread_id(void);

// Activates the guard: null when no equal key (operation, thread, a, b) was
// active, else the value of the innermost active record with that key, which
// the new record also takes as its value.
void *begin_cyclic(cyclic_record *record, const void *operation, uintptr_t thread, const void *a,
                   const void *b);
// Ends the guard; fatal when the record is not active.
void unlink_cyclic(cyclic_record *record);
}
