// The storage of the mutex classes, for code that locks a script's mutex
// from native code (the condition class does).
#pragma once

#include <cstdint>

#include "threads/condition_variable.h"
#include "threads/thread_state.h"

struct object;
struct program;

struct mutex_storage {
    condition_variable condition; // signalled once for every release while threads wait
    object *key;                  // the key while the mutex is locked, else null; not counted
    int num_waiting;              // threads waiting to take the mutex
};

struct mutex_key_storage {
    mutex_storage *mut;       // the mutex it locks; null once released
    object *mutex_object;     // that mutex's object, counted (the variable _mutex)
    thread_state *owner;      // the thread that locked it
    object *owner_object;     // that thread's object, counted (the variable _owner)
    int initialized;          // set from the key's creation until its release
};

extern "C" {
// mutex_key, mutex, and mutex_compat_7_4 (mutex without _sprintf, whose
// destruction destructs its current key).
extern program *mutex_key_program;
extern program *mutex_program;
extern program *mutex_compat_program;
}
