#pragma once

#include <ctime>

// The wall clock's current second, read as precisely as gettimeofday reads it.
// time() reads the coarse clock, which can lag a precise reading by a tick,
// so it cannot bound one.
inline time_t wall_seconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}
