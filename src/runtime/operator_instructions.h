// The routines of the operator instructions. Each works on the value stack
// of Vesk_interpreter_pointer; none returns a code address.
#pragma once

extern "C" {
// "+": replaces the top two values with their sum.
void instr_add(void);
}
