// Shared by the files of the thread classes: the registration of each
// class and the helpers of their methods.
#pragma once

#include <cstring>

#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "threads/condition_variable.h"
#include "threads/thread_state.h"

struct object;

// Registration of each class into the current program, in the order
// init_thread_classes runs them.
void init_mutex_classes(void);
void init_condition_class(void);
void init_threads_disabled_class(void);
void init_thread_local_class(void);
void init_thread_id_class(void);
void exit_mutex_classes(void);
void exit_condition_class(void);
void exit_threads_disabled_class(void);
void exit_thread_local_class(void);
void exit_thread_id_class(void);

// The storage of the running method's object.
template <class T> T *this_storage() {
    return reinterpret_cast<T *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
inline object *this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }
// The running thread's state; null while the thread has none.
inline thread_state *running_thread() { return Vesk_interpreter_pointer->owning_thread; }

inline void run_evaluator_callbacks() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}

// Waits on cond with the interpreter lock released and the running thread
// swapped out, then waits out a threads-disabled section that began during
// the wait. A time of (0, 0) waits without a limit.
void wait_swapped_out(condition_variable *cond, long seconds = 0, long nanoseconds = 0);

// Registers a method of any arguments with the optimiser flags of thread
// methods (side effects, depends on outside state).
inline void add_thread_method(const char *name, identifier_native_function *function, int flags) {
    static constexpr char ANY_FUNCTION[] = "\x04\x11\xfb\xfb";
    quick_add_function(name, ptrdiff_t(strlen(name)), function, ANY_FUNCTION, sizeof ANY_FUNCTION - 1,
                       flags, 0x24);
}

// Ends the current class as a constant of the enclosing program under its
// name and answers it, with a reference kept by the caller.
program *end_thread_class(const char *name);
