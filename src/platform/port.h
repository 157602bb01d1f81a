// Small platform-facing routines that the rest of the system calls instead
// of the operating system: float text, time of day, the pseudo-random
// generator, sleeping, a case-insensitive compare and raw writes to standard
// error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

// A time of day: seconds and microseconds since 1970-01-01 00:00 UTC.
struct vesk_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
};

// Room that format_vesk_float needs: the longest "%.6g" text of a float,
// even with a multi-byte decimal separator, plus ".0" and the terminator.
constexpr size_t VESK_FLOAT_TEXT_SIZE = 32;

extern "C" {
// Writes the text of x into buf (VESK_FLOAT_TEXT_SIZE bytes): "nan", "inf",
// "-inf", or six significant digits with '.' as the decimal point and ".0"
// appended to integral forms (1.0, -3.0, 0.5, 1.23457e+06).
void format_vesk_float(char *buf, FLOAT_TYPE x);

// Reads the wall clock into *out. Both words are 32 bits wide.
void GETTIMEOFDAY(vesk_timeval *out);

// Seeds the process-wide additive lagged-Fibonacci generator
// (x(n) = x(n-250) + x(n-147) mod 2^32). Unseeded, it gives only zeros.
void my_srand(INT_TYPE seed);
uint32_t my_rand(void);

// Sleeps the calling thread for seconds, rounded to whole milliseconds.
// Negative and NaN durations do not sleep.
void sysleep(double seconds);

// Compares zero-terminated byte strings with upper-case letters mapped to
// lower case: the difference of the first differing pair of mapped bytes
// taken as signed bytes, or 0.
int STRCASECMP(const char *a, const char *b);

// Writes the bytes to standard error unchanged; returns 1.
int write_to_stderr(const char *data, size_t length);
}

namespace port {
// The milliseconds sysleep sleeps: seconds * 1000 + 0.5, truncated; 0 for
// negative and NaN durations; at most longest_sleep_ms.
constexpr int64_t longest_sleep_ms = 1000000000000000000; // about 3e7 years
constexpr int64_t sleep_milliseconds(double seconds) {
    double ms = seconds * 1000 + 0.5;
    if (!(ms >= 1)) return 0;
    if (ms >= double(longest_sleep_ms)) return longest_sleep_ms;
    return int64_t(ms);
}

// Turns a "%g" text printed under any locale into the system's float text,
// in place: ".0" is appended to a text of only '-' and digits; a decimal
// separator other than '.' becomes '.', and the rest of a multi-byte
// separator is removed. The text grows by at most two characters.
void tidy_float_text(char *text);
} // namespace port
