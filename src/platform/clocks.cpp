/*
 * Reads the Linux clocks and the process's resource usage and converts them to the units scripts
 * see. init_real_time_clock must run before get_real_time, which otherwise reports a missing
 * clock. The shared time of day is refreshed on demand, guarded by a stale mark.
 */
#include "platform/clocks.h"

#include <cstring>
#include <ctime>
#include <sys/resource.h>

namespace {
constexpr INT64 ns_per_second = 1000000000;
// The processor-time clock counts in units of 100 ns.
constexpr INT64 cpu_time_unit = 100;

// Nanoseconds per tick of the real-time clock; 0 while it is missing.
INT64 real_time_resolution;

INT64 nanoseconds(const timespec &t) { return INT64(t.tv_sec) * ns_per_second + t.tv_nsec; }

// Part milliseconds are dropped: 2 s and 345678 us give 2345.
INT_TYPE milliseconds(const timeval &t) { return INT_TYPE(INT64(t.tv_sec) * 1000 + t.tv_usec / 1000); }
} // namespace

extern "C" {

vesk_timeval current_time;
// Starts as stale because current_time holds no reading yet.
int current_time_invalid = 1;

void refresh_current_time(void) {
    GETTIMEOFDAY(&current_time);
    current_time_invalid = 0;
}

const char get_cpu_time_impl[] = "clock_gettime(CLOCK_THREAD_CPUTIME_ID)";
const char get_real_time_impl[] = "clock_gettime(CLOCK_MONOTONIC)";
const int32_t real_time_is_monotonic = 1;

void init_real_time_clock(void) {
    timespec res;
    // A failed query stores 0, which makes get_real_time and get_real_time_res answer -1.
    real_time_resolution = clock_getres(CLOCK_MONOTONIC, &res) ? 0 : nanoseconds(res);
}

INT64 get_cpu_time(void) {
    timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t)) return -1;
    // Dividing first rounds down to a whole unit: 1234567 ns becomes 1234500.
    return nanoseconds(t) / cpu_time_unit * cpu_time_unit;
}

INT64 get_cpu_time_res(void) { return cpu_time_unit; }

INT64 get_real_time(void) {
    timespec t;
    if (!real_time_resolution || clock_gettime(CLOCK_MONOTONIC, &t)) return -1;
    return nanoseconds(t);
}

INT64 get_real_time_res(void) { return real_time_resolution ? real_time_resolution : -1; }

int vesk_get_rusage(rusage_record rusage) {
    // The parameter is really a pointer, so the size must come from the type. Clearing first
    // leaves every field 0 if getrusage fails.
    memset(rusage, 0, sizeof(rusage_record));
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage)) return 0;
    rusage[0] = milliseconds(usage.ru_utime);
    rusage[1] = milliseconds(usage.ru_stime);
    // The counters Linux keeps, at their places in the record.
    const struct {
        int field;
        long value;
    } counters[] = {{2, usage.ru_maxrss}, {6, usage.ru_minflt},  {7, usage.ru_majflt},   {9, usage.ru_inblock},
                    {10, usage.ru_oublock}, {14, usage.ru_nvcsw}, {15, usage.ru_nivcsw}};
    for (const auto &c : counters) rusage[c.field] = INT_TYPE(c.value);
    return 1;
}
}
