// The processor's identification instruction.
#pragma once

#include <cstdint>

extern "C" {
// Executes CPUID for the leaf and stores EAX, EBX, EDX and ECX in that order
// (for leaf 0 words 1 to 3 hold the vendor text).
void x86_get_cpuid(int leaf, int32_t *words);
}
