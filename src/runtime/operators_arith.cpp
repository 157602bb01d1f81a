// `-, `*, `/, `% and unary minus over numbers, strings, containers and
// objects.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "program/lfuns.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/array_sets.h"
#include "values/array_text.h"
#include "values/mapping.h"
#include "values/mapping_sets.h"
#include "values/multiset_sets.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {
constexpr const char *SUBTRACT = "`-";
constexpr const char *MULTIPLY = "`*";
constexpr const char *DIVIDE = "`/";
constexpr const char *MOD = "`%";

// Replaces the n topmost values by the value, whose reference it takes.
void replace_top(int n, svalue result) {
    // The operands are released before the result is stored, so the result must hold a reference
    // of its own and must not merely borrow from one of them.
    pop_n_elems(n);
    copy_svalue_words(Vesk_sp()++, &result);
}
void replace_top_by_array(int n, array *a) { replace_top(n, {T_ARRAY, 0, {.array = a}}); }
void replace_top_by_string(int n, vesk_string *s) { replace_top(n, {T_STRING, 0, {.string = s}}); }
void replace_top_by_float(int n, double f) {
    pop_n_elems(n);
    write_float_svalue(Vesk_sp()++, FLOAT_TYPE(f));
}
// The float result of the two number operands at s (nothing to release)
// in their place.
inline void put_float_result(svalue *s, double f) {
    write_float_svalue(s, FLOAT_TYPE(f));
    Vesk_sp() = s + 1;
}
// The int result of the two int operands at s (nothing to release) in
// their place.
inline void put_int_result(svalue *s, INT_TYPE i) {
    write_int_svalue(s, i);
    Vesk_sp() = s + 1;
}
// A float operand, or an int made one as promotion makes it.
inline bool float_operand(const svalue *s, FLOAT_TYPE *f) {
    // On false nothing is written to *f, so a caller may read it only after a true result.
    if (s->type == T_FLOAT) *f = s->u.float_number;
    else if (s->type == T_INT) *f = FLOAT_TYPE(s->u.integer);
    else return false;
    return true;
}
void replace_top_by_int(int n, INT64 i) {
    pop_n_elems(n);
    // push_int_result takes the full 64-bit value and makes a big integer of it when it leaves 32
    // bits; put_int_result has no such step and needs a result that already fits INT_TYPE.
    push_int_result(i);
}

// The left operand's forward method for two operands of the object kind.
void object_with_object(const char *name, int lfun) { call_forward_method(name, lfun, 2); }

// Repetitions and pieces never exceed the sizes of arrays and strings.
[[noreturn]] void too_large(const char *name) {
    Vesk_error("The result of %s() is too large.\n", name);
}

// The count of elements a repetition by the float gives a length: checked
// against negative values and NaN (argument 2 expecting "float(0..)").
ptrdiff_t float_repetition_length(ptrdiff_t len, double f) {
    // The test is a negated comparison because comparisons with NaN are false: NaN is refused here
    // together with the negative values.
    if (!(f >= 0)) bad_operand(MULTIPLY, 2, 2, "float(0..)");
    // An infinite f passes the test above, and infinity times a length of zero is NaN, which the
    // limit test below would let through to the cast.
    if (len == 0) return 0;
    // Rounds to the nearest count, halves upward: 3 elements times 0.5 give 1.5 + 0.5 = 2
    // elements, and 5 times 1.5 give 8.
    double count = std::floor(f * double(len) + 0.5);
    // The limit is tested while the count is still a double, since casting a double beyond the
    // range of the integer type is undefined.
    if (count > double(MAX_INT_TYPE)) too_large(MULTIPLY);
    return ptrdiff_t(count);
}

ptrdiff_t int_repetition_length(ptrdiff_t len, INT_TYPE n) {
    if (n < 0) bad_operand(MULTIPLY, 2, 2, "int(0..)");
    // The product is formed in 64 bits, so that the limit is compared with the true count and not
    // with one that has wrapped around.
    INT64 count = INT64(len) * n;
    if (count > MAX_INT_TYPE) too_large(MULTIPLY);
    return ptrdiff_t(count);
}

