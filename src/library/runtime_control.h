// The global functions over the clock text and the run-time settings:
// ctime, trace and get_runtime_info.
#pragma once

extern "C" {
// ctime(t): the local time of t as "Thu Jan  1 00:00:00 1970\n"; t may be
// a big integer within 64 bits.
void f_ctime(int args);
// trace(level, facility?, all_threads?): sets the calling thread's trace
// level (every thread's with all_threads), or the collector's for the
// facility "gc", and answers the previous level.
void f_trace(int args);
// get_runtime_info(): the constant facts of this build.
void f_get_runtime_info(int args);
}
