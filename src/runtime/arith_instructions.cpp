#include "runtime/arith_instructions.h"

#include "runtime/operators.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/int_overflow.h"
#include "runtime/interpret.h"
#include "runtime/operators_internal.h"
#include "values/deep_copy.h"
#include "values/mapping_sets.h"
#include "values/svalue_compare.h"

namespace {
svalue *top() { return Vesk_sp() - 1; }

// Replaces the top value by the int.
void replace_top_with_int(INT_TYPE i) {
    free_svalue(top());
    write_int_svalue(top(), i);
}

// Overwrites the top value, an int, by the int.
void put_top_int(INT_TYPE i) { write_int_svalue(top(), i); }

// Replaces the two top values by int 1 or 0.
void replace_two_with_truth(bool truth) {
    pop_n_elems(2);
    push_int(truth ? 1 : 0);
}

// Big integers that fit 64 bits are compared natively while no trace shows
// the calls of their comparison methods.
template <bool or_equal> [[gnu::noinline]] void order_values(const svalue *a, const svalue *b) {
    INT64 deeper, upper;
    if (untraced_small_integer_operands(top() - 1, &deeper, &upper)) {
        INT64 x = a == top() ? upper : deeper, y = a == top() ? deeper : upper;
        return replace_two_with_truth(or_equal ? x <= y : x < y);
    }
    replace_two_with_truth(or_equal ? is_le(a, b) : is_lt(a, b));
}

// Replaces the two top values, a and b in some order, by a < b (a <= b with
// or_equal). Two ints and two floats are compared without calls, so that
// they need no saved registers.
template <bool or_equal> void order_top(const svalue *a, const svalue *b) {
    if (a->type == b->type && (a->type == T_INT || a->type == T_FLOAT)) {
        bool truth = a->type == T_INT
                         ? (or_equal ? a->u.integer <= b->u.integer : a->u.integer < b->u.integer)
                         : (or_equal ? a->u.float_number <= b->u.float_number : a->u.float_number < b->u.float_number);
        svalue *s = --Vesk_sp() - 1;
        write_int_svalue(s, truth);
        return;
    }
    order_values<or_equal>(a, b);
}

// The two top values are equal; big integers that fit 64 bits are compared
// natively while no trace shows the calls of their comparison methods.
bool equal_top() {
    INT64 x, y;
    if (untraced_small_integer_operands(top() - 1, &x, &y)) return x == y;
    return is_eq(top() - 1, top());
}

// An object without a program, or a function value (not a native one)
// whose object has none or that calls a trampoline of a destructed frame.
bool is_destructed(const svalue *v) {
    if (v->type == T_OBJECT) return !v->u.object->prog;
    if (v->type != T_FUNCTION || v->subtype == SUBTYPE_CALLABLE) return false;
    return !v->u.object->prog || is_destructed_trampoline_call(v);
}

// The top int plus the addend in place when the sum fits; else through the
// operators, with `plus` false meaning that the constant is subtracted.
void add_constant(int32_t n, bool plus) {
    svalue *s = top();
    INT_TYPE sum;
    if (s->type == T_INT &&
        !(plus ? int_add_overflow(s->u.integer, n, &sum) : int_sub_overflow(s->u.integer, n, &sum))) {
        write_int_svalue(s, sum);
        return;
    }
    push_int(n);
    if (plus) f_add(2);
    else o_subtract();
}

// The reference of the object's _values in the inherit its value names, or
// -1 when it has none or is destructed.
int values_method(const svalue *v) {
    object *o = v->u.object;
    if (!o->prog) return -1;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN__VALUES);
    return ref < 0 ? -1 : ref + seen_as->identifier_level;
}
} // namespace

