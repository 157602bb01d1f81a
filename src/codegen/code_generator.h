// The code generator: turns the syntax tree of one function body into
// instruction records in the instruction buffer, keeping a compile-time count
// of the values the code leaves on the value stack, the labels of every
// jump, what a break, continue or return must undo on its way out, and the
// jump tables of switch statements. Process-wide; used under the compiler
// lock, and re-entered only through the save and restore of the function
// bodies (a compile-time expression inside a body).
#pragma once

#include <cstdint>

struct node_s;
struct local_scope;
struct local_scope_chain;

// Flags of emit_node_code.
constexpr int GEN_LVALUE = 0x1;         // an lvalue (two values) instead of a value
constexpr int GEN_NO_COPY = 0x2;        // only read: constant containers need no copy
constexpr int GEN_DISCARD = 0x4;        // the result is dropped
constexpr int GEN_INDIRECT = 0x8;       // this node only: a variable as an lvalue where it can be one
constexpr int GEN_INDIRECT_BELOW = 0x10; // becomes GEN_INDIRECT for the node it is passed to
constexpr int GEN_NO_COPY_TOP = 0x20;   // a constant container needs a copy only when it holds containers

// Slots of the table of label positions.
constexpr int LABEL_POSITION_SLOTS = 4711;

extern "C" {
// Values the code emitted so far leaves on the value stack.
extern int32_t stack_depth;
// The most values the code emitted since the reset held at once.
extern int32_t deepest_stack_depth;
// The last label handed out; label 0 is the entry of the body.
extern int32_t label_counter;

// The code of a node: the count of values it leaves (0, 1, 2 for an lvalue,
// sums for lists). Sets the compilation's line and file to the node's while
// it works and stack_depth to its value at entry plus the result.
int emit_node_code(node_s *n, int flags);
void adjust_stack_depth(int n);
// Exactly one value: none reports "Void expression for %s"; two is fatal.
int code_single_value(node_s *n, int flags, const char *what);
// "pop" or "pop_n_elems" n; nothing for 0.
void emit_pop_values(int n);

// Records at the compilation's current line and file: their positions.
int32_t emit_code(int32_t opcode);
int32_t emit_code_with_arg(int32_t opcode, int32_t arg);
int32_t emit_code_with_2_args(int32_t opcode, int32_t arg, int32_t arg_2);

int32_t alloc_label(void);
void emit_label(int32_t label);
// Allocates when label is -1, then places it; returns it.
int32_t emit_new_label(int32_t label);
// Allocates when label is -1, emits opcode label; returns it.
int32_t emit_jump_to_label(int32_t opcode, int32_t label);
// An unconditional branch; a short loop body placed at label is appended
// once more before a backward branch.
int32_t emit_branch_to_label(int32_t label);

// A call of the built-in constant of the name ("call builtin" for a native
// function, else "apply"), or the push of its value; an unknown name is a
// compile error.
void emit_builtin_call_by_name(const char *name);
void emit_builtin_constant(const char *name);

// Forgets the per-body state (depth, labels, scopes): done before each body.
void reset_code_generator(void);
}
