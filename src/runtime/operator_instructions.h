// The routines of the operator instructions. Each works on the value stack
// of Vesk_interpreter_pointer; none returns a code address.
#pragma once

extern "C" {
// "+": replaces the top two values with their sum.
void instr_add(void);
// "append mapping": the += of a mapping literal on the place whose lvalue
// pair lies right above the innermost mark, which is taken back
// (append_mapping_in_place with the values above the mark).
void instr_append_mapping(void);
}
