// The routines of the instructions that decide the control flow of compiled
// code: conditional branches, the short-circuit operators, counted loops, the
// loop over an array and switches.
//
// Branch routines (INSTR_BRANCH) return nonzero to take the branch
// to their label and zero to fall through; generated code does the jump and,
// before a backward one, the branch check. Switch routines return the code
// address at which code goes on, read from the jump table after their call.
//
// Truth: an int is true when it is not 0, an object or a function value as
// complex_svalue_is_true judges it, every other value (floats included) is
// true. A loop lvalue is an lvalue pair (two slots) naming the loop
// variable.
#pragma once

#include <cstdint>

extern "C" {
// Never called: generated code jumps by itself. Returns -1.
int instr_branch(void);

// Branches on the top value, which is popped.
int instr_branch_when_zero(void);     // when it is false
int instr_branch_when_non_zero(void); // when it is true
// On the payload alone, whatever the tag: an int's or a float's 32 bits, a
// counted kind's pointer.
int instr_quick_branch_when_zero(void);
int instr_quick_branch_when_non_zero(void);
// When the top's kind is not the tag (an object whose class has _is_type
// answers for itself through it); the top is popped.
int instr_branch_if_type_is_not(int32_t tag);

// Branches on a local, which stays.
int instr_branch_if_local(int32_t local);
int instr_branch_if_not_local(int32_t local);
// Branches when the local indexed by the program's string as -> is false.
int instr_branch_if_not_local_arrow(int32_t string, int32_t local);

// Compare the value below the top (a) with the top (b), and pop both: a == b,
// a != b, a < b, a <= b, a > b, a >= b.
int instr_branch_when_eq(void);
int instr_branch_when_ne(void);
int instr_branch_when_lt(void);
int instr_branch_when_le(void);
int instr_branch_when_gt(void);
int instr_branch_when_ge(void);

// The top is popped only when the branch is taken: when it is false, when
// it is true.
int instr_branch_and_pop_when_zero(void);
int instr_branch_and_pop_when_non_zero(void);
// && and ||: a false (&&) or true (||) top stays as the result and the
// branch is taken; otherwise it is popped and code falls through.
int instr_land(void);
int instr_lor(void);
// The two top values are popped; ==||: when they are equal, int 1 is pushed
// and the branch taken; ==&&: when they differ, int 0 is pushed and the
// branch taken.
int instr_eq_or(void);
int instr_eq_and(void);

// A counter on top of the stack: while it is at least 1 it is lowered by
// one (through the subtraction operator) and the branch taken; then it is
// popped.
int instr_loop(void);
// A limit below a loop lvalue: the variable is stepped by one (in place for
// an int that does not overflow, else through `+) and the branch is taken
// while the new value is below the limit (++Loop), above it (--Loop), or
// differs from it (the != forms).
int instr_inc_loop(void);
int instr_dec_loop(void);
int instr_inc_neq_loop(void);
int instr_dec_neq_loop(void);
// An array, a loop lvalue and an int position on top: while the position
// is within the array, its element goes through the lvalue, the position
// advances and the branch is taken. A value that is not an array raises
// "Bad argument 1.\n" for foreach.
int instr_foreach(void);
// The iterator form: the container on top becomes its iterator; the loop
// then keeps it below the index and value lvalue pairs. foreach start
// branches out of the loop when there is no first element, foreach loop
// back into the body while there is a next one.
void instr_get_iterator(void);
int instr_foreach_start(void);
int instr_foreach_loop(void);

// Switches over the case array, a constant of the program sorted in the
// switch order: on the top value, which is popped; on the value below the
// top indexed by the top, both popped; and on a local. The
// jump table after the call has 2n + 1 self-relative words for n cases:
// word 2i + 1 for a value equal to case i, word 2k for a value that sorts
// between cases k - 1 and k. A backward target runs the branch check.
uint8_t *instr_switch(int32_t cases);
uint8_t *instr_switch_on_index(int32_t cases);
uint8_t *instr_switch_on_local(int32_t local, int32_t cases);
}
