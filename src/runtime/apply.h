// Call frames and the apply layer: every call of a callable value goes
// through here; it leaves exactly one result where the callee (APPLY_STACK)
// or its first argument (the other kinds) stood.
#pragma once

#include <cstddef>
#include <cstdint>

#include "program/callable.h"
#include "values/svalue.h"

struct object;
struct program;
struct inherit;

struct vesk_frame {
    int32_t refs;        // 1 for the running call; closures add more
    int32_t args;        // arguments passed
    uint16_t fun;        // reference number of the running function in current_program
    uint16_t num_locals; // values in the heap copy (VESK_FRAME_MALLOCED_LOCALS)
    uint16_t num_args;   // arguments as the function sees them
    uint16_t flags;
    vesk_frame *next;    // the calling frame
    vesk_frame *scope;   // counted: the frame of the lexically enclosing function, or null
    uint8_t *pc;         // the code position; 0 for native functions
    uint8_t *return_addr; // where generated code resumes in the caller after an inline call
    svalue *locals;      // the first argument and local variable, or the heap copy
    svalue *save_sp;     // where the result goes when the call ends
    svalue *expendible;  // end of the frame's variables
    svalue **save_mark_sp; // the mark-stack position to restore on return
    svalue **mark_sp_base; // the mark-stack position at entry
    object *current_object;   // counted
    program *current_program; // counted
    inherit *context;    // the inherit of current_program that defines the function
    char *current_storage; // that inherit's storage inside current_object
};

// Frame flags.
constexpr uint16_t VESK_FRAME_RETURN_INTERNAL = 0x1; // entered by an inline call from generated code
constexpr uint16_t VESK_FRAME_RETURN_POP = 0x2;      // the result is dropped on return
// current_object and current_program are the calling frame's, which holds
// them for this frame's whole life: this frame takes no references to them.
constexpr uint16_t VESK_FRAME_SHARED_CONTEXT = 0x4;
constexpr uint16_t VESK_FRAME_MALLOCED_LOCALS = 0x8000;

// Frames are taken from blocks of this many.
constexpr size_t VESK_FRAMES_PER_BLOCK = 227;

// What a direct call of a compiled function needs, found once for a
// program: the reference, the inherit that defines it and its code.
struct known_function {
    int fun;
    inherit *context;
    uint8_t *pc;
};

enum apply_type : int {
    APPLY_STACK = 0,         // the callee is the value just below the arguments
    APPLY_SVALUE = 1,        // the callee is the given value
    APPLY_SVALUE_STRICT = 2, // the same, but a native callee that leaves nothing leaves nothing
    APPLY_LOW = 3,           // an object and a reference number
};

extern "C" {
// A frame with refs 1, flags 0 and next, scope and pc null; the taker sets
// the rest.
vesk_frame *alloc_vesk_frame(void);
// Releases current_object and current_program (unless the frame shares
// them with its caller) and scope, then returns the frame to the free list.
void really_free_vesk_frame(vesk_frame *f);
// For a frame whose refs reached 0: releases its heap copy of locals, then
// really_free_vesk_frame.
void release_vesk_frame(vesk_frame *f);
// One more reference to the frame, which may now outlive its call: a frame
// that shares its caller's object and program takes its own references.
void keep_vesk_frame(vesk_frame *f);
// Pushes a frame that runs no function, as event handlers and the collector
// need: for o and p (each counted when not null), with no arguments or
// locals; it becomes the current frame. Context and storage start null.
vesk_frame *push_native_frame(object *o, program *p);
// Another call of the current frame's function, whose args arguments are
// the topmost values, after the call checks (the thread check counts the
// call; the stacks need room for it): pushes a frame, made current with the
// given flags and pc label, that shares the current frame's object and
// program, which that frame holds until the new one has returned, and its
// lexical scope. Returns label.
uint8_t *enter_self_call(int args, uint16_t flags, uint8_t *label);
// Pops the current frame: one reference less; a frame still referenced keeps
// a heap copy of its variables. frame_pointer becomes the frame's next.
void pop_vesk_frame(void);
// Frames made so far and the bytes of their blocks.
void count_memory_in_vesk_frames(size_t *num, size_t *bytes);

// Calls the callee: arg1 is the callee (APPLY_SVALUE kinds; unused for
// APPLY_STACK) or the object (APPLY_LOW, with the reference number fun).
// Returns null when the call is complete, or the code address of a compiled
// function whose frame (flags 0) is now current: generated code jumps there,
// and the function's return leaves its result where the callee or its first
// argument stood.
uint8_t *low_mega_apply(apply_type type, int args, void *arg1, int fun);
// low_mega_apply(APPLY_LOW, args, o, fun), with a shorter path for a
// compiled function of o.
uint8_t *low_apply_function(object *o, int fun, int args);
// Fills k for reference fun of p when low_apply_known_function may call it:
// a compiled function (not an alias) with code, in a finished program that
// is no trampoline; false otherwise.
bool find_known_function(program *p, int fun, known_function *k);
// low_apply_function for a function that find_known_function found in o's
// program, whose frame gets save_sp as the place of the result and the
// given flags besides its own; never null, as the function is compiled. A
// frame whose object and program are its caller's takes no references to
// them.
uint8_t *low_apply_known_function(object *o, const known_function *k, int args, svalue *save_sp,
                                  uint16_t flags);
// A complete call; checks native-stack room first and runs a compiled callee
// through eval_instruction, then low_return.
void mega_apply(apply_type type, int args, void *arg1, int fun);

// Calls the value with the topmost args values; an UNDEFINED callee pops
// them and gives 0.
void apply_svalue(svalue *callee, int args);
// The script function: calls the value below its arguments.
void call_function(int args);
// apply_svalue under its own recovery point. A throw that lands there
// leaves the integer 0 as the result and 0 as the answer, and is reported
// through call_handle_error when handle_errors is set (else it stays in
// throw_value); 1 otherwise.
int safe_apply_svalue(svalue *callee, int args, int handle_errors);

// The returns of compiled functions, which leave at least one value above
// the frame's save_sp: keep the topmost there; drop every value (both then
// destruct pending objects); or, for a tail call, replace the caller's frame
// by the current one.
void low_return(void);
void low_return_pop(void);
void low_return_unlink(void);
}
