// GMP's memory functions on the system's heap.
#pragma once

#include <cstddef>

extern "C" {
// Hands gmp_alloc_hook, gmp_realloc_hook and gmp_free_hook to GMP. A block
// the heap cannot give ends the process.
void install_gmp_memory_functions(void);
void *gmp_alloc_hook(size_t size);
void *gmp_realloc_hook(void *block, size_t old_size, size_t new_size);
void gmp_free_hook(void *block, size_t size);
}
