// The classes Gmp.mpz and Gmp.bignum: one set of native methods over one
// GMP integer of storage, registered twice.
#pragma once

extern "C" {
// Builds the hash table, then Gmp.mpz (id 32) and Gmp.bignum (id 33) as the
// constants `mpz` and `bignum` of the program being built.
void init_mpz_classes(void);
void exit_mpz_classes(void);
// The operator methods, registered by init_mpz_classes.
void add_mpz_operators(int bignum);
}
