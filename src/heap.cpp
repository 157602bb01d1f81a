// The heap's entry points. They forward to the C library's allocator, which
// is also what sanitizers and valgrind need to see.
#include "heap.h"

#include <cstdlib>

extern "C" {

void *dlmalloc(size_t n) { return malloc(n); }

void dlfree(void *p) { free(p); }

void *dlcalloc(size_t count, size_t size) { return calloc(count, size); }

void *dlrealloc(void *p, size_t n) { return realloc(p, n); }
}
