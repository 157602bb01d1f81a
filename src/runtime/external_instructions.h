// The routines of the instructions that reach the object a number of
// lexical levels out from the current object and context inherit (the
// object a nested class was cloned in, and so on outwards): its variables,
// an lvalue pair for one, and the object itself. Each works on the stack
// and the frame of Vesk_interpreter_pointer; none returns a code address.
#pragma once

#include <cstdint>

extern "C" {
// "external": pushes global identifier of the object depth levels out,
// relative to the inherit reached, or the object itself for identifier -1.
void instr_external(int32_t identifier, int32_t depth);
// "mark & external": a mark, then as "external".
void instr_mark_and_external(int32_t identifier, int32_t depth);
// "& external": pushes the lvalue pair of that global; raises "Cannot
// access variable in destructed parent object.\n" when the object reached
// is destructed.
void instr_external_lvalue(int32_t identifier, int32_t depth);
// "this": pushes the object depth levels out; with an inherit of 0 or
// more (and the object alive) viewed as that inherit of the context reached.
void instr_this(int32_t depth, int32_t inherit_number);
}
