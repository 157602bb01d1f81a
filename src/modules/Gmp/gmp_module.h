// The Gmp module: big integers, rationals and floats over the GMP library.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) and shutdown:
// its row of the static module table. Neither does anything yet, so the
// class is registered empty.
void init_gmp_module(void);
void exit_gmp_module(void);
}
