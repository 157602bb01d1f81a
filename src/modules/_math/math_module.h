// The _math module: elementary functions, rounding, limits and sign.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) and shutdown:
// its row of the static module table. Neither does anything yet, so the
// class is registered empty.
void init_math_module(void);
void exit_math_module(void);
}
