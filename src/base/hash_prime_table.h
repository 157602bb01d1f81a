// Table sizes for hash tables, indexed by a bit count (typically the log2 of
// a wanted size).
#pragma once

#include "base/global.h"

extern "C" {
extern const INT_TYPE hash_prime_table[32];
}
