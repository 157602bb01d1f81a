// The operator functions that the stack and local-variable instructions
// fall back on: `+ over integers, floats and strings, and the binary
// subtraction of integers and floats. Other operand kinds raise.
#pragma once

extern "C" {
// `+ over the topmost args values: pops them and pushes the sum. An integer
// sum beyond 32 bits is pushed through the big-integer hook.
void f_add(int args);
// Replaces the two topmost values by their difference.
void o_subtract(void);
}
