/*
 * Decides where compiled code goes on after a branch, loop or switch instruction. Operands come
 * from the value stack or from the locals of the current frame; branch routines reduce them to a
 * zero or nonzero answer, while switch routines turn them into a code address. Loop routines keep
 * their state in fixed slots below the stack top between passes, so the loop body must leave the
 * stack at the same height. Plain ints mostly take short paths, and other values go through the
 * general operators, which can call script code.
 */
#include "runtime/branch_instructions.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "values/array_orders.h"
#include "runtime/code_runner.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "classes/iterator_foreach.h"
#include "runtime/operators.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "values/svalue_compare.h"
#include "types/vesk_types.h"

namespace {
vesk_frame *current_frame() { return Vesk_interpreter_pointer->frame_pointer; }
svalue *local_slot(int32_t n) { return current_frame()->locals + n; }
svalue *top() { return Vesk_sp() - 1; }

// The truth of the top value, which is popped.
int pop_truth() {
    // Read before the pop, which may release the last reference to the value.
    int truth = svalue_is_true(top());
    pop_stack();
    return truth;
}

// The payload of the value is 0: the 32 bits of an int or a float, the
// pointer of a counted kind.
bool payload_is_zero(const svalue *s) { return refcounted_type(s->type) ? !s->u.ptr : !s->u.integer; }

// The relation of the value below the top and the top; both are popped.
int pop_compared(int (*relation)(const svalue *, const svalue *), bool swapped) {
    svalue *a = Vesk_sp() - 2, *b = Vesk_sp() - 1;
    int result = swapped ? relation(b, a) : relation(a, b);
    pop_n_elems(2);
    return result;
}

// Gives inequality the same signature as the other relations, so that pop_compared can take it as
// a function pointer.
int is_ne(const svalue *a, const svalue *b) { return !is_eq(a, b); }

// What an object answers through its class's _is_type when asked whether
// it is of the kind: 1 or 0; -1 when it is destructed or has no _is_type.
int object_type_answer(const svalue *s, int tag) {
    object *o = s->u.object;
    if (!o->prog) return -1;
    // The subtype of an object value selects the inherit through which the object is seen. The
    // lookup runs in that inherit's program, so its result must be shifted by identifier_level
    // before the call on the whole object: reference 2 at level 10 becomes 12.
    const inherit *seen_as = &o->prog->inherits[s->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN__IS_TYPE);
    if (ref < 0) return -1;
    push_text(get_name_of_type(tag));
    mega_apply(APPLY_LOW, 1, o, ref + seen_as->identifier_level);
    return pop_truth();
}

enum loop_test { BELOW_LIMIT, ABOVE_LIMIT, NOT_LIMIT };

bool loop_goes_on(const svalue *value, const svalue *limit, loop_test test) {
    switch (test) {
    case BELOW_LIMIT: return is_lt(value, limit);
    case ABOVE_LIMIT: return is_lt(limit, value);
    case NOT_LIMIT:
    default: return !is_eq(value, limit);
    }
}

// The limit below the loop lvalue on top: steps the variable and tests it.
int step_loop(INT_TYPE step, loop_test test) {
    // The lvalue takes two slots, so the limit lies three below the stack pointer. Both pointers
    // stay usable on the slow path, which works above them.
    svalue *limit = Vesk_sp() - 3, *lvalue = Vesk_sp() - 2;
    INT_TYPE next;
    // A local, the common counter, is looked at directly.
    short_svalue *i = lvalue->type != T_SVALUE_PTR    ? get_pointer_if_this_type(lvalue, T_INT)
                      : lvalue->u.lval->type == T_INT ? &lvalue->u.lval->u
                                                      : nullptr;
    if (i) {
        // An overflowing sum is written to next but not to the variable, so the general path below
        // still starts from the old value. With the variable at 4, a step of 1 and a limit of 5, 5
        // is stored and BELOW_LIMIT ends the loop.
        if (limit->type == T_INT && !__builtin_add_overflow(i->integer, step, &next)) {
            i->integer = next;
            switch (test) {
            case BELOW_LIMIT: return next < limit->u.integer;
            case ABOVE_LIMIT: return next > limit->u.integer;
            case NOT_LIMIT:
            default: return next != limit->u.integer;
            }
        }
    }
    // Reached for values other than ints, for a limit that is not an int and on overflow. The sum
    // replaces the value and the step on the stack, is assigned through the lvalue, and stays
    // there until it has been compared with the limit.
    lvalue_to_svalue_no_free(Vesk_sp(), lvalue);
    Vesk_sp()++;
    push_int(step);
    f_add(2);
    assign_lvalue(lvalue, top());
    int goes_on = loop_goes_on(top(), limit, test);
    pop_stack();
    return goes_on;
}

// Where code goes on for the value: the jump-table word that the case
// lookup selects; the table begins at the first multiple of 4 after the
// jump that follows the routine's call.
uint8_t *switch_target(uint8_t *ret, int32_t cases, const svalue *value) {
    const svalue *k = &current_frame()->context->prog->constants[cases].sval;
    ptrdiff_t i = switch_lookup(k->u.array, value);
    // A match at case 1 gives word 3. A value between cases 1 and 2 makes the lookup return ~2,
    // which is -3, and the complement turns that into word 4.
    ptrdiff_t word = i >= 0 ? 2 * i + 1 : 2 * ~i;
    // Adding 5 and clearing the low two bits skips a two-byte jump and rounds up to a multiple of
    // 4: a return address ending in 0 gives a table at 4, one ending in 3 gives 8.
    uint8_t *table = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(ret) + 5) & ~uintptr_t(3));
    uint8_t *at = table + 4 * word;
    int32_t offset;
    memcpy(&offset, at, sizeof offset);
    if (offset < 0) check_threads_on_branch();
    // The offset counts from its own word, not from the start of the table.
    return at + offset;
}
} // namespace

