// The record of a thread that runs script code. It begins with the thread's
// interpreter state, so that Vesk_interpreter_pointer points at the start of
// the running thread's record and the state's owning_thread points back at it.
// Only what the interpreter lock and thread switching use is here so far.
#pragma once

#include <cstdint>

#include "global.h"
#include "interpret.h"

struct object;

struct thread_state {
    Vesk_interpreter state;
    object *thread_obj;   // the thread object (not counted), or null
    uintptr_t id;         // the thread's identity, as current_thread_id gives it
    INT64 interval_start; // real time (ns) at which the current thread quantum began
    uint8_t swapped;      // set while the thread has released the interpreter lock
};

static_assert(offsetof(thread_state, state) == 0);
