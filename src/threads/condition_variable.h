// Condition variables used with an operating-system mutex; every blocking
// wait of the system is built on them. Waiters are woken in the order in
// which they started to wait: each waiter has its own event (a semaphore),
// queued first in, first out.
#pragma once

#include <pthread.h>
#include <semaphore.h>

// One waiting thread; lives in the waiting call's frame for the wait.
struct cond_waiter {
    cond_waiter *next;
    sem_t event; // set once, when the waiter is woken
};

struct condition_variable {
    pthread_mutex_t lock; // guards the queue; never held across a wait
    cond_waiter *head;    // the first waiter, null when none
    cond_waiter *tail;    // the last waiter, null when none
};

extern "C" {
// A new condition: a fresh lock and an empty queue.
void co_init(condition_variable *cond);

// Queues the caller, releases the mutex, waits until woken, takes the mutex
// again. Answers 0.
int co_wait(condition_variable *cond, pthread_mutex_t *mutex);
// The same with a limit of seconds * 1000 + nanoseconds / 1000000
// milliseconds (at least 1; CLOCK_MONOTONIC). (0, 0) and seconds of 4294967
// or more mean no limit. A time-out is not told apart from a wake-up; a
// waiter that times out leaves the queue as it was before its wait.
int co_wait_timeout(condition_variable *cond, pthread_mutex_t *mutex, long seconds,
                    long nanoseconds);
// As co_wait_timeout, but leaves the mutex released: the caller takes it
// back in its own way (the interpreter lock is taken back through its gate).
int co_wait_unlocked(condition_variable *cond, pthread_mutex_t *mutex, long seconds,
                     long nanoseconds);
// Wakes the first waiter; nothing when there is none.
void co_signal(condition_variable *cond);
// Wakes every waiter, in queue order. Answers 0.
int co_broadcast(condition_variable *cond);
// Destroys the lock and answers 0; answers -1 and destroys nothing while a
// waiter is queued.
int co_destroy(condition_variable *cond);
}
