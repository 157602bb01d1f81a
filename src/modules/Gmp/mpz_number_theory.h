// The number-theoretic methods of the integer classes and the module
// function Gmp.fac. Integer results follow the running-class rule; every
// argument is checked before a result is made, and this value never changes.
#pragma once

extern "C" {
// probably_prime_p(int(1..)|void reps): GMP's answer, 0, 1 or 2.
void mpz_probably_prime_p(int args);
// small_factor(int(1..)|void limit): the smallest of the first min(limit,
// 1024) primes that divides the value, or 0.
void mpz_small_factor(int args);
void mpz_next_prime(int args);
void mpz_gcd_method(int args);
// gcdext(x): ({g, s, t}) with g = s * value + t * x; gcdext2 gives ({g, s}).
void mpz_gcdext_method(int args);
void mpz_gcdext2_method(int args);
// invert(m): "Not invertible.\n" when the value has no inverse modulo m.
void mpz_invert_method(int args);
void mpz_fac_method(int args);
void mpz_bin_method(int args);
void mpz_sqrt_method(int args);
void mpz_sqrtrem_method(int args);
// pow(e): refused with "Exponent too large." beyond 262144 result limbs of
// 32 bits, except for the bases -1, 0 and 1.
void mpz_pow_method(int args);
// powm(e, m): a negative e needs an inverse of the value modulo m.
void mpz_powm_method(int args);
// _random(): a number from 0 to value - 1 from random_string.
void mpz_random_method(int args);
// Gmp.fac(int n): n! as a Gmp.mpz.
void gmp_fac(int args);
}
