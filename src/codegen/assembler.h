// The assembler: resolves the labels of the instruction buffer, threads
// jumps through branches, drops labels nothing jumps to, and emits the
// records as native code into the code area of the program being built.
#pragma once

#include <cstdint>

extern "C" {
// The code offset of the first instruction (just after the word that holds
// the index of the portable byte code among the program's strings, or 0
// without it). With store_bytecode the buffer is also kept as portable byte
// code and line numbers are recorded. Frees the instruction buffer.
int32_t assemble_instructions(int store_bytecode);
}
