// Sorting a contiguous run of fixed-size records in place with a caller's
// comparison, in O(n log n) comparisons at worst and without heap memory.
#pragma once

#include <cstddef>

extern "C" {
// Negative, 0 or positive when the first record sorts before, with or after
// the second.
typedef int (*fsort_compare)(const void *a, const void *b);

// Sorts n records of size bytes from base into ascending order by cmp;
// nothing happens when n < 2 or size is 0. The order of records that
// compare 0 is left open. Records of 1, 2, 4, 8 or 16 bytes at a base
// aligned to their size move as whole words.
void fsort(void *base, ptrdiff_t n, size_t size, fsort_compare cmp);
}
