#include "io/backend.h"

#include <cstdio>

extern "C" {

vesk_timeval current_time;

void update_current_time(void) { GETTIMEOFDAY(&current_time); }

int write_to_stderr(const char *data, size_t length) {
    fwrite(data, 1, length, stderr);
    fflush(stderr);
    return 1;
}
}
