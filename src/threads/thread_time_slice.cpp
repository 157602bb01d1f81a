// The time slice: a thread that has held the interpreter lock for 50 ms since
// it was swapped in after another thread (or since it last yielded) yields.
// The check runs with every run of the evaluator callbacks, so it avoids the
// clock: the time-stamp counter tells when enough cycles have passed to make
// reading the clock worth while, about two ticks' worth, learned from the
// samples.
#include <ctime>
#include <x86intrin.h>

#include "threads/threads.h"
#include "threads/threads_internal.h"

int slice_start_clock;
pid_t last_thread_id;
INT64 tsc_last_sample;
int clock_at_last_sample;
INT64 tsc_sample_interval = INITIAL_TSC_SAMPLE_INTERVAL;

namespace {
INT64 monotonic_milliseconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return INT64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const INT64 process_start = monotonic_milliseconds();
} // namespace

int slice_clock(void) {
    return int(monotonic_milliseconds() - process_start);
}

void restart_time_slice(void) {
    slice_start_clock = slice_clock();
    tsc_last_sample = INT64(__rdtsc());
    clock_at_last_sample = slice_start_clock;
}

bool time_slice_over(INT64 tsc_now, int (*read_clock)(void)) {
    int clk;
    if (use_tsc) {
        INT64 delta = tsc_now - tsc_last_sample;
        if (delta < tsc_sample_interval) {
            if (delta >= 0) return false;
            // The counter went back: learn the interval afresh.
            tsc_sample_interval = INITIAL_TSC_SAMPLE_INTERVAL;
            tsc_last_sample = 0;
        }
        clk = read_clock();
        if (!tsc_last_sample) {
            tsc_last_sample = tsc_now;
        } else if (clk > clock_at_last_sample) {
            INT64 estimate = 2 * delta / (clk - clock_at_last_sample);
            INT64 limit = 4 * tsc_sample_interval;
            tsc_sample_interval = estimate < limit ? estimate : limit + 1;
            tsc_last_sample = tsc_now;
            clock_at_last_sample = clk;
        } else {
            if (clk < clock_at_last_sample) {
                tsc_last_sample = tsc_now;
                clock_at_last_sample = clk;
            }
            tsc_sample_interval += delta;
        }
    } else {
        clk = read_clock();
    }
    if (clk < slice_start_clock) {
        // The clock went back.
        slice_start_clock = 0;
        return true;
    }
    return clk - slice_start_clock >= TIME_SLICE_TICKS;
}

extern "C" void check_thread_time_slice(callback *, void *, void *) {
    if (time_slice_over(INT64(__rdtsc()), slice_clock)) vesk_thread_yield();
}
