// The clocks and waiting: time (the wall clock and its cached reading),
// gethrtime (monotonic), gethrvtime (the thread's processor time),
// gethrdtime (the time spent with threads disabled), sleep and delay.
#pragma once

extern "C" {
// time(): the wall clock's seconds, refreshing current_time. time(t) for an
// integer t > 1: the float seconds since t. time(1) or a non-integer: the
// cached seconds, read again only when the cache is stale.
void f_time(int args);
// gethrtime(nsec), gethrvtime(nsec), gethrdtime(nsec): nanoseconds with a
// true argument, else microseconds; -1 when the clock cannot be read.
// gethrvtime leaves out the collector's automatic runs on the thread.
void f_gethrtime(int args);
void f_gethrvtime(int args);
void f_gethrdtime(int args);
// sleep(seconds, abort_on_signal) and delay(seconds, abort_on_signal): wait
// with the interpreter lock released; a non-number waits 0 seconds, which
// only yields. delay spends the last 20 ms of a short wait without an abort
// spinning on the clock, for precision.
void f_sleep(int args);
void f_delay(int args);
}