extern "C" {

int instr_branch(void) { return -1; }

int instr_branch_when_zero(void) { return !pop_truth(); }
int instr_branch_when_non_zero(void) { return pop_truth(); }

// Differs from instr_branch_when_zero for a float 0.0, whose payload is zero although it counts as
// true, and for objects, which are not asked for their truth here.
int instr_quick_branch_when_zero(void) {
    bool zero = payload_is_zero(top());
    pop_stack();
    return zero;
}

int instr_quick_branch_when_non_zero(void) {
    bool zero = payload_is_zero(top());
    pop_stack();
    return !zero;
}

int instr_branch_if_type_is_not(int32_t tag) {
    svalue *s = top();
    int answer = s->type == T_OBJECT ? object_type_answer(s, tag) : -1;
    // An answer of 1 means the object passes as the kind, so the branch is not taken; 0 takes it.
    // With -1 the plain tag decides.
    int differs = answer < 0 ? s->type != tag : !answer;
    pop_stack();
    return differs;
}

int instr_branch_if_local(int32_t local) { return svalue_is_true(local_slot(local)); }
int instr_branch_if_not_local(int32_t local) { return !svalue_is_true(local_slot(local)); }

int instr_branch_if_not_local_arrow(int32_t string, int32_t local) {
    // Borrows the program's string without taking a reference, so this temporary must not be
    // freed.
    svalue name = {T_STRING, 1, {.string = current_frame()->context->prog->strings[string]}};
    index_value_no_free(Vesk_sp(), local_slot(local), &name);
    Vesk_sp()++;
    return !pop_truth();
}

int instr_branch_when_eq(void) { return pop_compared(is_eq, false); }
int instr_branch_when_ne(void) { return pop_compared(is_ne, false); }
int instr_branch_when_lt(void) { return pop_compared(is_lt, false); }
int instr_branch_when_le(void) { return pop_compared(is_le, false); }
// Greater-than is asked with the operands exchanged, as b < a: for 5 below 3, is_lt(3, 5) gives 1.
int instr_branch_when_gt(void) { return pop_compared(is_lt, true); }
int instr_branch_when_ge(void) { return pop_compared(is_le, true); }

int instr_branch_and_pop_when_zero(void) {
    if (svalue_is_true(top())) return 0;
    pop_stack();
    return 1;
}

int instr_branch_and_pop_when_non_zero(void) {
    if (!svalue_is_true(top())) return 0;
    pop_stack();
    return 1;
}

int instr_land(void) {
    if (!svalue_is_true(top())) return 1;
    pop_stack();
    return 0;
}

int instr_lor(void) {
    if (svalue_is_true(top())) return 1;
    pop_stack();
    return 0;
}

int instr_eq_or(void) {
    int equal = pop_compared(is_eq, false);
    // Pushed only when the branch is taken; on fall-through both operands are gone, leaving room
    // for the right-hand side to supply the result.
    if (equal) push_int(1);
    return equal;
}

int instr_eq_and(void) {
    int differ = pop_compared(is_ne, false);
    if (differ) push_int(0);
    return differ;
}

int instr_loop(void) {
    // An int count, its common case: counted down while at least 1.
    svalue *count = Vesk_sp() - 1;
    if (count->type == T_INT) {
        // A count of 3 takes the branch three times, leaving 2, 1 and 0; the fourth pass finds 0,
        // drops the slot and falls through.
        if (count->u.integer >= 1) {
            count->u.integer--;
            count->subtype = SUBTYPE_NUMBER;
            return 1;
        }
        Vesk_sp()--;
        return 0;
    }
    push_int(1);
    // For other kinds the pushed 1 serves twice: as the bound of the comparison and, while the
    // count is not below it, as the operand that o_subtract consumes.
    if (!is_lt(Vesk_sp() - 2, Vesk_sp() - 1)) {
        o_subtract();
        return 1;
    }
    pop_n_elems(2);
    return 0;
}

int instr_inc_loop(void) { return step_loop(1, BELOW_LIMIT); }
int instr_dec_loop(void) { return step_loop(-1, ABOVE_LIMIT); }
int instr_inc_neq_loop(void) { return step_loop(1, NOT_LIMIT); }
int instr_dec_neq_loop(void) { return step_loop(-1, NOT_LIMIT); }

int instr_foreach(void) {
    svalue *a = Vesk_sp() - 4, *lvalue = Vesk_sp() - 3, *position = Vesk_sp() - 1;
    if (a->type != T_ARRAY) new_error("foreach", "Bad argument 1.\n", a, 1, nullptr, 0);
    // The size is read again on each pass, so a change of the array's length by the loop body is
    // taken into account.
    if (position->u.integer >= a->u.array->size) return 0;
    assign_lvalue(lvalue, &a->u.array->item[position->u.integer]);
    position->u.integer++;
    return 1;
}

void instr_get_iterator(void) { f_get_iterator(1); }

// The iterator lies below two lvalue pairs, hence five slots down. The result is negated because
// this branch leaves the loop, while the one in instr_foreach_loop continues it.
int instr_foreach_start(void) { return !foreach_step(Vesk_sp()[-5].u.object, 0); }

int instr_foreach_loop(void) { return foreach_step(Vesk_sp()[-5].u.object, 1); }

uint8_t *instr_switch(int32_t cases) {
    // RETURN_ADDRESS has to be taken in this routine, which generated code calls directly; inside
    // switch_target it would name a place in this function. The value is popped after the lookup
    // has read it.
    uint8_t *target = switch_target(RETURN_ADDRESS, cases, top());
    pop_stack();
    return target;
}

uint8_t *instr_switch_on_index(int32_t cases) {
    index_value_no_free(Vesk_sp(), top() - 1, top());
    Vesk_sp()++;
    uint8_t *target = switch_target(RETURN_ADDRESS, cases, top());
    // Removes the container, the index and the fetched value, which was put above them for the
    // lookup.
    pop_n_elems(3);
    return target;
}

uint8_t *instr_switch_on_local(int32_t local, int32_t cases) {
    return switch_target(RETURN_ADDRESS, cases, local_slot(local));
}
}
