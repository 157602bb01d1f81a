// Checked operating-system mutex calls. A failing call of a mutex, event or
// thread primitive is fatal: thread_low_error names the call, where it was
// made and the system's error code.
#pragma once

#include <pthread.h>

extern "C" {
// Ends the process through debug_fatal with "%s:%d: Fatal error: %s\nUnexpected
// error from thread function: %d\n" (file, line, the failing call's text, code).
[[noreturn]] void thread_low_error(int code, const char *text, const char *file, int line);

// Creates an unowned mutex. Mutexes may be taken again by their owner (each
// take needs its release) and only their owner may release them.
void mt_init(pthread_mutex_t *m);
}

// Runs a call that answers 0 or an error code; an error code is fatal.
#define THREAD_CALL(call)                                                                          \
    do {                                                                                           \
        if (int thread_call_error_ = (call))                                                       \
            thread_low_error(thread_call_error_, #call, __FILE_NAME__, __LINE__);                  \
    } while (0)

#define mt_lock(m) THREAD_CALL(pthread_mutex_lock(m))
#define mt_unlock(m) THREAD_CALL(pthread_mutex_unlock(m))
#define mt_destroy(m) THREAD_CALL(pthread_mutex_destroy(m))
