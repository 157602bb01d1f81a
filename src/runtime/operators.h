// The operator functions. Two-operand workers (o_*) replace the two top
// values of the value stack (left below right) by the result, one-operand
// workers the top value; the n-ary functions (f_*) take their operand count,
// pop the operands and push one result. Objects answer through their
// operator methods (forward on the left, reverse on the right), and integer
// results beyond 32 bits become big integers through the big-integer hooks.
// Errors name the operator by its backquote name.
#pragma once

#include <cstdint>

struct object;

extern "C" {
// `+ over the topmost args values.
void f_add(int args);
// `- : subtraction, negation and the n-ary form.
void o_subtract(void);
void o_negate(void);
void f_minus(int args);
// `*, `/ and `%.
void o_multiply(void);
void f_multiply(int args);
void o_divide(void);
void f_divide(int args);
void o_mod(void);
void f_mod(int args);

// `&, `|, `^ on ints, strings of equal length, containers (set operations)
// and types; `~, `<< and `>>.
void o_and(void);
void o_or(void);
void o_xor(void);
void f_and(int args);
void f_or(int args);
void f_xor(int args);
void o_compl(void);
void f_compl(int args);
void o_lsh(void);
void o_rsh(void);
void f_lsh(int args);
void f_rsh(int args);

// The chained comparisons `==, `!=, `<, `<=, `>, `>= (at least two
// operands, adjacent pairs from the left, stopping at the first that
// fails) and the logical not.
void f_eq(int args);
void f_ne(int args);
void f_lt(int args);
void f_le(int args);
void f_gt(int args);
void f_ge(int args);
void o_not(void);
void f_not(int args);

// Indexing: `[] (two operands, or three for a range), `->, `[]=, `->=;
// the range worker over bound flags (RANGE_* below) and `[..]; sizeof.
void f_index(int args);
void f_arrow(int args);
void f_index_assign(int args);
void f_arrow_assign(int args);
void o_range2(int bound_flags);
void f_range(int args);
void f_sizeof(int args);

// Calls the reverse method fun of o, operand i of the n topmost values,
// with the i operands to its left; leaves the result followed by the
// operands that stood to the right of o, and returns their count n - i.
int32_t low_rop(object *o, int fun, int32_t i, int32_t n);
// Two operands of different number kinds become the same kind: an int
// beside a float becomes a float, a big integer beside a float is cast to
// float. 1 when it converted something, else 0.
int promote_mixed_numbers(void);
// The left operand's forward method with the right as argument, else the
// right operand's reverse method with the left: 1 when one of them
// replaced both operands by its result, else 0 with the stack unchanged.
int try_operator_lfuns(int forward, int reverse);
}

// Bound flags of a range: one of each group is set.
constexpr int RANGE_LOW_FROM_BEG = 0x10;
constexpr int RANGE_LOW_FROM_END = 0x20;
constexpr int RANGE_LOW_OPEN = 0x40;
constexpr int RANGE_HIGH_FROM_BEG = 0x01;
constexpr int RANGE_HIGH_FROM_END = 0x02;
constexpr int RANGE_HIGH_OPEN = 0x04;
// The bound kinds scripts give `[..] and object `[..] methods receive.
constexpr int INDEX_FROM_BEG = 0;
constexpr int INDEX_FROM_END = 1;
constexpr int OPEN_BOUND = 2;
