// The code-generator hooks of the operator functions: a call of an operator
// with the arguments its instruction takes compiles to that instruction
// (with the int and float forms of + where the argument types allow), any
// other call stays a call of the function.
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
}
