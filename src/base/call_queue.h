// A first-in first-out queue of deferred (function, data) calls, so that deep
// structures can be walked without recursion. Unlocked: used under the
// interpreter lock.
#pragma once

#include <cstddef>

typedef void queue_call(void *data);

struct call_queue_entry {
    queue_call *call;
    void *data;
};

// Entries are kept in heap blocks of a fixed number of entries each.
constexpr size_t CALL_QUEUE_BLOCK_ENTRIES = 8191;

struct call_queue_block {
    call_queue_block *next;
    size_t used;
    call_queue_entry entries[CALL_QUEUE_BLOCK_ENTRIES];
};

// A zero-initialised queue is empty.
struct call_queue {
    call_queue_block *head;
    call_queue_block *tail;
};

extern "C" {
// Appends an entry. Raises the heap's out-of-memory error for a new block.
void call_queue_add(call_queue *q, queue_call *call, void *data);
// Calls the entries in order until the queue is empty, including those that
// the calls append. A throw from a call leaves the queue from the running
// block on in place; a later run starts again at that block's first entry.
void call_queue_run(call_queue *q);
// Frees every block without calling anything; the queue is then empty.
void call_queue_discard(call_queue *q);
}
