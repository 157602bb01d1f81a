/*
 * Sets up recursive mutexes and ends the process when a thread primitive reports an error.
 */
#include "os_threads.h"

#include "error.h"

extern "C" {

void thread_low_error(int code, const char *text, const char *file, int line) {
    debug_fatal("%s:%d: Fatal error: %s\nUnexpected error from thread function: %d\n", file, line,
                text, code);
}

void mt_init(pthread_mutex_t *m) {
    pthread_mutexattr_t attributes;
    THREAD_CALL(pthread_mutexattr_init(&attributes));
    THREAD_CALL(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE));
    // The mutex takes its settings here, so the attributes can be destroyed right afterwards.
    THREAD_CALL(pthread_mutex_init(m, &attributes));
    THREAD_CALL(pthread_mutexattr_destroy(&attributes));
}
}
