// TM, the broken-down time record (its messages call it System.TM): the
// nine calendar fields, the seconds since the epoch they stand for and a
// zone mark ("UTC", or none for local time). Writing a field marks the
// record modified; the next read normalises it, rolling out-of-range
// fields over into the others.
#pragma once

#include <cstdint>

#include "base/global.h"

// The storage of a TM object. The nine fields are in the order of the C
// library's struct tm.
struct tm_storage {
    int32_t sec, min, hour, mday, mon, year, wday, yday, isdst;
    INT64 unix_time;
    int32_t modified;
    const char *zone; // "UTC", or null for local time
};

// Declares the event handler and the methods of TM, the Builtin module's
// class 2, into the class being built.
void define_tm_class(void);
