// The Gmp module: big integers, rationals and floats over the GMP library.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built): GMP's memory
// on the system's heap, the classes Gmp.mpz and Gmp.bignum, and the core's
// big-integer hooks with Gmp.bignum as the class of automatic big integers.
// Its exit removes the hooks and releases the classes.
void init_gmp_module(void);
void exit_gmp_module(void);
}