// The array repeated and cut to count elements.
array *repeat_array(array *a, ptrdiff_t count) {
    // An empty source always comes with a count of 0 from the two length functions, so the modulo
    // by a->size in the loop never divides by zero.
    array *r = allocate_array(count);
    for (ptrdiff_t i = 0; i < count; i++) {
        // The index wraps around: 3 elements repeated to a count of 7 are taken as 0 1 2 0 1 2 0.
        r->item[i] = a->item[i % a->size];
        // The slot was copied as plain words, so the new array has to count its own reference to
        // the element.
        add_ref_svalue(&r->item[i]);
    }
    // The copies add no type that the source lacks, so its type field still covers them, even when
    // a factor below 1 leaves some elements out.
    r->type_field = a->type_field;
    return r;
}

vesk_string *repeat_string(vesk_string *s, ptrdiff_t count) {
    vesk_string *r = begin_wide_shared_string(count, s->size_shift);
    ptrdiff_t done = 0;
    // A positive count implies a non-empty source, so at least one character is placed here. With
    // done still at 0 the doubling loop below would never advance.
    if (count > 0) {
        ptrdiff_t first = std::min(count, ptrdiff_t(s->len));
        charspan_memcpy(r->str, r->size_shift, s->str, s->size_shift, first);
        done = first;
    }
    // The filled part is copied after itself, doubling.
    while (done < count) {
        // Source and target never overlap, because n is at most done, and memcpy relies on that. A
        // string of 3 characters repeated to 10 is filled to 3, then 6, then by the last 4. Until
        // that last step done is a multiple of the source length, so the pattern continues
        // unbroken.
        ptrdiff_t n = std::min(done, count - done);
        memcpy(r->str + (done << r->size_shift), r->str, size_t(n) << r->size_shift);
        done += n;
    }
    return end_shared_string(r);
}

// Pieces of a length L: h(x) is x + 0.5 truncated toward zero.
ptrdiff_t piece_bound(double x) { return ptrdiff_t(x + 0.5); }

// The number of pieces of length len / |f| that a float divisor gives,
// refusing divisors that are zero or not finite and counts beyond the
// largest array.
ptrdiff_t float_piece_count(ptrdiff_t len, double f) {
    // The errors here take the operands from the top of the stack, so this must run while the
    // dividend and the divisor are still the two topmost values.
    if (f == 0) math_error(DIVIDE, Vesk_sp() - 2, 2, nullptr, "Division by zero.\n");
    if (!std::isfinite(f))
        math_error(DIVIDE, Vesk_sp() - 2, 2, nullptr, "Division by a float that is not finite.\n");
    // A rest counts as a piece of its own, unlike with an int divisor: length 7 by 2.5 is 2.8 and
    // gives 3 pieces. An empty value gives none.
    double count = std::ceil(double(len) / std::fabs(f));
    if (count > double(MAX_INT_TYPE)) too_large(DIVIDE);
    return ptrdiff_t(count);
}

// The [start, end) pieces of a value of length len as new values, which the
// cut function makes; collected into an array.
template <class Cut> array *pieces_by_int(ptrdiff_t len, INT64 n, Cut cut) {
    // n must not be 0, which the caller checks. Being 64 bits wide, it can hold the negated value
    // of even the most negative INT_TYPE.
    INT64 size = n > 0 ? n : -n;
    // Only whole pieces are made, and the sign of n says at which end the rest is dropped. Length
    // 7 by 3 gives [0,3) and [3,6); by -3 the skip is 1 and the pieces are [1,4) and [4,7). o_mod
    // returns the part left out here.
    ptrdiff_t count = ptrdiff_t(len / size), skip = n > 0 ? 0 : ptrdiff_t(len % size);
    array *r = allocate_array(count);
    for (ptrdiff_t k = 0; k < count; k++)
        r->item[k] = cut(skip + k * ptrdiff_t(size), skip + (k + 1) * ptrdiff_t(size));
    return r;
}

