// The record of a thread that runs script code, the storage of its thread
// object. It begins with the thread's interpreter state, so that
// Vesk_interpreter_pointer points at the start of the running thread's
// record and the state's owning_thread points back at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "base/callback.h"
#include "threads/condition_variable.h"
#include "base/global.h"
#include "runtime/interpret.h"
#include "values/svalue.h"

struct object;
struct mapping;

// Values of status.
enum : int8_t {
    THREAD_NOT_STARTED = -1,
    THREAD_RUNNING = 0,
    THREAD_EXITED = 1,
    THREAD_ABORTED = 2,
};

// Bits of flags.
enum : uint16_t {
    THREAD_KILL_REQUESTED = 0x1,
    THREAD_INTERRUPT_REQUESTED = 0x2,
    THREAD_REQUESTS_HELD = 0x4, // while the thread runs a destructor
};

struct thread_state {
    Vesk_interpreter state;
    object *thread_obj;        // the thread object (not counted), or null
    mapping *thread_locals;    // counted; null until the first value is set
    thread_state *table_next;  // the next state in the same bucket of the thread table
    thread_state **table_link; // the link that points at this state
    thread_state *busy_prev;   // threads blocked on one file object
    thread_state *busy_next;
    svalue result;                     // what the thread's function returned or threw
    condition_variable status_change;  // broadcast whenever status changes
    pid_t id;                  // the operating system's thread id (gettid)
    INT64 interval_start;      // real time (ns) at which the current thread quantum began
    INT64 auto_gc_time;        // processor time (ns) spent in automatic collector runs
    uint16_t waiting;          // threads waiting for this one to end
    uint16_t flags;
    uint8_t swapped;           // set while the thread has released the interpreter lock
    int8_t status;
};

static_assert(offsetof(thread_state, state) == 0);
static_assert(alignof(thread_state) >= 8);

extern "C" {
// Threads with a kill or interrupt request pending, and the record of the
// evaluator callback that acts on them while there are any.
extern int num_pending_thread_requests;
extern callback *thread_interrupt_callback;

// A new, not started state of the thread object (null for a thread without
// one): status THREAD_NOT_STARTED, result UNDEFINED, a new status_change,
// everything else empty. The interpreter state is left to the caller.
void thread_state_init(thread_state *ts, object *thread_obj);
// Withdraws the state's kill and interrupt requests, if it has any; the
// interrupt callback goes once no request is pending.
void withdraw_thread_requests(thread_state *ts);
// Releases what a state that does not run and is not waited for holds: its
// requests and its status_change. Nothing for a running or awaited state,
// which its thread or the last waiter cleans up.
void cleanup_thread_state(thread_state *ts);

// Makes ts the running thread's state: the running interpreter state is
// copied into it (its owning_thread set to ts first) and
// Vesk_interpreter_pointer points at it; ts gets the calling thread's id,
// status THREAD_RUNNING, empty busy links, and a new quantum; the time slice
// begins afresh for this thread.
void vesk_init_thread_state(thread_state *ts);
}
