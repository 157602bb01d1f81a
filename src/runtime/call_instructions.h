// The routines of the call and return instructions. Compiled code calls
// compiled code without nesting the native stack: a call routine has the
// apply layer push the callee's frame and returns the callee's code address,
// to which generated code jumps; the callee's return routine pops the frame
// and returns the address at which the caller goes on (the calling frame's
// return_addr), or eval_exit_address for a frame entered from native code.
//
// Routines that return an address have INSTR_RETURNS_ADDRESS: a
// finished call returns the routine's return address + 2, the code after
// the jump. The recursions have a label word after the jump, read at the
// return address + 2; the code after it begins at the return address + 6.
//
// Arguments come from above the innermost mark (which is taken back), from a
// count argument, or there are none (the "mark, " forms). After every call
// exactly one result stands where the callee or its first argument stood;
// the "& pop" forms drop it and the "& return" forms return it.
#pragma once

#include <cstdint>

extern "C" {
// Returns: the top value, or the int 1 or 0, is the result.
uint8_t *instr_return(void);
uint8_t *instr_dumb_return(void);
uint8_t *instr_return_1(void);
uint8_t *instr_return_0(void);
// Pops a false top and goes on; returns a true one.
uint8_t *instr_return_if_true(void);
// Returns the local: a copy of one below the frame's expendible, else the
// slot itself, with everything above it popped.
uint8_t *instr_return_local(int32_t local);

// Calls of the current object's identifier (relative to the context).
uint8_t *instr_call_lfun(int32_t identifier);
uint8_t *instr_call_lfun_n(int32_t identifier, int32_t count);
uint8_t *instr_call_lfun_n_and_pop(int32_t identifier, int32_t count);
uint8_t *instr_call_lfun_and_pop(int32_t identifier);
uint8_t *instr_call_lfun_and_return(int32_t identifier);
uint8_t *instr_mark_call_lfun(int32_t identifier);
uint8_t *instr_mark_call_lfun_and_pop(int32_t identifier);
uint8_t *instr_mark_call_lfun_and_return(int32_t identifier);
// Calls of a constant of the program as a value (APPLY_SVALUE_STRICT).
uint8_t *instr_apply(int32_t constant);
uint8_t *instr_apply_and_pop(int32_t constant);
uint8_t *instr_apply_and_return(int32_t constant);
uint8_t *instr_mark_apply(int32_t constant);
uint8_t *instr_mark_apply_and_pop(int32_t constant);
uint8_t *instr_mark_apply_and_return(int32_t constant);
// Calls of the lowest value above the mark (APPLY_STACK).
uint8_t *instr_call_function(void);
uint8_t *instr_call_function_and_pop(void);
uint8_t *instr_call_function_and_return(void);
// Calls of the method named by the program's string in the lowest value
// above the mark: an object's identifier found by name, unless its class
// has `->; else the value indexed by the name as an arrow index.
uint8_t *instr_call_other(int32_t string);
uint8_t *instr_call_other_and_pop(int32_t string);
uint8_t *instr_call_other_and_return(int32_t string);

// Calls of the native function of a constant that holds a callable: the
// call check, then the function, which replaces its arguments by its
// result.
void instr_call_builtin(int32_t constant);
void instr_call_builtin_and_pop(int32_t constant);
uint8_t *instr_call_builtin_and_return(int32_t constant);
void instr_mark_call_builtin(int32_t constant);
void instr_mark_call_builtin_and_pop(int32_t constant);
uint8_t *instr_mark_call_builtin_and_return(int32_t constant);
void instr_call_builtin1(int32_t constant);
void instr_call_builtin_n(int32_t constant, int32_t count);
void instr_call_builtin1_and_pop(int32_t constant);
// Complete calls of a constant as a value: with count arguments; with the
// values above the mark, the result moved into the local (and popped), or
// left on the stack with a copy in the local.
void instr_apply_n(int32_t constant, int32_t count);
void instr_apply_assign_local_and_pop(int32_t constant, int32_t local);
void instr_apply_assign_local(int32_t constant, int32_t local);
// An lvalue pair, then the arguments above the mark, the first of which
// stands for the variable: the variable's value replaces it (an in-place
// kind leaves the variable holding 0 meanwhile), the native function of the
// constant runs, and its result is stored through the lvalue and left in the
// pair's place (or popped with everything else). A throw from the function
// puts the variable's value back while its slot is still on the stack.
void instr_ltosval_call_builtin_and_assign(int32_t constant);
void instr_ltosval_call_builtin_and_assign_pop(int32_t constant);

// The current function again with the values above the mark, in a new frame
// ("recur & pop" drops the result); the label is the function's start.
uint8_t *instr_recur(void);
uint8_t *instr_recur_and_pop(void);
// The same when identifier (relative to the context) is the running
// function itself in its own program; else a call of that identifier, which
// reaches an override in a subclass.
uint8_t *instr_cond_recur(int32_t identifier);
// The current function again in the same frame: the values above the mark
// become its first locals and everything above them is popped.
uint8_t *instr_tail_recur(void);
// The current function again with the topmost count values, which the
// caller pushed without a mark, as its exact arguments: "recur <n>" in a new
// frame, "tail recursion <n>" in the same one. The label lies past the
// prologue's handling of the arguments. "recur <n> & pop" drops the result.
uint8_t *instr_recur_n(int32_t count);
uint8_t *instr_recur_n_and_pop(int32_t count);
uint8_t *instr_tail_recur_n(int32_t count);
// "recur if not overloaded" with the topmost count values, pushed without a
// mark, as the exact arguments: the call of the override goes to its start,
// the call of the running function itself past its recursion copy's
// handling of the arguments.
uint8_t *instr_cond_recur_n(int32_t count, int32_t identifier);
}
