/*
 * Appends go to the tail block and runs consume from the head, so entries leave in the order they
 * came, and a run frees a block only after its last entry has returned.
 */
#include "base/call_queue.h"

#include "base/heap.h"
#include "base/vesk_memory.h"

extern "C" {

void call_queue_add(call_queue *q, queue_call *call, void *data) {
    call_queue_block *tail = q->tail;
    if (!tail || tail->used == CALL_QUEUE_BLOCK_ENTRIES) {
        call_queue_block *block = static_cast<call_queue_block *>(debug_xalloc(sizeof *block));
        block->next = nullptr;
        block->used = 0;
        if (tail)
            tail->next = block;
        else
            q->head = block;
        q->tail = tail = block;
    }
    tail->entries[tail->used++] = {call, data};
}

void call_queue_run(call_queue *q) {
    while (call_queue_block *block = q->head) {
        // used is read again after each call: calls may append to this block.
        for (size_t i = 0; i < block->used; i++) block->entries[i].call(block->entries[i].data);
        // next is read only here, since a call may have linked a new block behind this one.
        q->head = block->next;
        dlfree(block);
    }
    q->tail = nullptr;
}

void call_queue_discard(call_queue *q) {
    while (call_queue_block *block = q->head) {
        q->head = block->next;
        dlfree(block);
    }
    q->tail = nullptr;
}
}
