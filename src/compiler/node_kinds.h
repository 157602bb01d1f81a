// The kinds of syntax-tree nodes. A kind is an instruction_code: most kinds
// are the instruction the code generator emits for the node, a few exist only
// in trees. Also the predicates that tell which operand words hold nodes.
#pragma once

#include <cstdint>

#include "runtime/opcodes.h"

// The kinds that are instructions share the names of the instruction table;
// these exist only in trees.
enum node_kind : uint16_t {
    F_VAL_LVAL_PAIR = 32,  // value_lvalue_pair: value, target
    F_COLON = 58,          // ':' flag node: true alternative (or body), false alternative (or step)
    F_QUESTION = 63,       // '?': condition, ':' node
    F_ARG_LIST = 516,      // first part, second part
    F_COMMA_EXPR = 517,    // sequence: first, second
    F_CASE_RANGE = 520,    // low bound or none, high bound or none
    F_VAL_LVAL = 534,      // value_then_lvalue: value, target(s)
    F_LVALUE_ARRAY_ASSIGN = 536, // values, targets (lvalue_list)
    F_RANGE_FROM_BEG = 538, // index; flag node
    F_RANGE_FROM_END = 539, // index; flag node
    F_RANGE_OPEN = 540,     // flag node
    F_VERSION = 541,        // version_scope: major, minor (integers)
    F_NORMAL_STMT_LABEL = 545, // label name node, statement
    F_CUSTOM_STMT_LABEL = 546, // label name node, loop
    F_AUTO_MAP_MARKER = 551,   // each_marker: marked value
    F_AUTO_MAP = 552,          // mapped_apply: function, arguments
    F_AND_EQ_LVALUE = 554,     // update_assign: soft cast of the operator call, target
};

// The operands of the kinds that are instructions:
// F_UNDEFINED (272) an identifier pass 1 cannot resolve yet; F_CONSTANT
// (282) the value fills both operand words; F_TRAMPOLINE (289) identifier
// number, local_scope of the frame; F_GLOBAL (291) identifier number;
// F_EXTERNAL (299) program id, identifier number (-1: the object itself);
// F_LOCAL (302) local number, lexical depth; F_ARRAY_LVALUE (310)
// lvalue_list or one target; F_INC, F_DEC, F_POST_INC, F_POST_DEC the
// target; F_ASSIGN (336) value, target; F_POP_VALUE (349) value, type void;
// F_CATCH (381) body; F_SWITCH (384) value, body; the counted loops
// F_INC_LOOP to F_DEC_NEQ_LOOP (387-390) value_then_lvalue(limit or end
// value, counter), body; F_LOOP (391) count, body; F_FOREACH (392)
// value_then_lvalue(container, variables), body; F_RETURN (400) value; the
// operators F_COMPL to F_MOD (403-422) become calls; F_PUSH_ARRAY (434) an
// array spliced into an argument list; F_APPEND_ARRAY, F_APPEND_MAPPING
// target, elements; F_ARROW, F_INDEX value, index; the magic kinds (446-449,
// 504) inherit number, levels out (integer constants); F_CAST, F_SOFT_CAST
// value, type constant; F_RANGE (454) value, ':'(low bound, high bound);
// F_SSCANF (461) ':'(flags, argument_list(input, format)), targets; F_APPLY
// (469) function, arguments; F_THIS (503) program id, inherit number (-1:
// the object); F_GET_SET (512) program id, identifier number; the op= kinds
// (514, 515, 523, 527, 529-533, 535) target, value; F_BREAK, F_CONTINUE
// label name or none; F_CASE value; F_DO body, condition; F_FOR condition,
// ':'(body, step); F_LVALUE_LIST (528) target, rest of the list.

// The kind of a freed node record.
constexpr uint16_t FREED_NODE_KIND = 0xFFFF;

// Kinds whose operand words hold no nodes.
constexpr bool kind_holds_no_nodes(uint16_t kind) {
    switch (kind) {
        case F_CONSTANT: case F_TRAMPOLINE: case F_EXTERNAL: case F_LOCAL: case F_THIS:
        case F_GET_SET: case F_VERSION:
            return true;
    }
    return false;
}

// Kinds that are leaves of a tree (a this node, whose operands are
// numbers, is not one).
constexpr bool node_kind_is_terminal(uint16_t kind) {
    return kind != F_THIS && kind_holds_no_nodes(kind);
}

extern "C" {
// Whether the kind is one a tree may hold: the kinds the parser and the
// optimiser build, the operators before make_node turns them into calls,
// and the kinds the code generator emits for node pairs.
int is_tree_node_kind(int kind);
}
