// The code runner: enters generated code and comes back when a routine
// returns the exit address.
#pragma once

#include <cstdint>

// In a routine called from generated code: the address the call returns
// to. For a routine that returns where code goes on, the code after the
// jump that follows the call is at RETURN_ADDRESS + 2.
#define RETURN_ADDRESS static_cast<uint8_t *>(__builtin_return_address(0))

extern "C" {
// The exit point of generated code: a routine of an instruction that returns
// it ends the current run of eval_instruction. Recorded by the first
// eval_instruction(nullptr).
extern uint8_t *eval_exit_address;

// Runs the generated code at code and returns -1 when it leaves. With null,
// records eval_exit_address and returns 0; a second null is fatal.
int eval_instruction(uint8_t *code);
// eval_instruction under its own jump buffer (catching_eval_jmpbuf), after
// checking native-stack room for 8192 bytes; -3 when a throw lands there.
int catching_eval_instruction(uint8_t *code);
}
