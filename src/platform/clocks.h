// The processor-time and real-time clocks, the shared time of day and the
// process's resource usage.
#pragma once

#include <cstdint>

#include "base/global.h"
#include "platform/port.h"

// Resource usage of the process: field 0 is the user and field 1 the system
// processor time, in milliseconds; the counters Linux keeps are at their
// places (2 maximum resident size in kilobytes, 6 and 7 minor and major
// page faults, 9 and 10 blocks read and written, 14 and 15 voluntary and
// involuntary context switches); the other fields are always 0.
typedef INT_TYPE rusage_record[29];

extern "C" {
// The most recent time of day the system read; the backend updates it.
extern vesk_timeval current_time;
// Nonzero when current_time is stale: its next reader refreshes it
// (GETTIMEOFDAY) and clears the mark.
extern int current_time_invalid;
// Reads the time of day into current_time and clears the mark.
void refresh_current_time(void);

// The names under which scripts see the clocks, and whether the real-time
// clock never goes back (1).
extern const char get_cpu_time_impl[];
extern const char get_real_time_impl[];
extern const int32_t real_time_is_monotonic;

// Reads the real-time clock's resolution; until then the real-time clock
// reports that it is missing. Called once at start-up.
void init_real_time_clock(void);

// Processor time of the calling thread, user plus system, in nanoseconds
// (whole multiples of get_cpu_time_res); -1 when it cannot be read.
INT64 get_cpu_time(void);
INT64 get_cpu_time_res(void);

// Monotonic real time in nanoseconds; -1 when there is no such clock.
INT64 get_real_time(void);
// The real-time clock's resolution in nanoseconds; -1 when there is none.
INT64 get_real_time_res(void);

// Clears the record and fills it in: 1, or 0 when
// they cannot be read (every field then stays 0).
int vesk_get_rusage(rusage_record rusage);
}
