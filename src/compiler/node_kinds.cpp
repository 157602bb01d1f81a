/*
 * Answers whether a number is a kind that a syntax tree may hold: one range test covers the
 * operators and a list covers the rest. Nothing but the argument is read, and a number that is in
 * neither, such as the kind of a freed record, gives 0.
 */
#include "compiler/node_kinds.h"

extern "C" {

int is_tree_node_kind(int kind) {
    // Both ends count, so a kind numbered between F_COMPL and F_MOD is accepted without being
    // listed. F_RETURN, at 400, lies below the range and needs its own case.
    if (kind >= F_COMPL && kind <= F_MOD) return 1;
    switch (kind) {
        case F_VAL_LVAL_PAIR: case F_COLON: case F_QUESTION: case F_UNDEFINED: case F_CONSTANT:
        case F_TRAMPOLINE: case F_GLOBAL: case F_EXTERNAL: case F_LOCAL: case F_ARRAY_LVALUE:
        case F_INC: case F_DEC: case F_POST_INC: case F_POST_DEC: case F_ASSIGN: case F_POP_VALUE:
        case F_LAND: case F_LOR: case F_CATCH: case F_SWITCH: case F_INC_LOOP: case F_DEC_LOOP:
        case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP: case F_LOOP: case F_FOREACH: case F_RETURN:
        case F_PUSH_ARRAY: case F_APPEND_ARRAY: case F_APPEND_MAPPING: case F_ARROW: case F_INDEX:
        case F_MAGIC_INDEX: case F_MAGIC_SET_INDEX: case F_MAGIC_INDICES: case F_MAGIC_VALUES:
        case F_MAGIC_TYPES: case F_CAST: case F_SOFT_CAST: case F_RANGE: case F_SSCANF: case F_APPLY:
        case F_THIS: case F_GET_SET: case F_ADD_EQ: case F_AND_EQ: case F_ARG_LIST: case F_COMMA_EXPR:
        case F_BREAK: case F_CASE: case F_CASE_RANGE: case F_CONTINUE: case F_DEFAULT: case F_DIV_EQ:
        case F_DO: case F_FOR: case F_LSH_EQ: case F_LVALUE_LIST: case F_MOD_EQ: case F_MULT_EQ:
        case F_OR_EQ: case F_RSH_EQ: case F_SUB_EQ: case F_VAL_LVAL: case F_XOR_EQ:
        case F_LVALUE_ARRAY_ASSIGN: case F_RANGE_FROM_BEG: case F_RANGE_FROM_END: case F_RANGE_OPEN:
        case F_VERSION: case F_NORMAL_STMT_LABEL: case F_CUSTOM_STMT_LABEL: case F_AUTO_MAP_MARKER:
        case F_AUTO_MAP: case F_AND_EQ_LVALUE:
            return 1;
    }
    return 0;
}
}
