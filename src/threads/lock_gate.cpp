/*
 * Each lock_gate pairs two counters under a short-held mutex, and the gate is free when they are
 * equal.
 */
#include "threads/lock_gate.h"

#include "threads/os_threads.h"

void gate_init(lock_gate *gate) {
    mt_init(&gate->lock);
    co_init(&gate->turn);
    gate->next_ticket = 0;
    gate->now_serving = 0;
}

void gate_enter(lock_gate *gate) {
    mt_lock(&gate->lock);
    uint64_t ticket = gate->next_ticket++;
    while (gate->now_serving != ticket) co_wait(&gate->turn, &gate->lock);
    mt_unlock(&gate->lock);
}

void gate_leave(lock_gate *gate) {
    mt_lock(&gate->lock);
    gate->now_serving++;
    // All waiters share one condition, so each must wake to compare its own ticket.
    if (gate->next_ticket != gate->now_serving) co_broadcast(&gate->turn); // someone waits
    mt_unlock(&gate->lock);
}

int gate_takers(lock_gate *gate) {
    mt_lock(&gate->lock);
    int takers = int(gate->next_ticket - gate->now_serving);
    mt_unlock(&gate->lock);
    return takers;
}
