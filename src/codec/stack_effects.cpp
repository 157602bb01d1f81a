/*
 * Maps an instruction code to its effect on the stacks and on control flow. Small constexpr
 * builders make the entries, which are listed by code in effect_rows in no required order. At
 * compile time the rows are checked against the instruction list and spread into an array indexed
 * by code, so that stack_effect_of needs only a range check and one array access. A new
 * instruction with a routine does not compile until it has a row here. All the data is constant,
 * so nothing has to be set up before the first lookup.
 */
#include "codec/stack_effects.h"

#include <array>
#include <cstddef>

#include "runtime/opcodes.h"

namespace {

// Carries its own code, so a row's place in the list has no meaning; effects_by_code puts the
// effect where its code belongs.
struct effect_row {
    int32_t code;
    stack_effect effect;
};

// The base of the other builders, and what marks an entry as known. Fields not given here stay 0,
// so a kind that needs marks, `below` or jump counts has them set afterwards by its own builder.
constexpr stack_effect effect(stack_effect_kind kind, int pops = 0, int pushes = 0, stack_flow_kind flow = FLOW_NEXT) {
    // The order is that of the struct's fields, with the flow second although it is the last
    // parameter. The casts are required, as braces do not allow an int parameter to narrow to
    // int8_t.
    return {kind, flow, int8_t(pops), int8_t(pushes), 0, 0, 0, 0, true};
}
// The pops are also a demand on the depth: fixed(2, 3), as for F_LTOSVAL, raises the depth by 1
// but needs two values to be there first.
constexpr stack_effect fixed(int pops, int pushes, stack_flow_kind flow = FLOW_NEXT) {
    return effect(EFFECT_FIXED, pops, pushes, flow);
}
// The marks come before the values, so what the instruction pushes lies above its mark.
// F_MARK_AND_CONST0 is mark(1, 1): at depth 4 it leaves a mark at 4 and a depth of 5, and a
// following call to the mark takes that one value.
constexpr stack_effect mark(int marks, int pushes) {
    stack_effect e = effect(EFFECT_MARK, 0, pushes);
    e.marks = int8_t(marks);
    return e;
}
// A call of the values above the top mark: at least `above` of them.
constexpr stack_effect to_mark(int above, int pushes, stack_flow_kind flow = FLOW_NEXT, int below = 0) {
    // Here `pops` is a minimum and not the number popped. F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN needs
    // 1 value above the mark and has `below` 2: with the mark at 6 and a depth of 9, it pops three
    // values to reach the mark, then the lvalue pair to reach 4, and pushes the result, leaving 5.
    stack_effect e = effect(EFFECT_TO_MARK, above, pushes, flow);
    e.below = int8_t(below);
    return e;
}
// The first two counts hold when control falls through, the last two when it jumps. F_LAND is
// branch(1, 0, 1, 1): from depth 5 the next record starts at 4 and the label at 5, where the
// tested value is the result. F_BRANCH_AND_POP_WHEN_ZERO is the reverse, 5 at the next record and
// 4 at the label.
constexpr stack_effect branch(int pops, int pushes, int jump_pops, int jump_pushes) {
    stack_effect e = fixed(pops, pushes, FLOW_BRANCH);
    e.jump_pops = int8_t(jump_pops);
    e.jump_pushes = int8_t(jump_pushes);
    return e;
}
// For branches that leave the same depth on both paths. The loops use equal counts, as in
// same_branch(3, 3), to demand three values without changing the depth.
constexpr stack_effect same_branch(int pops, int pushes) { return branch(pops, pushes, pops, pushes); }

constexpr stack_effect push1 = fixed(0, 1);
constexpr stack_effect push2 = fixed(0, 2);
// Differs from unary, which also leaves the depth unchanged but needs a value on the stack.
constexpr stack_effect none = fixed(0, 0);
constexpr stack_effect unary = fixed(1, 1);
constexpr stack_effect binary = fixed(2, 1);
constexpr stack_effect pop1 = fixed(1, 0);

// Every code the byte-code reader accepts: the rows with a routine and the
// pseudo codes the assembler knows.
constexpr effect_row effect_rows[] = {
    {F_UNDEFINED, push1}, {F_CONST0, push1}, {F_CONST1, push1},
    {F_MARK_AND_CONST0, mark(1, 1)}, {F_MARK_AND_CONST1, mark(1, 1)},
    {F_CONST_1, push1}, {F_BIGNUM, push1}, {F_NUMBER, push1}, {F_NUMBER64, push1}, {F_NEG_NUMBER, push1},
    {F_CONSTANT, push1}, {F_REARRANGE, effect(EFFECT_REARRANGE)}, {F_MARK_AND_STRING, mark(1, 1)},
    {F_STRING, push1}, {F_ARROW_STRING, push1}, {F_LOOKUP_LFUN, unary}, {F_LFUN, push1}, {F_TRAMPOLINE, push1},
    {F_MARK_AND_GLOBAL, mark(1, 1)}, {F_GLOBAL, push1}, {F_PRIVATE_GLOBAL, push1},
    {F_PRIVATE_IF_DIRECT_GLOBAL, push1}, {F_ASSIGN_PRIVATE_IF_DIRECT_GLOBAL, unary},
    {F_ASSIGN_PRIVATE_TYPED_GLOBAL_AND_POP, pop1}, {F_ASSIGN_PRIVATE_TYPED_GLOBAL, unary},
    {F_PRIVATE_TYPED_GLOBAL, push1}, {F_MARK_AND_EXTERNAL, mark(1, 1)}, {F_EXTERNAL, push1},
    {F_EXTERNAL_LVALUE, push2}, {F_MARK_AND_LOCAL, mark(1, 1)}, {F_LOCAL, push1}, {F_2_LOCALS, push2},
    {F_LOCAL_2_LOCAL, none}, {F_LOCAL_2_GLOBAL, none}, {F_GLOBAL_2_LOCAL, none}, {F_LOCAL_LVALUE, push2},
    {F_LEXICAL_LOCAL, push1}, {F_LEXICAL_LOCAL_LVALUE, push2}, {F_ARRAY_LVALUE, effect(EFFECT_LVALUE_PAIRS)},
    {F_CLEAR_N_LOCAL, none}, {F_CLEAR_LOCAL, none}, {F_ADD_LOCALS_AND_POP, none}, {F_ADD_LOCAL_INT_AND_POP, none},
    {F_ADD_LOCAL_INT, push1}, {F_INC_LOCAL, push1}, {F_POST_INC_LOCAL, push1}, {F_INC_LOCAL_AND_POP, none},
    {F_DEC_LOCAL, push1}, {F_POST_DEC_LOCAL, push1}, {F_DEC_LOCAL_AND_POP, none},
    // The lvalue readers insert the value below what lies above the pair.
    {F_LTOSVAL, fixed(2, 3)}, {F_LTOSVAL2_AND_FREE, fixed(3, 4)}, {F_LTOSVAL3_AND_FREE, fixed(4, 5)},
    {F_LTOSVAL_AND_FREE, fixed(2, 3)}, {F_ADD_TO, fixed(3, 1)}, {F_ADD_TO_AND_POP, fixed(3, 0)},
    {F_GLOBAL_LVALUE, push2}, {F_INC, fixed(2, 1)}, {F_DEC, fixed(2, 1)}, {F_POST_DEC_AND_POP, fixed(2, 0)},
    {F_POST_INC_AND_POP, fixed(2, 0)}, {F_POST_INC, fixed(2, 1)}, {F_POST_DEC, fixed(2, 1)},
    {F_ASSIGN_LOCAL, unary}, {F_ASSIGN, fixed(3, 1)}, {F_ASSIGN_INDICES, binary}, {F_ASSIGN_ALL_INDICES, binary},
    {F_APPLY_ASSIGN_LOCAL_AND_POP, to_mark(0, 0)}, {F_APPLY_ASSIGN_LOCAL, to_mark(0, 1)},
    {F_ASSIGN_AND_POP, fixed(3, 0)}, {F_ASSIGN_LOCAL_AND_POP, pop1}, {F_ASSIGN_LOCAL_NUMBER_AND_POP, none},
    {F_ADD_ASSIGN_LOCAL_AND_POP, fixed(2, 0)},
    {F_ASSIGN_GLOBAL, unary}, {F_ASSIGN_GLOBAL_AND_POP, pop1}, {F_ASSIGN_PRIVATE_GLOBAL_AND_POP, pop1},
    {F_ASSIGN_PRIVATE_GLOBAL, unary}, {F_ASSIGN_GLOBAL_NUMBER_AND_POP, none}, {F_POP_VALUE, pop1},
    {F_POP_N_ELEMS, effect(EFFECT_POP_ARG)}, {F_MARK2, mark(2, 0)}, {F_SYNCH_MARK, mark(1, 0)},
    {F_MARK, mark(1, 0)}, {F_MARK_X, effect(EFFECT_MARK_BELOW)}, {F_POP_MARK, effect(EFFECT_POP_MARK)},
    {F_POP_TO_MARK, to_mark(0, 0)}, {F_CLEANUP_SYNCH_MARK, effect(EFFECT_SYNCH_MARK)},
    {F_POP_SYNCH_MARK, effect(EFFECT_SYNCH_MARK)}, {F_CLEAR_STRING_SUBTYPE, unary},
    {F_BRANCH, fixed(0, 0, FLOW_JUMP)}, {F_BRANCH_IF_NOT_LOCAL_ARROW, same_branch(0, 0)},
    {F_BRANCH_WHEN_ZERO, same_branch(1, 0)}, {F_QUICK_BRANCH_WHEN_ZERO, same_branch(1, 0)},
    {F_QUICK_BRANCH_WHEN_NON_ZERO, same_branch(1, 0)}, {F_BRANCH_WHEN_NON_ZERO, same_branch(1, 0)},
    {F_BRANCH_IF_TYPE_IS_NOT, same_branch(1, 0)}, {F_BRANCH_IF_LOCAL, same_branch(0, 0)},
    {F_BRANCH_IF_NOT_LOCAL, same_branch(0, 0)}, {F_BRANCH_WHEN_EQ, same_branch(2, 0)},
    {F_BRANCH_WHEN_NE, same_branch(2, 0)}, {F_BRANCH_WHEN_LT, same_branch(2, 0)},
    {F_BRANCH_WHEN_LE, same_branch(2, 0)}, {F_BRANCH_WHEN_GT, same_branch(2, 0)},
    {F_BRANCH_WHEN_GE, same_branch(2, 0)},
    // These keep the tested value on the path where it is the result.
    {F_BRANCH_AND_POP_WHEN_ZERO, branch(1, 1, 1, 0)}, {F_BRANCH_AND_POP_WHEN_NON_ZERO, branch(1, 1, 1, 0)},
    {F_LAND, branch(1, 0, 1, 1)}, {F_LOR, branch(1, 0, 1, 1)},
    {F_EQ_OR, branch(2, 0, 2, 1)}, {F_EQ_AND, branch(2, 0, 2, 1)},
    {F_CATCH, effect(EFFECT_ENTER_CATCH, 0, 0, FLOW_CATCH)}, {F_ESCAPE_CATCH, effect(EFFECT_LEAVE_CATCH)},
    {F_EXIT_CATCH, effect(EFFECT_LEAVE_CATCH, 0, 1)},
    {F_SWITCH, fixed(1, 0, FLOW_SWITCH)}, {F_SWITCH_ON_INDEX, fixed(2, 0, FLOW_SWITCH)},
    {F_SWITCH_ON_LOCAL, fixed(0, 0, FLOW_SWITCH)},
    // The loops work on the state below the top: limit and lvalue pair,
    // the times left, or what a foreach keeps.
    {F_INC_LOOP, same_branch(3, 3)}, {F_DEC_LOOP, same_branch(3, 3)}, {F_INC_NEQ_LOOP, same_branch(3, 3)},
    {F_DEC_NEQ_LOOP, same_branch(3, 3)}, {F_LOOP, branch(1, 0, 1, 1)}, {F_FOREACH, same_branch(4, 4)},
    {F_GET_ITERATOR, unary}, {F_FOREACH_START, same_branch(5, 5)}, {F_FOREACH_LOOP, same_branch(5, 5)},
    {F_RETURN_LOCAL, fixed(0, 1, FLOW_RETURN)}, {F_RETURN_IF_TRUE, fixed(1, 0, FLOW_RETURN_IF)},
    {F_RETURN_1, fixed(0, 1, FLOW_RETURN)}, {F_RETURN_0, fixed(0, 1, FLOW_RETURN)},
    {F_RETURN, fixed(0, 0, FLOW_RETURN)}, {F_DUMB_RETURN, fixed(0, 0, FLOW_RETURN)},
    {F_NEGATE, unary}, {F_COMPL, unary}, {F_NOT, unary}, {F_LSH, binary}, {F_RSH, binary}, {F_EQ, binary},
    {F_NE, binary}, {F_GT, binary}, {F_GE, binary}, {F_LT, binary}, {F_LE, binary}, {F_ADD, binary},
    {F_ADD_INTS, binary}, {F_ADD_FLOATS, binary}, {F_SUBTRACT, binary}, {F_AND, binary}, {F_OR, binary},
    {F_XOR, binary}, {F_MULTIPLY, binary}, {F_DIVIDE, binary}, {F_MOD, binary}, {F_SUBTRACT_INT, unary},
    {F_AND_INT, unary}, {F_OR_INT, unary}, {F_XOR_INT, unary}, {F_MULTIPLY_INT, unary}, {F_DIVIDE_INT, unary},
    {F_MOD_INT, unary}, {F_RSH_INT, unary}, {F_LSH_INT, unary}, {F_ADD_INT, unary}, {F_ADD_NEG_INT, unary},
    {F_PUSH_ARRAY, effect(EFFECT_SPLICE)},
    // Appending: the lvalue pair, a slot for its value, then the values.
    {F_APPEND_ARRAY, to_mark(3, 1)}, {F_APPEND_MAPPING, to_mark(3, 1)},
    {F_LOCAL_LOCAL_INDEX, push1}, {F_LOCAL_INDEX, unary}, {F_GLOBAL_LOCAL_INDEX, push1},
    {F_LOCAL_ARROW, push1}, {F_ARROW, unary}, {F_LOCAL_TYPED_ARROW, push1}, {F_TYPED_ARROW, unary},
    {F_TYPED_MEMBER_UPDATE, binary}, {F_TYPED_MEMBER_UPDATE_AND_POP, fixed(2, 0)},
    {F_TYPED_MEMBER_ASSIGN, binary}, {F_TYPED_MEMBER_ASSIGN_AND_POP, fixed(2, 0)}, {F_TYPED_MEMBER_STEP, unary},
    {F_TYPED_MEMBER_POST_STEP, unary}, {F_TYPED_MEMBER_STEP_AND_POP, pop1}, {F_STRING_INDEX, unary}, {F_POS_INT_INDEX, unary},
    {F_NEG_INT_INDEX, unary}, {F_INDEX, binary}, {F_MAGIC_INDEX, push1}, {F_MAGIC_SET_INDEX, push1},
    {F_MAGIC_INDICES, push1}, {F_MAGIC_VALUES, push1}, {F_CAST, binary}, {F_CAST_TO_INT, unary},
    {F_CAST_TO_STRING, unary}, {F_SOFT_CAST, binary}, {F_RANGE, effect(EFFECT_RANGE)}, {F_COPY_VALUE, unary},
    {F_INDIRECT, binary}, {F_SIZEOF, unary}, {F_SIZEOF_STRING, unary}, {F_SIZEOF_LOCAL, push1},
    {F_SIZEOF_LOCAL_STRING, push1}, {F_SSCANF, effect(EFFECT_POP_ARG, 0, 1)},
    // Calls: of the values above the top mark, of a fixed count, or with
    // the mark and no arguments; "and pop" leaves nothing.
    {F_CALL_LFUN, to_mark(0, 1)}, {F_CALL_LFUN_N, effect(EFFECT_POP_ARG2, 0, 1)},
    {F_CALL_LFUN_N_AND_POP, effect(EFFECT_POP_ARG2, 0, 0)},
    {F_CALL_LFUN_AND_POP, to_mark(0, 0)}, {F_CALL_LFUN_AND_RETURN, to_mark(0, 1, FLOW_RETURN)},
    {F_MARK_CALL_LFUN, push1}, {F_MARK_CALL_LFUN_AND_POP, none}, {F_MARK_CALL_LFUN_AND_RETURN, fixed(0, 1, FLOW_RETURN)},
    {F_APPLY, to_mark(0, 1)}, {F_APPLY_AND_POP, to_mark(0, 0)}, {F_APPLY_AND_RETURN, to_mark(0, 1, FLOW_RETURN)},
    {F_MARK_APPLY, push1}, {F_MARK_APPLY_AND_POP, none}, {F_MARK_APPLY_AND_RETURN, fixed(0, 1, FLOW_RETURN)},
    // The called value and the object called are the first above the mark.
    {F_CALL_FUNCTION, to_mark(1, 1)}, {F_CALL_FUNCTION_AND_POP, to_mark(1, 0)},
    {F_CALL_FUNCTION_AND_RETURN, to_mark(1, 1, FLOW_RETURN)}, {F_CALL_OTHER, to_mark(1, 1)},
    {F_CALL_OTHER_AND_POP, to_mark(1, 0)}, {F_CALL_OTHER_AND_RETURN, to_mark(1, 1, FLOW_RETURN)},
    {F_CALL_BUILTIN, to_mark(0, 1)}, {F_CALL_BUILTIN_AND_POP, to_mark(0, 0)},
    {F_CALL_BUILTIN_AND_RETURN, to_mark(0, 1, FLOW_RETURN)}, {F_MARK_CALL_BUILTIN, push1},
    {F_MARK_CALL_BUILTIN_AND_POP, none}, {F_MARK_CALL_BUILTIN_AND_RETURN, fixed(0, 1, FLOW_RETURN)},
    {F_CALL_BUILTIN1, unary}, {F_CALL_BUILTIN_N, effect(EFFECT_POP_ARG2, 0, 1)},
    {F_APPLY_N, effect(EFFECT_POP_ARG2, 0, 1)}, {F_CALL_BUILTIN1_AND_POP, pop1},
    // The lvalue pair lies below the mark, its value is the first argument.
    {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, to_mark(1, 1, FLOW_NEXT, 2)},
    {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP, to_mark(1, 0, FLOW_NEXT, 2)},
    {F_COND_RECUR, to_mark(0, 1, FLOW_CALL_SELF)}, {F_RECUR, to_mark(0, 1, FLOW_CALL_SELF)},
    {F_RECUR_AND_POP, to_mark(0, 0, FLOW_CALL_SELF)}, {F_TAIL_RECUR, to_mark(0, 0, FLOW_JUMP_SELF)},
    {F_RECUR_N, effect(EFFECT_POP_ARG, 0, 1, FLOW_CALL_ENTRY)},
    {F_TAIL_RECUR_N, effect(EFFECT_POP_ARG, 0, 0, FLOW_JUMP_ENTRY)},
    {F_COND_RECUR_N, effect(EFFECT_POP_ARG, 0, 1, FLOW_CALL_ENTRY)},
    {F_RECUR_N_AND_POP, effect(EFFECT_POP_ARG, 0, 0, FLOW_CALL_ENTRY)},
    {F_THIS_OBJECT, push1}, {F_UNDEFINEDP, unary}, {F_DESTRUCTEDP, unary}, {F_ZERO_TYPE, unary},
    {F_SWAP, fixed(2, 2)}, {F_DUP, fixed(1, 2)}, {F_THIS, push1}, {F_MAGIC_TYPES, push1},
    {F_INIT_FRAME, effect(EFFECT_INIT_FRAME)}, {F_PROTECT_STACK, effect(EFFECT_PROTECT)},
    {F_FILL_STACK, effect(EFFECT_FILL)}, {F_MARK_AT, effect(EFFECT_MARK_AT)},
    // Pseudo codes: labels, alignment and "pointer" records are handled by
    // the check itself; a return leaving a catch returns.
    {F_ENTRY, none}, {F_NOP, none}, {F_START_FUNCTION, none}, {F_NOTREACHED, none},
    {F_ALIGN, none}, {F_LABEL, none}, {F_POINTER, none}, {catch_return, fixed(0, 0, FLOW_RETURN)},
};

// Pairs a code with the source text of its routine, which is all the check below needs; no routine
// is referred to or called.
struct routine_row {
    int32_t code;
    const char *routine;
};

// The # operator turns the routine column into text, so an instruction without a routine shows up
// as the string "nullptr".
constexpr routine_row routine_rows[] = {
#define VESK_ROUTINE_NAME(code, id, name, flags, a1, a2, a3, routine) {code, #routine},
    VESK_INSTRUCTION_ROWS(VESK_ROUTINE_NAME)
#undef VESK_ROUTINE_NAME
};

// A string comparison written out because strcmp cannot be used in a constant expression.
constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    // The loop stops at the first difference or at the end of a. For "ab" and "abc" it stops with
    // a at its terminator and b at 'c', so they differ; only two terminators, or none reached, can
    // compare equal here if both texts ended together.
    return *a == *b;
}

