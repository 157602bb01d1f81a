// The script functions over the program's own pseudo-random generator.
#pragma once

extern "C" {
// random_string(int n): a string of n bytes from the generator; each whole
// group of four bytes takes one number, least significant byte first, and
// each remaining byte the low byte of a further number.
void f_random_string(int args);
// random_seed(int|object seed): seeds the generator with the int or with
// the object's hash.
void f_random_seed(int args);
}
