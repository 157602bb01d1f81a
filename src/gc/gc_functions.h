// The script functions over the collector's parameters and statistics.
#pragma once

extern "C" {
// gc_parameters(mapping|void): sets the parameters given by key in the
// mapping, fills every other key in with its current value, and answers
// the mapping (a new one without an argument, or with 0). "enabled" must be an
// integer from -1 to 1, the ratios floats from 0.0 to 1.0; the callbacks
// are stored as given.
void f_gc_parameters(int args);
// _gc_status(mixed...): the collector's counts, averages and totals.
void f__gc_status(int args);
// implicit_gc_real_time(mixed|void ns): the real time spent in automatic
// runs, in nanoseconds when the argument is true, else in microseconds.
void f_implicit_gc_real_time(int args);
}
