// The routines of the instructions that push constants, strings and small
// function values, manage marks, pop and shuffle the value stack, read,
// write and update the current frame's local variables, and set frames up.
// Each takes the instruction's arguments as 32-bit integers and works on the
// stacks and the frame of Vesk_interpreter_pointer; none returns a code
// address.
#pragma once

#include <cstdint>

extern "C" {
// Pushes and constants.
void instr_undefined(void);
void instr_const0(void);
void instr_const1(void);
void instr_const_1(void);
void instr_bignum(void); // MAX_INT_TYPE
void instr_mark_and_const0(void);
void instr_mark_and_const1(void);
void instr_number(int32_t n);
// Raises: 64-bit constants never reach a 32-bit integer system.
void instr_number64(int32_t low, int32_t high);
void instr_neg_number(int32_t n);
void instr_constant(int32_t constant);
void instr_mark_and_string(int32_t string);
void instr_string(int32_t string);
void instr_arrow_string(int32_t string);
// The function value of identifier `identifier` (relative to the context).
void instr_lfun(int32_t identifier);

// Marks, pops and stack shuffles.
void instr_mark(void);
void instr_mark2(void);
void instr_synch_mark(void);
void instr_mark_x(int32_t below);
void instr_mark_at(int32_t local);
void instr_pop_mark(void);
void instr_pop_to_mark(void);
void instr_cleanup_synch_mark(void);
void instr_pop_synch_mark(void);
void instr_pop_value(void);
void instr_pop_n_elems(int32_t n);
void instr_swap(void);
void instr_dup(void);
// Replaces the top value by its deep copy.
void instr_copy_value(void);
// Moves the `below` values under the top `above` values to the top.
void instr_rearrange(int32_t above, int32_t below);
void instr_clear_string_subtype(void);

// Locals.
void instr_local(int32_t local);
void instr_mark_and_local(int32_t local);
void instr_2_locals(int32_t first, int32_t second);
void instr_local_2_local(int32_t target, int32_t source);
void instr_local_lvalue(int32_t local);
void instr_lexical_local(int32_t local, int32_t depth);
void instr_lexical_local_lvalue(int32_t local, int32_t depth);
// "trampoline" (identifier, depth): a closure binding identifier (of the
// current context) to the frame depth lexical levels out.
void instr_trampoline(int32_t identifier, int32_t depth);
void instr_assign_local(int32_t local);
void instr_assign_local_and_pop(int32_t local);
void instr_assign_local_number_and_pop(int32_t local, int32_t n);
void instr_clear_local(int32_t local);
void instr_clear_n_local(int32_t first, int32_t count);
void instr_add_locals_and_pop(int32_t target, int32_t source);
// "+, assign local and pop": the sum of the two top values goes into the
// local. When the left operand is the local's own big integer, held by the
// local and the stack alone, and the sum is one that `+ stores in its left
// operand, the local lets go of it first, so that the sum is made in place.
void instr_add_assign_local_and_pop(int32_t local);
void instr_add_local_int_and_pop(int32_t local, int32_t n);
void instr_add_local_int(int32_t local, int32_t n);
void instr_inc_local(int32_t local);
void instr_dec_local(int32_t local);
void instr_post_inc_local(int32_t local);
void instr_post_dec_local(int32_t local);
void instr_inc_local_and_pop(int32_t local);
void instr_dec_local_and_pop(int32_t local);

// Objects and frame set-up.
void instr_this_object(int32_t levels);
void instr_init_frame(int32_t args, int32_t locals);
void instr_protect_stack(int32_t locals);
void instr_fill_stack(int32_t locals, int32_t undefined);
}

// The most values "pop to mark" and "pop_n_elems" may pop.
constexpr int32_t MAX_POP_COUNT = 0x20000;
