// Creation serials of arrays, mappings and multisets. Hashes and identity
// orders of containers follow them, never addresses, so that what a script
// sees of them (the order of a mapping keyed by containers, a sort of
// containers) repeats from run to run. The serials count up from 1 in one
// sequence shared by the three kinds; after 2^32 containers they wrap, and
// equal serials then only share a hash bucket.
#pragma once

#include <cstdint>

extern "C" {
// The serial given to the newest container; 0 before the first.
extern uint32_t last_container_serial;
}

inline uint32_t new_container_serial() { return ++last_container_serial; }
