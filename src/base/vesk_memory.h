// Checked allocation, memory hashing and helpers for runs of characters and
// arrays of fixed-size elements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

extern "C" {
// Allocation that raises "Allocating zero bytes.\n" for a zero size and
// "Out of memory - failed to allocate %ld bytes.\n" when the heap is out.
void *debug_xalloc(size_t n);
void *debug_xcalloc(size_t count, size_t size);
// A heap copy of a zero-terminated text (null for null); raises like
// debug_xalloc when the heap is out.
char *debug_xstrdup(const char *text);

// Unchecked forms for loadable modules.
void *debug_xmalloc(size_t n);
void *debug_xrealloc(void *p, size_t n);
void debug_xfree(void *p);

// SipHash-2-4 of data under a full 16-byte key.
uint64_t low_siphash24(const void *data, size_t length, const uint8_t key[16]);
// SipHash-2-4 of the first min(length, limit) bytes, keyed by the 32-bit key
// zero-extended into both 64-bit halves of the key; the low 32 bits.
uint32_t low_hashmem(const void *data, size_t length, size_t limit, uint32_t key);
uint32_t hashmem(const void *data, size_t length, size_t limit);

// Compares n characters of two runs of any widths as unsigned values: -1, 0, 1.
int charspan_memcmp(CHARSPAN a, CHARSPAN b, size_t n);
// Characters before the first zero character of the given width.
size_t charspan_strlen(const void *chars, int shift);
// The first unit equal to the given one among n units, or null.
const uint16_t *memchr_16bit(const uint16_t *p, uint16_t unit, size_t n);
const uint32_t *memchr_32bit(const uint32_t *p, uint32_t unit, size_t n);

// Exchanges n bytes between two areas that do not overlap.
void memswap(size_t n, void *a, void *b);
// Reverses the order of count elements of size bytes in place.
void reverse(void *data, size_t count, size_t size);
// Permutes count elements of size bytes so that element i becomes the old
// element order[i].
void reorder(void *data, size_t count, size_t size, const INT_TYPE *order);
}
