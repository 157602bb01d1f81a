// The code-generator hooks of the operator functions: a call of an operator
// with the arguments its instruction takes compiles to that instruction
// (with the int and float forms of + where the argument types allow), any
// other call stays a call of the function. So do the zero_type tests;
// _Static_assert is checked at compile time.
#pragma once

struct node;

extern "C" {
int generate_add(node *n);
int generate_minus(node *n);
int generate_and(node *n);
int generate_or(node *n);
int generate_xor(node *n);
int generate_multiply(node *n);
int generate_lsh(node *n);
int generate_rsh(node *n);
int generate_divide(node *n);
int generate_mod(node *n);
int generate_not(node *n);
int generate_compl(node *n);
int generate_comparison(node *n);
int generate_sizeof(node *n);
// `() and call_function: the function and its arguments after a mark, then
// the instruction that calls the function.
int generate_call_function(node *n);
// zero_type, undefinedp and destructedp of one argument value compile to
// their instructions.
int generate_zero_type(node *n);
int generate_undefinedp(node *n);
int generate_destructedp(node *n);
// _Static_assert(condition, text): reports "Assertion failed: TEXT" when the
// constant condition is false; emits only the call's value, 0.
int check_static_assert(node *n);
// A call of _Static_assert at run time (through a function value): the
// error "_Static_assert() is checked at compile time only.\n".
void f__Static_assert(int args);
}
