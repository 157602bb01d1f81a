/*
 * Reads the wall clock into a shared timeval on request, cutting nanoseconds to microseconds, and
 * writes bytes to stderr, flushed immediately.
 */
#include "backend.h"

#include <cstdio>
#include <ctime>

extern "C" {

vesk_timeval current_time;

void update_current_time(void) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    current_time.tv_sec = int32_t(now.tv_sec);
    current_time.tv_usec = int32_t(now.tv_nsec / 1000);
}

int write_to_stderr(const char *data, size_t length) {
    fwrite(data, 1, length, stderr);
    fflush(stderr);
    return 1;
}
}
