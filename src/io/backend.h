// The parts of the event backend that the core needs before the backend
// itself exists: the shared time of day and raw writes to standard error.
#pragma once

#include <cstddef>

#include "platform/port.h"

extern "C" {
// The most recent time of day the system read.
extern vesk_timeval current_time;

// Reads the wall clock into current_time.
void update_current_time(void);

// Writes the bytes to standard error unchanged; returns 1.
int write_to_stderr(const char *data, size_t length);
}
