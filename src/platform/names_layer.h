// The machine's and the user's names for the _system module.
#pragma once

#include <cstdint>

extern "C" {
// The host name's first label, at most 15 bytes, into buf of *size bytes;
// *size becomes its length. 1, or 0 with the error number set when it
// cannot be read or does not fit.
int GetComputerNameA(char *buf, uint32_t *size);
// The name of the effective user into buf of *size bytes; *size becomes its
// length plus its terminator. 1, or 0 with the error number set.
int GetUserNameA(char *buf, uint32_t *size);
}
