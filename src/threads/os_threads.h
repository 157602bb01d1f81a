// Checked operating-system mutex calls. A failing call of a mutex, event or
// thread primitive is fatal: thread_low_error names the call, where it was
// made and the system's error code.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

extern "C" {
// Ends the process through debug_fatal with "%s:%d: Fatal error: %s\nUnexpected
// error from thread function: %d\n" (file, line, the failing call's text, code).
[[noreturn]] void thread_low_error(int code, const char *text, const char *file, int line);

// Creates an unowned mutex. Mutexes may be taken again by their owner (each
// take needs its release) and only their owner may release them.
void mt_init(pthread_mutex_t *m);

// Starts a detached operating-system thread with stack_size bytes of stack
// (at least PTHREAD_STACK_MIN, rounded up to whole pages) running
// entry(argument), and stores its thread id (gettid) in *id before it
// answers. Answers 0, or the error number of the start (EAGAIN when no
// thread can be had), with *id untouched.
int low_nt_create_thread(size_t stack_size, void (*entry)(void *), void *argument, pid_t *id);
}

// The calling thread's operating-system id (gettid), asked of the system once
// per thread and kept: the locks compare owners at every take.
pid_t own_thread_id();

// A child made by fork runs its one thread under a new id: it calls this
// first to read the id anew.
void refresh_own_thread_id();

// Runs a call that answers 0 or an error code; an error code is fatal.
#define THREAD_CALL(call)                                                                          \
    do {                                                                                           \
        if (int thread_call_error_ = (call))                                                       \
            thread_low_error(thread_call_error_, #call, __FILE_NAME__, __LINE__);                  \
    } while (0)

#define mt_lock(m) THREAD_CALL(pthread_mutex_lock(m))
#define mt_unlock(m) THREAD_CALL(pthread_mutex_unlock(m))
#define mt_destroy(m) THREAD_CALL(pthread_mutex_destroy(m))
