// The part of the event backend that the core needs before the backend
// itself exists: keeping the shared time of day current.
#pragma once

extern "C" {
// Reads the wall clock into current_time.
void update_current_time(void);
}