// A linear search, run only during compilation by the assertion below. It tells whether a row
// exists, not whether there is just one.
constexpr bool has_effect_row(int32_t code) {
    for (const effect_row &r : effect_rows)
        if (r.code == code) return true;
    return false;
}

// Codes without a routine are passed over, so leaving one out of effect_rows is not an error here;
// its table entry then has `known` false.
constexpr bool every_routine_has_an_effect() {
    for (const routine_row &r : routine_rows)
        if (!same_text(r.routine, "nullptr") && !has_effect_row(r.code)) return false;
    return true;
}
static_assert(every_routine_has_an_effect(), "an instruction with a routine has no stack effect");

// Guards the subtraction in effects_by_code, where a code below the first would turn into a huge
// index. The lower bound is included and the upper is not: with a first code of 100 and a size of
// 10, codes 100 to 109 would pass.
constexpr bool codes_in_table() {
    for (const effect_row &r : effect_rows)
        if (r.code < FIRST_OPCODE_TABLE_CODE || r.code >= FIRST_OPCODE_TABLE_CODE + int32_t(OPCODE_TABLE_SIZE))
            return false;
    return true;
}
static_assert(codes_in_table());

constexpr std::array<stack_effect, OPCODE_TABLE_SIZE> effects_by_code() {
    // The empty braces zero every entry. A code without a row therefore reads as EFFECT_FIXED with
    // FLOW_NEXT and no pops or pushes, just like a true no-op, and only `known` tells them apart.
    std::array<stack_effect, OPCODE_TABLE_SIZE> table{};
    // If a code had two rows, the later one would replace the earlier.
    for (const effect_row &r : effect_rows) table[size_t(r.code - FIRST_OPCODE_TABLE_CODE)] = r.effect;
    return table;
}

constexpr std::array<stack_effect, OPCODE_TABLE_SIZE> effects = effects_by_code();
// Has static storage, so the reference given out for a code outside the table stays valid.
constexpr stack_effect no_effect{};
} // namespace

// Accepts any number, negative ones included. Callers must test `known` before using the other
// fields, since an unknown code otherwise looks like an instruction that does nothing.
const stack_effect &stack_effect_of(int32_t code) {
    // The range is tested before the code is made an index, with the same bounds as
    // codes_in_table.
    if (code < FIRST_OPCODE_TABLE_CODE || code >= FIRST_OPCODE_TABLE_CODE + int32_t(OPCODE_TABLE_SIZE))
        return no_effect;
    return effects[size_t(code - FIRST_OPCODE_TABLE_CODE)];
}
