/*
 * Runs CPUID for one leaf and stores EDX before ECX, unlike the macro.
 */
#include "platform/x86_cpuid.h"

#include <cpuid.h>

extern "C" {
void x86_get_cpuid(int leaf, int32_t *words) {
    unsigned a, b, c, d;
    __cpuid(unsigned(leaf), a, b, c, d);
    words[0] = int32_t(a);
    words[1] = int32_t(b);
    words[2] = int32_t(d);
    words[3] = int32_t(c);
}
}
