// Time and Timer: small classes over the shared time of day current_time.
// Each reads the clock on every call ("hard", the default), or trusts the
// shared record until something marks it stale (current_time_invalid).
#pragma once

struct program;

extern "C" {
extern program *time_program;
extern program *timer_program;
// Builds both classes (program ids 42 and 43) and adds them as the
// constants Time and Timer of the class being built.
void init_time_classes(void);
}