template <class Cut> array *pieces_by_float(ptrdiff_t len, double f, Cut cut) {
    // The count is computed before the array is allocated, as this call also raises the errors for
    // unusable divisors.
    ptrdiff_t count = float_piece_count(len, f);
    array *r = allocate_array(count);
    if (f > 0) {
        for (ptrdiff_t i = 0; i < count; i++) {
            // Each bound is rounded from its own multiple of f, so rounding errors do not add up
            // and neighbours share their bound. Length 7 by 2.5 gives [0,3), [3,5) and [5,7).
            ptrdiff_t start = std::min(piece_bound(double(i) * f), len);
            // The last piece ends at len whatever the rounding gives, so no element is lost at the
            // end.
            ptrdiff_t end = i == count - 1 ? len : std::min(piece_bound(double(i + 1) * f), len);
            r->item[i] = cut(start, std::max(start, end));
        }
    } else {
        // A negative divisor measures the pieces from the end of the value, so the odd-sized piece
        // comes first. Length 7 by -2.5 gives [4,7) for i = 1, [2,4) for i = 2 and finally [0,2).
        double g = -f;
        for (ptrdiff_t i = 1; i < count; i++) {
            ptrdiff_t start = std::max(len - piece_bound(double(i) * g), ptrdiff_t(0));
            ptrdiff_t end = std::max(len - piece_bound(double(i - 1) * g), ptrdiff_t(0));
            // i counts from the back, so piece 1 goes into the last slot and the array still reads
            // from front to back.
            r->item[count - i] = cut(start, std::max(start, end));
        }
        // The first piece takes whatever is left, down to position 0. With a count of 0 there is
        // no slot 0 to write.
        if (count > 0) {
            ptrdiff_t end = std::max(len - piece_bound(double(count - 1) * g), ptrdiff_t(0));
            r->item[0] = cut(0, end);
        }
    }
    return r;
}

svalue array_piece(array *a, ptrdiff_t start, ptrdiff_t end) {
    return {T_ARRAY, 0, {.array = friendly_slice_array(a, start, end)}};
}
svalue string_piece(vesk_string *s, ptrdiff_t start, ptrdiff_t end) {
    // string_slice takes a length where the array function above takes an end position.
    return {T_STRING, 0, {.string = string_slice(s, start, end - start)}};
}

// The division of an array or a string by an int or a float; false for
// other pairs.
bool divide_into_pieces(svalue *s) {
    if (s[0].type == T_ARRAY && (s[1].type == T_INT || s[1].type == T_FLOAT)) {
        array *a = s[0].u.array;
        // The lambda borrows the array without a reference. That holds because the operand stays
        // on the stack until replace_top_by_array pops it, after the last cut.
        auto cut = [a](ptrdiff_t start, ptrdiff_t end) { return array_piece(a, start, end); };
        array *r;
        if (s[1].type == T_INT) {
            // pieces_by_int divides by the size without a test, so zero is refused here; the float
            // branch leaves this to float_piece_count.
            if (s[1].u.integer == 0) math_error(DIVIDE, s, 2, nullptr, "Division by zero.\n");
            r = pieces_by_int(a->size, s[1].u.integer, cut);
        } else {
            r = pieces_by_float(a->size, s[1].u.float_number, cut);
        }
        // Every item is a piece of the array, hence itself an array, so the exact type field is
        // known without a scan.
        r->type_field = BIT_ARRAY;
        replace_top_by_array(2, r);
        return true;
    }
    if (s[0].type == T_STRING && (s[1].type == T_INT || s[1].type == T_FLOAT)) {
        vesk_string *str = s[0].u.string;
        auto cut = [str](ptrdiff_t start, ptrdiff_t end) { return string_piece(str, start, end); };
        array *r;
        if (s[1].type == T_INT) {
            if (s[1].u.integer == 0) math_error(DIVIDE, s, 2, nullptr, "Division by zero.\n");
            r = pieces_by_int(str->len, s[1].u.integer, cut);
        } else {
            r = pieces_by_float(str->len, s[1].u.float_number, cut);
        }
        r->type_field = BIT_STRING;
        replace_top_by_array(2, r);
        return true;
    }
    return false;
}

// The left fold of `- and `/ over more than two operands.
void fold_left(int args, void (*worker)(void)) {
    svalue *s = Vesk_sp() - args;
    // The workers consume the two topmost values, so the running result is built above the
    // operands. For a, b, c the stack grows to a b c a, then b is pushed and reduced to a-b, then
    // c is pushed and reduced to (a-b)-c.
    push_svalue(&s[0]);
    for (int i = 1; i < args; i++) {
        push_svalue(&s[i]);
        worker();
    }
    // The result leaves the stack without being released: its reference moves into the first
    // operand's slot, after that slot's old value is freed and before the other operands are
    // popped.
    svalue result = *--Vesk_sp();
    free_svalue(&s[0]);
    s[0] = result;
    pop_n_elems(args - 1);
}

