// The operators that #if expressions apply, over the value kinds they meet:
// integers, floats, strings, and indexing of strings, arrays, mappings and
// objects. Each replaces the two topmost values (one for the unary ones) by
// the result, and raises for other kinds.
#pragma once

extern "C" {
void cpp_op_multiply(void);
void cpp_op_divide(void);
void cpp_op_mod(void);
void cpp_op_and(void);
void cpp_op_or(void);
void cpp_op_xor(void);
void cpp_op_lsh(void);
void cpp_op_rsh(void);
// Comparisons give 1 or 0: == and != by is_eq, the orders by is_lt and is_le.
void cpp_op_eq(void);
void cpp_op_ne(void);
void cpp_op_lt(void);
void cpp_op_le(void);
void cpp_op_gt(void);
void cpp_op_ge(void);
void cpp_op_index(void);
void cpp_op_negate(void);
void cpp_op_compl(void);
void cpp_op_not(void);
}
