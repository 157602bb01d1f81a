// Time and Timer: small classes over the shared time of day current_time.
// Each reads the clock on every call ("hard", the default), or trusts the
// shared record until something marks it stale (current_time_invalid).
#pragma once

#include <cstdint>

#include "base/global.h"

struct time_storage {
    int32_t hard; // 1: every access reads the clock
};

struct timer_storage {
    INT64 last_sec; // the mark
    int32_t last_usec;
    int32_t hard;
};

// Declare the methods of Time and Timer, the Builtin module's classes 10
// and 11, into the class being built.
void define_time_class(void);
void define_timer_class(void);
