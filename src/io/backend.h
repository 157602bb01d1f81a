// The event backend: waits for the events its descriptor boxes want and
// calls their callbacks, one pass at a time, and keeps the shared time of
// day current.
//
// A pass waits on the backend's event set (io/backend_select.h) until its
// wake-up time, with the interpreter lock released, then collects the
// boxes whose descriptors are ready into a pending ring and calls each
// box's callback once per event found, in the order out-of-band read, read,
// out-of-band write, write, file-system event; a box whose socket has a
// pending error is instead reduced to wanting FD_EVENT_ERROR alone and
// called once, with the error number set. A callback result of -1 ends the
// dispatch of that pass. Then the call-outs that are due run; a wait ends
// no later than the first call-out is due. Only one thread runs a pass of a backend at a
// time; another thread that asks waits until that pass ends. A change of
// interest from another thread, or backend_wake_up_backend, wakes a pass
// that is waiting, through a socket pair of the backend's own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/callback.h"
#include "io/call_outs.h"
#include "io/fd_callback_box.h"
#include "threads/condition_variable.h"
#include "values/svalue.h"

struct Vesk_interpreter;

struct poll_backend {
    backend_storage storage;     // first, so that a box's backend leads here
    Vesk_interpreter *executing; // the thread running a pass, or null
    condition_variable pass_done; // broadcast at the end of every completed pass
    int activity;                // passes that dispatched events or ran call-outs
    int wake_send;               // the writing end of the wake-up pair; -1 until the first pass
    std::atomic<int> wake_kernel; // its kernel descriptor, written without any lock; -1 while none
    fd_callback_box wake_box;    // the reading end, drained when it fires
    std::atomic<int> waiting;    // 1 while a pass may be waiting for events
    vesk_timeval wake_up;        // when the wait of the current pass ends; tv_sec -1: no limit
    fd_callback_box *pending;    // the last box of the pending ring, or null
    call_out_heap call_outs;
    // Called with the backend_storage before each wait, and with null after
    // the call-outs of a pass that was not ended by a -1.
    callback_list pass_callbacks;
    // Called with the owner object around the wait unless an int; an error
    // they throw is reported and the pass goes on.
    svalue before_callback;
    svalue after_callback;
};

extern "C" {
// Reads the wall clock into current_time.
void update_current_time(void);

// Sets up a backend owned by the object (which may be null); it watches no
// descriptor yet and has no update_fd_set_handler: init_select_backend
// gives it an event set, which its passes need.
void init_poll_backend(poll_backend *b, object *owner);
// Closes its event set, takes every box out of the backend (freeing
// plain-callback boxes), drops its call-outs, closes the wake-up pair and
// releases the tables.
void exit_poll_backend(poll_backend *b);

// One pass, waiting at most the seconds given (negative: without limit) or
// until the first call-out is due; current_time is marked stale after the
// wait.
// Returns 1 when events were dispatched or call-outs ran, else 0; when
// another thread runs a pass meanwhile, waits for it and returns 1 when a
// pass with activity ended.
// Raises "Backend already running - cannot reenter.\n" when called from a
// callback of its own pass, and "Couldn't create backend wakeup pipe!
// errno=%d.\n" when its first pass cannot make the wake-up pair. An error
// from a callback leaves the pass (releasing the boxes still pending).
int poll_backend_pass(poll_backend *b, double seconds);

// Interrupts a wait of the backend's pass. Needs no interpreter lock and
// takes no lock.
void backend_wake_up_backend(backend_storage *b);
// Makes the time given (in the time base of current_time) the wake-up time
// of the backend's pass when it is not later (no limit is later than any
// time); returns its seconds, or 0 when nothing changed. The wait already
// in progress keeps its time-out: wake the backend to end it.
int64_t backend_lower_timeout(backend_storage *b, int64_t seconds, int32_t microseconds);

// Adds a per-pass callback to the backend, or to the default backend (null
// before it exists); returns the list's record.
callback *backend_debug_add_backend_callback(backend_storage *b, callback_func *call, void *arg,
                                             callback_func *free_func);
callback *debug_add_backend_callback(callback_func *call, void *arg, callback_func *free_func);
}
