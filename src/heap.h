// The general heap: every allocation of the system goes through these
// entry points (exported for loadable modules).
#pragma once

#include <cstddef>

extern "C" {
void *dlmalloc(size_t n);
void dlfree(void *p);
void *dlcalloc(size_t count, size_t size);
void *dlrealloc(void *p, size_t n);
}