// Floor division and the modulo with the divisor's sign, on 64 bits so that
// no step overflows.
INT64 floor_div(INT64 a, INT64 b) {
    INT64 q = a / b;
    // C++ division truncates toward zero, so an inexact quotient of operands with different signs
    // is one too high: -7 / 2 gives -3 and is corrected to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
INT64 floor_mod(INT64 a, INT64 b) {
    INT64 r = a % b;
    // The remainder of C++ has the sign of the dividend. Adding b moves it to the divisor's side:
    // -7 by 2 gives -1 + 2 = 1, and 7 by -2 gives 1 - 2 = -1. This matches floor_div, so that q *
    // b + r is a again.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
// A zero divisor and the one quotient past 64 bits are left to the methods
// of big integers.
bool divisible(INT64 a, INT64 b) { return b != 0 && !(a == INT64_MIN && b == -1); }
} // namespace

extern "C" {

// Each operator below takes two ints whose result fits and two floats (the
// division also a float with an int) without calls, so that these cases
// need no saved registers; the general case is a call of its own.

[[gnu::noinline]] static void subtract_values(void) {
    svalue *s = Vesk_sp() - 2;
    INT64 a, b, r;
    if (untraced_small_integer_operands(s, &a, &b) && !__builtin_sub_overflow(a, b, &r)) {
        put_small_integer_result(2, r);
        return;
    }
    // Mixed numbers are promoted first and then go on to the switch as a pair of one type. Other
    // unequal pairs are offered to the objects' methods before the rule for mappings is tried.
    if (s[0].type != s[1].type && !promote_mixed_numbers()) {
        if (try_operator_lfuns(LFUN_SUBTRACT, LFUN_RSUBTRACT)) return;
        if (s[0].type == T_MAPPING && (s[1].type == T_ARRAY || s[1].type == T_MULTISET)) {
            // The multiset is turned into an array in its own stack slot, so one merge serves both
            // kinds and the converted value is released with the operands.
            if (s[1].type == T_MULTISET) multiset_slot_to_array(&s[1]);
            mapping *m = merge_mapping_array_unordered(s[0].u.mapping, s[1].u.array, SET_OP_DIFFERENCE);
            replace_top(2, {T_MAPPING, 0, {.mapping = m}});
            return;
        }
        bad_arg_error(SUBTRACT, s, 2, 2, get_name_of_type(s[0].type), &s[1],
                      "Subtract on different types.\n");
    }
    // Both operands have the same type from here on, so the cases look at the left one only.
    switch (s[0].type) {
    case T_INT: replace_top_by_int(2, INT64(s[0].u.integer) - INT64(s[1].u.integer)); return;
    case T_FLOAT: put_float_result(s, double(s[0].u.float_number) - double(s[1].u.float_number)); return;
    case T_ARRAY:
        check_array_for_destruct(s[0].u.array);
        check_array_for_destruct(s[1].u.array);
        replace_top_by_array(2, subtract_arrays(s[0].u.array, s[1].u.array));
        return;
    case T_MAPPING:
        replace_top(2, {T_MAPPING, 0,
                        {.mapping = merge_mappings(s[0].u.mapping, s[1].u.mapping, SET_OP_DIFFERENCE)}});
        return;
    case T_MULTISET:
        replace_top(2, {T_MULTISET, 0,
                        {.multiset = merge_multisets(s[0].u.multiset, s[1].u.multiset, SET_OP_DIFFERENCE)}});
        return;
    case T_OBJECT: object_with_object(SUBTRACT, LFUN_SUBTRACT); return;
    case T_STRING:
        replace_top_by_string(2, string_replace(s[0].u.string, s[1].u.string, empty_vesk_string));
        return;
    }
    bad_operand(SUBTRACT, 2, 1, "int|float|string|mapping|multiset|array|object");
}

void o_subtract(void) {
    svalue *s = Vesk_sp() - 2;
    INT_TYPE r;
    if (s[0].type == T_INT && s[1].type == T_INT) {
        // The difference goes to r and not to the stack, so after an overflow subtract_values
        // still finds both operands unchanged.
        if (!__builtin_sub_overflow(s[0].u.integer, s[1].u.integer, &r)) {
            put_int_result(s, r);
            return;
        }
    } else if (s[0].type == T_FLOAT && s[1].type == T_FLOAT) {
        put_float_result(s, double(s[0].u.float_number) - double(s[1].u.float_number));
        return;
    }
    subtract_values();
}

void o_negate(void) {
    svalue *s = Vesk_sp() - 1;
    INT64 a;
    // The most negative 64-bit value has no positive counterpart in 64 bits, so it is left to the
    // switch below.
    if (untraced_small_integer(s, &a) && a != INT64_MIN) return put_small_integer_result(1, -a);
    switch (s->type) {
    // Widening comes before the negation: the most negative INT_TYPE value would overflow in its
    // own type, while here it becomes a big integer.
    case T_INT: replace_top_by_int(1, -INT64(s->u.integer)); return;
    case T_FLOAT: s->u.float_number = -s->u.float_number; return;
    case T_OBJECT: call_forward_method(SUBTRACT, LFUN_SUBTRACT, 1); return;
    }
    operator_error(SUBTRACT, "Bad argument to unary minus.\n", 1);
}

void f_minus(int args) {
    svalue *s = Vesk_sp() - args;
    switch (args) {
    case 0: wrong_number_of_args_error(SUBTRACT, 0, 1);
    case 1: o_negate(); return;
    case 2: o_subtract(); return;
    }
    kind_set kinds = kinds_of(s, args);
    if (kinds == kind_bit(T_INT)) {
        // Uses a - b - c = a - (b + c): for 10, 3, 2 the top two become 5 and the subtraction
        // leaves 5. A sum beyond 32 bits becomes a big integer, which o_subtract takes as well.
        f_add(args - 1);
        o_subtract();
    } else if ((kinds & kind_bit(T_FLOAT)) && !(kinds & ~(kind_bit(T_INT) | kind_bit(T_FLOAT)))) {
        // a - b - c ... as a + (-b) + (-c) ..., the most negative int counted
        // as the most positive one and the one it lacks.
        int lacking = 0;
        for (int i = 1; i < args; i++) {
            if (s[i].type == T_FLOAT) {
                s[i].u.float_number = -s[i].u.float_number;
            } else if (s[i].u.integer == MIN_INT_TYPE) {
                // Negating this value would overflow. -2147483648 is entered as 2147483647 with
                // one unit owed, and the units are added below as one more operand.
                s[i].u.integer = MAX_INT_TYPE;
                lacking++;
            } else {
                s[i].u.integer = -s[i].u.integer;
            }
        }
        if (lacking) {
            // f_add sums the ints among themselves before it casts them to float, so the owed
            // units are added exactly. The count must grow with the pushed value.
            push_int(lacking);
            args++;
        }
        f_add(args);
    } else {
        // All other kinds are subtracted strictly from left to right, since regrouping as above
        // holds for numbers only.
        fold_left(args, o_subtract);
    }
}

[[gnu::noinline]] static void multiply_values(void) {
    svalue *s = Vesk_sp() - 2;
    int left = s[0].type, right = s[1].type;
    if (left == T_INT && right == T_INT) {
        // The product of two 32-bit ints always fits in 64 bits, so no overflow test is needed:
        // 65536 * 65536 gives 4294967296, a big integer.
        replace_top_by_int(2, INT64(s[0].u.integer) * INT64(s[1].u.integer));
        return;
    }
    INT64 a, b, r;
    if (untraced_small_integer_operands(s, &a, &b) && !__builtin_mul_overflow(a, b, &r)) {
        put_small_integer_result(2, r);
        return;
    }
    FLOAT_TYPE x, y;
    // Two ints have returned above, so at least one operand is a float here.
    if (float_operand(&s[0], &x) && float_operand(&s[1], &y)) {
        put_float_result(s, double(x) * double(y));
        return;
    } else if (left == T_ARRAY) {
        array *a = s[0].u.array;
        // A right operand of another type, such as an object, matches no case and goes on to the
        // operator methods below.
        switch (right) {
        case T_INT:
            replace_top_by_array(2, repeat_array(a, int_repetition_length(a->size, s[1].u.integer)));
            return;
        case T_FLOAT:
            replace_top_by_array(2, repeat_array(a, float_repetition_length(a->size, s[1].u.float_number)));
            return;
        case T_ARRAY: replace_top_by_array(2, implode_array(a, s[1].u.array)); return;
        case T_STRING: replace_top_by_string(2, implode(a, s[1].u.string)); return;
        }
    } else if (left == T_STRING && (right == T_INT || right == T_FLOAT)) {
        vesk_string *str = s[0].u.string;
        // The count is in characters; repeat_string scales it by the width of the string.
        ptrdiff_t count = right == T_INT ? int_repetition_length(str->len, s[1].u.integer)
                                         : float_repetition_length(str->len, s[1].u.float_number);
        replace_top_by_string(2, repeat_string(str, count));
        return;
    }
    if (try_operator_lfuns(LFUN_MULTIPLY, LFUN_RMULTIPLY)) return;
    operator_error(MULTIPLY, "Bad arguments.\n", 2);
}

void o_multiply(void) {
    svalue *s = Vesk_sp() - 2;
    INT_TYPE r;
    if (s[0].type == T_INT && s[1].type == T_INT) {
        if (!__builtin_mul_overflow(s[0].u.integer, s[1].u.integer, &r)) {
            put_int_result(s, r);
            return;
        }
    } else if (s[0].type == T_FLOAT && s[1].type == T_FLOAT) {
        put_float_result(s, double(s[0].u.float_number) * double(s[1].u.float_number));
        return;
    }
    multiply_values();
}

void f_multiply(int args) {
    svalue *s = Vesk_sp() - args;
    switch (args) {
    case 0: wrong_number_of_args_error(MULTIPLY, 0, 1);
    case 1: return;
    case 2: o_multiply(); return;
    }
    // A leading object receives all the other operands in one call instead of being multiplied
    // pair by pair.
    if (s[0].type == T_OBJECT) {
        call_forward_method(MULTIPLY, LFUN_MULTIPLY, args);
        return;
    }
    // Reversing puts the first operand on top, so the loop can work from left to right without
    // copies. 2, 3, 4 become 4 3 2; the swap gives 4 2 3 and the product 4 6; the next swap gives
    // 6 4 and then 24. The swap keeps the running product on the left, which matters for strings,
    // arrays and objects.
    std::reverse(s, s + args);
    for (int i = 1; i < args; i++) {
        std::swap(Vesk_sp()[-1], Vesk_sp()[-2]);
        o_multiply();
    }
}

[[gnu::noinline]] static void divide_values(void) {
    svalue *s = Vesk_sp() - 2;
    INT64 x, y;
    if (untraced_small_integer_operands(s, &x, &y) && divisible(x, y)) {
        put_small_integer_result(2, floor_div(x, y));
        return;
    }
    // Pairs such as an array and an int reach divide_into_pieces only after promotion and the
    // objects' methods have declined them.
    if (s[0].type != s[1].type && !promote_mixed_numbers()) {
        if (try_operator_lfuns(LFUN_DIVIDE, LFUN_RDIVIDE)) return;
        if (divide_into_pieces(s)) return;
        operator_error(DIVIDE, "Division on different types.\n", 2);
    }
    switch (s[0].type) {
    case T_INT: {
        // In 64 bits the most negative INT_TYPE value divided by -1 does not overflow; its
        // quotient becomes a big integer.
        INT64 a = s[0].u.integer, b = s[1].u.integer;
        if (b == 0) math_error(DIVIDE, s, 2, nullptr, "Division by zero.\n");
        replace_top_by_int(2, floor_div(a, b));
        return;
    }
    case T_FLOAT:
        // o_divide passes a zero divisor on to this place, so the error is raised here for
        // promoted ints too. Negative zero also compares equal to 0.
        if (s[1].u.float_number == 0) math_error(DIVIDE, s, 2, nullptr, "Division by zero.\n");
        replace_top_by_float(2, double(s[0].u.float_number) / double(s[1].u.float_number));
        return;
    case T_OBJECT: object_with_object(DIVIDE, LFUN_DIVIDE); return;
    case T_ARRAY: replace_top_by_array(2, explode_array(s[0].u.array, s[1].u.array)); return;
    case T_STRING: replace_top_by_array(2, explode(s[0].u.string, s[1].u.string)); return;
    }
    operator_error(DIVIDE, "Bad argument 1.\n", 2);
}

void o_divide(void) {
    svalue *s = Vesk_sp() - 2;
    // Floats, or a float and an int, by a divisor other than zero.
    FLOAT_TYPE x, y;
    // At least one float is required, because float_operand would accept two ints as well: 7 / 2
    // must stay the floor division giving 3, while 7.0 / 2 gives 3.5.
    if ((s[0].type == T_FLOAT || s[1].type == T_FLOAT) && float_operand(&s[0], &x) &&
        float_operand(&s[1], &y) && y != 0) {
        put_float_result(s, double(x) / double(y));
        return;
    }
    divide_values();
}

void f_divide(int args) {
    // A single operand is refused too, although f_minus and f_multiply accept one.
    if (args < 2) wrong_number_of_args_error(DIVIDE, args, 2);
    if (args == 2)
        o_divide();
    else
        fold_left(args, o_divide);
}

void o_mod(void) {
    svalue *s = Vesk_sp() - 2;
    INT64 x, y;
    if (untraced_small_integer_operands(s, &x, &y) && divisible(x, y)) {
        put_small_integer_result(2, floor_mod(x, y));
        return;
    }
    if (s[0].type == s[1].type || promote_mixed_numbers()) {
        switch (s[0].type) {
        case T_INT: {
            INT64 a = s[0].u.integer, b = s[1].u.integer;
            if (b == 0) math_error(MOD, s, 2, nullptr, "Modulo by zero.\n");
            replace_top_by_int(2, floor_mod(a, b));
            return;
        }
        case T_FLOAT: {
            float a = s[0].u.float_number, b = s[1].u.float_number;
            if (b == 0) math_error(MOD, s, 2, nullptr, "Modulo by zero.\n");
            // q is a float, so the floor below is taken of the quotient as rounded to that type.
            float q = a / b;
            // Taking the floor gives the result the divisor's sign, as for ints: -7.5 by 2.0 has
            // the quotient -3.75, floor -4, and the result -7.5 + 8 = 0.5.
            replace_top_by_float(2, double(a) - std::floor(double(q)) * double(b));
            return;
        }
        case T_OBJECT: object_with_object(MOD, LFUN_MOD); return;
        }
        operator_error(MOD, "Bad argument 1.\n", 2);
    }
    if (try_operator_lfuns(LFUN_MOD, LFUN_RMOD)) return;
    if ((s[0].type == T_ARRAY || s[0].type == T_STRING) && s[1].type == T_INT) {
        INT64 m = s[1].u.integer;
        if (m == 0) math_error(MOD, s, 2, nullptr, "Modulo by zero.\n");
        ptrdiff_t len = s[0].type == T_ARRAY ? s[0].u.array->size : s[0].u.string->len;
        // m is 64 bits wide, so negating the most negative INT_TYPE value does not overflow.
        ptrdiff_t keep = ptrdiff_t(len % (m > 0 ? m : -m));
        // The result is the rest that division by the same int leaves out. Length 7 by 3 keeps the
        // last element, from 6; by -3 it keeps the first, from 0. A length that divides evenly
        // gives an empty piece.
        ptrdiff_t start = m > 0 ? len - keep : 0;
        // The piece is cut while the source is still on the stack; replace_top releases the source
        // afterwards.
        svalue piece = s[0].type == T_ARRAY ? array_piece(s[0].u.array, start, start + keep)
                                            : string_piece(s[0].u.string, start, start + keep);
        replace_top(2, piece);
        return;
    }
    operator_error(MOD, "Modulo on different types.\n", 2);
}

void f_mod(int args) {
    // The count must be exactly two: unlike the other arithmetic operators here, this one has no
    // form for more operands.
    if (args != 2) wrong_number_of_args_error(MOD, args, 2);
    o_mod();
}
}
