/*
 * Routes GMP's allocations to the dlmalloc heap and stops the process when it is exhausted,
 * because GMP cannot carry on from a null block.
 */
#include "modules/Gmp/gmp_memory.h"

#include <cstdio>

#include <gmp.h>

#include "base/fatal.h"
#include "base/heap.h"

extern "C" {
void *gmp_alloc_hook(size_t size) {
    void *p = dlmalloc(size);
    if (!p) {
        fprintf(stderr, "%s:%ld: Fatal error:\n", __FILE__, long(__LINE__));
        debug_fatal("Failed to allocate %db in gmp library.\n", int(size));
    }
    return p;
}

void *gmp_realloc_hook(void *block, size_t old_size, size_t new_size) {
    void *p = dlrealloc(block, new_size);
    if (!p) {
        fprintf(stderr, "%s:%ld: Fatal error:\n", __FILE__, long(__LINE__));
        debug_fatal("Failed to reallocate %db block to %db in gmp library.\n", int(old_size), int(new_size));
    }
    return p;
}

void gmp_free_hook(void *block, size_t) { dlfree(block); }

void install_gmp_memory_functions(void) {
    // A block GMP allocated before this call would later reach dlrealloc or dlfree, which do not
    // own it, so this must run before GMP allocates anything.
    mp_set_memory_functions(gmp_alloc_hook, gmp_realloc_hook, gmp_free_hook);
}
}
