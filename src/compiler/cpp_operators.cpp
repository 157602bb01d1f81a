/*
 * Implements arithmetic, bitwise, comparison, indexing and unary operators on the interpreter's
 * value stack. A binary operator finds its left operand in the second slot and its right one on
 * top, and replaces both by one result. Integers are computed as INT64, and most results are then
 * narrowed when they fit. Operands are checked before anything is popped, so an error is raised
 * with them still on the stack.
 */
#include "compiler/cpp_operators.h"

#include "base/fatal.h"
#include "program/object_index.h"
#include "runtime/bignum.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/stralloc.h"
#include "values/svalue_compare.h"

namespace {
// Slots count from 1 at the top; for 8 / 2, top(2) is the 8 and top(1) the 2.
svalue *top(int i) { return Vesk_sp() - i; }

bool both_ints() { return top(2)->type == T_INT && top(1)->type == T_INT; }

// Accepts mixed operands, so 3 and 0.5 become 3.0 and 0.5. Callers test both_ints first, which
// keeps integer results from being rounded through double.
bool numbers(double *a, double *b) {
    svalue *x = top(2), *y = top(1);
    if ((x->type != T_INT && x->type != T_FLOAT) || (y->type != T_INT && y->type != T_FLOAT)) return false;
    *a = x->type == T_INT ? double(x->u.integer) : double(x->u.float_number);
    *b = y->type == T_INT ? double(y->u.integer) : double(y->u.float_number);
    return true;
}

void replace_two_by_int64(INT64 v) {
    pop_n_elems(2);
    // A result outside the INT_TYPE range goes to push_int64, because the cast would cut it off.
    if (v >= MIN_INT_TYPE && v <= MAX_INT_TYPE)
        push_int(INT_TYPE(v));
    else
        push_int64(v);
}

void replace_two_by_float(double v) {
    pop_n_elems(2);
    push_float(FLOAT_TYPE(v));
}

void replace_two_by_truth(bool v) {
    pop_n_elems(2);
    push_int(v);
}

// Raising leaves the operator at once, so callers carry on after a failed check without an else.
[[noreturn]] void unsupported(const char *op) { Vesk_error("Bad argument 1 to %s.\n", op); }

// Reads the integer without looking at the type, so both_ints must have held first.
INT64 checked_divisor(const char *op) {
    INT64 d = top(1)->u.integer;
    if (!d) Vesk_error("Division by zero.\n");
    (void)op;
    return d;
}

// Integer division rounding toward minus infinity.
INT64 floor_div(INT64 a, INT64 b) {
    // C++ division truncates toward zero, which is one too high when the signs differ and there is
    // a remainder: -7 / 2 gives -3 and is lowered to -4, while -6 / 2 stays -3.
    INT64 q = a / b;
    if ((a % b) && ((a < 0) != (b < 0))) q--;
    return q;
}

void bitwise(const char *op, INT64 (*f)(INT64, INT64)) {
    if (!both_ints()) unsupported(op);
    replace_two_by_int64(f(top(2)->u.integer, top(1)->u.integer));
}
} // namespace

void cpp_op_multiply(void) {
    double a, b;
    if (both_ints()) return replace_two_by_int64(INT64(top(2)->u.integer) * top(1)->u.integer);
    if (!numbers(&a, &b)) unsupported("`*");
    replace_two_by_float(a * b);
}

void cpp_op_divide(void) {
    double a, b;
    if (both_ints()) return replace_two_by_int64(floor_div(top(2)->u.integer, checked_divisor("`/")));
    if (!numbers(&a, &b)) unsupported("`/");
    // Float division by zero raises as well, instead of giving infinity or NaN.
    if (b == 0) Vesk_error("Division by zero.\n");
    replace_two_by_float(a / b);
}

void cpp_op_mod(void) {
    if (!both_ints()) unsupported("`%");
    INT64 a = top(2)->u.integer, b = checked_divisor("`%");
    // The remainder takes the divisor's sign: -7 and 3 have the quotient -3 and give -7 + 9 = 2,
    // while 7 and -3 give 7 - 9 = -2.
    replace_two_by_int64(a - floor_div(a, b) * b);
}

