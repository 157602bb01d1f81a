// A gate that orders the takers of a lock: threads pass it one at a time,
// in the order in which they came to it. A thread takes a ticket on entering
// and waits until its number is served; leaving serves the next number.
// Unlike a plain mutex, a thread that leaves and comes straight back queues
// behind every thread already waiting.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "threads/condition_variable.h"

struct lock_gate {
    pthread_mutex_t lock;     // guards the numbers; never held across a wait
    condition_variable turn;  // broadcast whenever a number is served
    uint64_t next_ticket;     // the number the next comer gets
    uint64_t now_serving;     // the number that may pass
};

// An open gate with no one at it (also anew in a child made by fork).
void gate_init(lock_gate *gate);
// Waits until every thread that came earlier has left, then passes.
void gate_enter(lock_gate *gate);
// Lets the next comer pass; called by the thread that entered.
void gate_leave(lock_gate *gate);
// Threads that entered and have not left: the one passing and those waiting.
int gate_takers(lock_gate *gate);
