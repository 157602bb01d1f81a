// State shared by the files of the interpreter lock: the mutexes, the
// conditions and the time slice. All of it is used under the interpreter lock,
// except the mutexes themselves.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#include "threads/condition_variable.h"
#include "threads/lock_gate.h"
#include "base/global.h"
#include "threads/threads.h"

extern pthread_mutex_t interpreter_lock;
extern lock_gate interpreter_lock_wanted; // the gate

// The interpreter lock itself, keeping note of the thread that holds it (for
// the fatal path, which may run in any thread): every take, release and wait
// on the lock goes through these.
void take_interpreter_lock(void);
void release_interpreter_lock(void);
void wait_on_interpreter_lock(condition_variable *cond);
void timed_wait_on_interpreter_lock(condition_variable *cond, long seconds, long nanoseconds);
extern pthread_mutex_t interleave_lock;         // held for the whole of a section

// Threads outside the interpreter through vesk_threads_allow_ext, and the
// condition broadcast whenever one comes back.
extern int live_threads;
extern condition_variable live_threads_change;
// Broadcast when the outermost threads-disabled section ends.
extern condition_variable threads_disabled_change;
// Every registered interleave mutex, newest first.
extern interleave_mutex *interleave_list;

// The time slice, in ticks of slice_clock.
constexpr int TIME_SLICE_TICKS = 50;
// Counter cycles between clock readings at start, and after the counter went back.
constexpr INT64 INITIAL_TSC_SAMPLE_INTERVAL = 100000;

extern int slice_start_clock;     // start of the running thread's slice
extern pid_t last_thread_id;      // the thread swapped in last
extern INT64 tsc_last_sample;     // counter at the last clock reading; 0: none yet
extern int clock_at_last_sample;  // the clock read with that sample
extern INT64 tsc_sample_interval; // cycles to pass before the clock is read again

// Milliseconds of real time since the process started (a monotonic clock).
int slice_clock(void);
// Starts a new time slice now.
void restart_time_slice(void);
// One run of the time-slice check with the counter reading tsc_now; the
// clock is read through read_clock only when the counter says so. True when
// the slice is over and the thread must yield.
bool time_slice_over(INT64 tsc_now, int (*read_clock)(void));
