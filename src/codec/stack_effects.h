// What each instruction does to the value stack, the mark stack and the
// catches of its frame, and where control goes after it: the facts by which
// decoded byte code is checked before it is assembled.
#pragma once

#include <cstdint>

// How an instruction changes the stacks. Counts of values are in the
// fields of stack_effect; "the first argument" is the instruction's.
enum stack_effect_kind : uint8_t {
    EFFECT_FIXED,        // pops `pops` values, then pushes `pushes`
    EFFECT_MARK,         // pushes `marks` marks at the top, then `pushes` values
    EFFECT_TO_MARK,      // needs `pops` values above the top mark, pops down to
                         // it and drops it, pops `below` more, pushes `pushes`
    EFFECT_POP_ARG,      // pops the first argument's count, pushes `pushes`
    EFFECT_POP_ARG2,     // pops the second argument's count, pushes `pushes`
    EFFECT_LVALUE_PAIRS, // pops the first argument's count of pairs, pushes a pair
    EFFECT_RANGE,        // pops the value and the bounds its flags name, pushes 1
    EFFECT_REARRANGE,    // needs the sum of its arguments' counts; no change
    EFFECT_SPLICE,       // pops an array and pushes its elements, a count not known
    EFFECT_MARK_BELOW,   // a mark the first argument's count below the top
    EFFECT_MARK_AT,      // a mark at the local the first argument names
    EFFECT_POP_MARK,     // drops the top mark
    EFFECT_SYNCH_MARK,   // drops the top mark, at which the stack must stand
    EFFECT_FILL,         // pushes values up to the local the first argument names
    EFFECT_INIT_FRAME,   // the frame's locals are the values below: no pops below them
    EFFECT_PROTECT,      // names a local count, at most the frame's locals
    EFFECT_ENTER_CATCH,  // starts a catch (see FLOW_CATCH)
    EFFECT_LEAVE_CATCH,  // ends the innermost catch, then pushes `pushes`
};

// Where control goes after the effect.
enum stack_flow_kind : uint8_t {
    FLOW_NEXT,        // to the next record
    FLOW_JUMP,        // to the label only
    FLOW_BRANCH,      // to the next record, or to the label popping `jump_pops`
                      // and pushing `jump_pushes` in place of `pops` and `pushes`
    FLOW_RETURN,      // out of the function with the top value
    FLOW_RETURN_IF,   // out with the top value, or on having popped it
    FLOW_SWITCH,      // to the labels of the "pointer" records that follow
    FLOW_CATCH,       // into the block, or to the label with the catch's value
    FLOW_CALL_SELF,   // to the next record; the label starts a new frame
    FLOW_JUMP_SELF,   // to the label only, which starts the frame over
    FLOW_CALL_ENTRY,  // to the next record; the label goes on in a new frame
                      // holding just the first argument's count of values
    FLOW_JUMP_ENTRY,  // to the label only, which goes on in the frame left
                      // holding just the first argument's count of values
};

struct stack_effect {
    stack_effect_kind kind;
    stack_flow_kind flow;
    int8_t pops, pushes, below, marks, jump_pops, jump_pushes;
    bool known; // false for a code without an entry
};

// The entry of a code (an entry with `known` false when it has none).
const stack_effect &stack_effect_of(int32_t code);
