// The routines of the arithmetic, comparison and value-test instructions.
// Each works on the value stack of Vesk_interpreter_pointer; in the
// two-operand forms a is the lower and b the top value. The int and float
// fast paths apply only when the exact result fits; otherwise they fall back
// on the operator functions, which promote integers to big integers. None
// returns a code address.
#pragma once

#include <cstdint>

extern "C" {
// "unary minus", "!".
void instr_negate(void);
void instr_not(void);
// "==", "!=", "<", "<=", ">", ">=": the two top values become int 1 or 0.
void instr_eq(void);
void instr_ne(void);
void instr_lt(void);
void instr_le(void);
void instr_gt(void);
void instr_ge(void);
// "int+int" and "float+float": the fast sums, else `+ of the two.
void instr_add_ints(void);
void instr_add_floats(void);
// The operators with a constant right operand n: push n, then the operator.
void instr_subtract_int(int32_t n);
void instr_and_int(int32_t n);
void instr_or_int(int32_t n);
void instr_xor_int(int32_t n);
void instr_multiply_int(int32_t n);
void instr_divide_int(int32_t n);
void instr_mod_int(int32_t n);
void instr_rsh_int(int32_t n);
void instr_lsh_int(int32_t n);
// "add integer" and "add -integer": the top int plus (minus) n in place
// when it fits, else through the operators.
void instr_add_int(int32_t n);
void instr_add_neg_int(int32_t n);
// "@": the top array (or the array of an object's _values) spliced onto the
// stack; anything else raises "Bad argument.\n" naming "@".
void instr_push_array(void);
// "append array": the values above the popped mark appended to the place
// below them ("append mapping" is with the other operator instructions).
void instr_append_array(void);
// "sizeof" and "sizeof(string)"; "sizeof local" and "sizeof local string".
void instr_sizeof(void);
void instr_sizeof_local(int32_t local);
// "undefinedp", "destructedp", "zero_type".
void instr_undefinedp(void);
void instr_destructedp(void);
void instr_zero_type(void);
}
