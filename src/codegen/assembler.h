// The assembler: resolves the labels of the instruction buffer, threads
// jumps through branches, drops labels nothing jumps to, and emits the
// records as native code into the code area of the program being built.
#pragma once

#include <cstdint>

struct peephole_conditions;

extern "C" {
// The code offset of the first instruction (just after the word that holds
// the index of the portable byte code among the program's strings, or 0
// without it). With store_bytecode the buffer is also kept as portable byte
// code and line numbers are recorded. Frees the instruction buffer.
int32_t assemble_instructions(int store_bytecode);
// Emits records that have already been optimised, as they stand, with
// bytecode_string as the index of their portable byte code and with line
// numbers recorded. Frees the instruction buffer.
int32_t assemble_optimised_instructions(int32_t bytecode_string);
// Optimises the records in the buffer as assemble_instructions does, under
// the conditions given, and leaves them there.
void optimise_instructions(const peephole_conditions *conditions);
}