extern "C" {

void instr_negate(void) {
    svalue *s = top();
    if (s->type == T_INT) {
        if (s->u.integer != MIN_INT_TYPE) {
            write_int_svalue(s, -s->u.integer);
            return;
        }
        // Past 32 bits: made here, or while a trace is on by the big
        // integer's negation, whose call the trace shows.
        if (!Vesk_interpreter_pointer->trace_level) {
            Vesk_sp()--;
            return push_int64(-INT64(MIN_INT_TYPE));
        }
        convert_stack_top_to_bignum();
    } else if (s->type == T_FLOAT) {
        s->u.float_number = -s->u.float_number;
        return;
    }
    o_negate();
}

void instr_not(void) {
    svalue *s = top();
    switch (s->type) {
    case T_INT: write_int_svalue(s, s->u.integer == 0); return;
    case T_OBJECT:
    case T_FUNCTION: replace_top_with_int(!complex_svalue_is_true(s)); return;
    default: replace_top_with_int(0);
    }
}

void instr_eq(void) { replace_two_with_truth(equal_top()); }
void instr_ne(void) { replace_two_with_truth(!equal_top()); }
void instr_lt(void) { order_top<false>(top() - 1, top()); }
void instr_le(void) { order_top<true>(top() - 1, top()); }
void instr_gt(void) { order_top<false>(top(), top() - 1); }
void instr_ge(void) { order_top<true>(top(), top() - 1); }

void instr_add_ints(void) {
    svalue *a = top() - 1, *b = top();
    INT_TYPE sum;
    if (a->type == T_INT && b->type == T_INT && !int_add_overflow(a->u.integer, b->u.integer, &sum)) {
        write_int_svalue(a, sum);
        Vesk_sp()--;
        return;
    }
    f_add(2);
}

void instr_add_floats(void) {
    svalue *a = top() - 1, *b = top();
    if (a->type == T_FLOAT && b->type == T_FLOAT) {
        a->u.float_number = FLOAT_TYPE((long double)a->u.float_number + (long double)b->u.float_number);
        Vesk_sp()--;
        return;
    }
    f_add(2);
}

void instr_subtract_int(int32_t n) {
    INT_TYPE r;
    if (top()->type == T_INT && !int_sub_overflow(top()->u.integer, n, &r)) return put_top_int(r);
    push_int(n);
    o_subtract();
}
void instr_and_int(int32_t n) {
    if (top()->type == T_INT) return put_top_int(top()->u.integer & n);
    push_int(n);
    o_and();
}
void instr_or_int(int32_t n) {
    if (top()->type == T_INT) return put_top_int(top()->u.integer | n);
    push_int(n);
    o_or();
}
void instr_xor_int(int32_t n) {
    if (top()->type == T_INT) return put_top_int(top()->u.integer ^ n);
    push_int(n);
    o_xor();
}
// An int product that leaves 32 bits becomes a big integer at once (64
// bits hold it).
void instr_multiply_int(int32_t n) {
    INT_TYPE r;
    if (top()->type == T_INT) {
        if (!int_mul_overflow(top()->u.integer, n, &r)) return put_top_int(r);
        INT64 product = INT64(top()->u.integer) * n;
        Vesk_sp()--;
        return push_int64(product);
    }
    push_int(n);
    o_multiply();
}
// Division and modulo round toward minus infinity; a zero divisor and the
// one quotient that leaves 32 bits take the operator's path. A float is
// divided by the divisor made a float first, as the general division does.
void instr_divide_int(int32_t n) {
    svalue *s = top();
    if (s->type == T_FLOAT && n != 0) {
        write_float_svalue(s, FLOAT_TYPE(double(s->u.float_number) / double(FLOAT_TYPE(n))));
        return;
    }
    INT_TYPE q;
    if (s->type == T_INT && n != 0 && !int_div_overflow(s->u.integer, n, &q)) {
        if (q * n != s->u.integer && (s->u.integer < 0) != (n < 0)) q--;
        return put_top_int(q);
    }
    push_int(n);
    o_divide();
}
void instr_mod_int(int32_t n) {
    INT_TYPE r;
    if (top()->type == T_INT && n != 0 && !int_mod_overflow(top()->u.integer, n, &r)) {
        if (r != 0 && (r < 0) != (n < 0)) r += n;
        return put_top_int(r);
    }
    push_int(n);
    o_mod();
}
void instr_rsh_int(int32_t n) { push_int(n); o_rsh(); }
void instr_lsh_int(int32_t n) { push_int(n); o_lsh(); }

void instr_add_int(int32_t n) { add_constant(n, true); }
void instr_add_neg_int(int32_t n) { add_constant(n, false); }

void instr_push_array(void) {
    svalue *s = top();
    if (s->type == T_OBJECT) {
        int ref = values_method(s);
        if (ref >= 0) {
            mega_apply(APPLY_LOW, 0, s->u.object, ref);
            if (top()->type != T_ARRAY) Vesk_error("Bad return type from o->_values() in @\n");
            svalue values = *--Vesk_sp();
            free_svalue(s);
            *s = values;
        }
    }
    if (s->type != T_ARRAY) new_error("@", "Bad argument.\n", s, 1, nullptr, 0);
    Vesk_sp()--;
    push_array_items(s->u.array);
}

void instr_append_array(void) { append_to_array_operator(pop_mark_count()); }
void instr_sizeof(void) { replace_top_with_int(vesk_sizeof(top())); }

void instr_sizeof_local(int32_t local) {
    push_int(vesk_sizeof(&Vesk_interpreter_pointer->frame_pointer->locals[local]));
}

void instr_undefinedp(void) {
    svalue *s = top();
    replace_top_with_int(s->type == T_INT && s->subtype == UNDEFINED);
}

void instr_destructedp(void) {
    svalue *s = top();
    replace_top_with_int((s->type == T_INT && s->subtype == SUBTYPE_DESTRUCTED) || is_destructed(s));
}

void instr_zero_type(void) {
    svalue *s = top();
    replace_top_with_int(s->type == T_INT ? s->subtype : is_destructed(s) ? 2 : 0);
}
}