void cpp_op_and(void) { bitwise("`&", [](INT64 a, INT64 b) { return a & b; }); }
void cpp_op_or(void) { bitwise("`|", [](INT64 a, INT64 b) { return a | b; }); }
void cpp_op_xor(void) { bitwise("`^", [](INT64 a, INT64 b) { return a ^ b; }); }

void cpp_op_lsh(void) {
    if (!both_ints() || top(1)->u.integer < 0) unsupported("`<<");
    INT64 a = top(2)->u.integer, n = top(1)->u.integer;
    // Zero may be shifted by any count that is not negative, as it stays 0. Smaller counts shift
    // in 64 bits, so 1 << 31 gives 2147483648.
    if (n >= 32 && a) Vesk_error("Shift count too large.\n");
    replace_two_by_int64(n >= 32 ? 0 : a << n);
}

void cpp_op_rsh(void) {
    if (!both_ints() || top(1)->u.integer < 0) unsupported("`>>");
    INT64 a = top(2)->u.integer, n = top(1)->u.integer;
    // From 32 on only the sign is left, as -1 or 0. Smaller shifts keep the sign too: -5 >> 1 is
    // -3.
    replace_two_by_int64(n >= 32 ? (a < 0 ? -1 : 0) : a >> n);
}

void cpp_op_eq(void) { replace_two_by_truth(is_eq(top(2), top(1))); }
void cpp_op_ne(void) { replace_two_by_truth(!is_eq(top(2), top(1))); }
void cpp_op_lt(void) { replace_two_by_truth(is_lt(top(2), top(1))); }
void cpp_op_le(void) { replace_two_by_truth(is_le(top(2), top(1))); }
// Greater is less with the operands swapped, and the next operator treats greater or equal the
// same way.
void cpp_op_gt(void) { replace_two_by_truth(is_lt(top(1), top(2))); }
void cpp_op_ge(void) { replace_two_by_truth(is_le(top(1), top(2))); }

void cpp_op_index(void) {
    svalue *what = top(2), *index = top(1);
    svalue result = {T_INT, 0, {.integer = 0}};
    if (what->type == T_STRING && index->type == T_INT) {
        INT_TYPE i = index->u.integer, len = what->u.string->len;
        // A negative index counts from the end: with length 5, -1 becomes 4, while -6 becomes -1
        // and is refused. The message shows the index as it was given.
        if (i < 0) i += len;
        if (i < 0 || i >= len) Vesk_error("Index %d is out of string range.\n", int(index->u.integer));
        result.u.integer = index_shared_string(what->u.string, i);
    } else if (what->type == T_ARRAY && index->type == T_INT) {
        INT_TYPE i = index->u.integer, len = INT_TYPE(what->u.array->size);
        if (i < 0) i += len;
        if (i < 0 || i >= len) Vesk_error("Index %d is out of array range.\n", int(index->u.integer));
        result = what->u.array->item[i];
        // The element needs its own reference, because popping the array below may free it
        // together with its items.
        add_ref_svalue(&result);
    } else if (what->type == T_MAPPING) {
        mapping_index_no_free(&result, what->u.mapping, index);
    } else if (what->type == T_OBJECT) {
        object_index_no_free(&result, what->u.object, what->subtype, index);
    } else {
        unsupported("`[]");
    }
    pop_n_elems(2);
    move_svalue_to_stack(&result);
}

void cpp_op_negate(void) {
    svalue *v = top(1);
    if (v->type == T_FLOAT) {
        v->u.float_number = -v->u.float_number;
    } else if (v->type == T_INT) {
        // Widening first matters for the lowest value: with a 32-bit INT_TYPE, -2147483648 becomes
        // 2147483648, which no longer fits and goes to push_int64.
        INT64 r = -INT64(v->u.integer);
        pop_stack();
        if (r <= MAX_INT_TYPE)
            push_int(INT_TYPE(r));
        else
            push_int64(r);
    } else {
        unsupported("`-");
    }
}

void cpp_op_compl(void) {
    if (top(1)->type != T_INT) unsupported("`~");
    // Done in place, as the complement of an INT_TYPE fits the same type: ~5 is -6.
    top(1)->u.integer = ~top(1)->u.integer;
}

void cpp_op_not(void) {
    // The truth is read before the pop, which may free the value.
    bool truth = svalue_is_true(top(1));
    pop_stack();
    push_int(!truth);
}
