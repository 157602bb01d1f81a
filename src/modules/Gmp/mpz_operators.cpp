// The operator methods of the integer classes. Every operand is converted
// (or refused) and every divisor tested before the result object is made,
// so that an error leaves nothing behind and this value unchanged.
#include <cstring>

#include "modules/Gmp/mpz_class.h"
#include "modules/Gmp/mpz_support.h"
#include "runtime/operators.h"
#include "program/lfuns.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"

namespace {


// Native ints used as they are: none, those >= 0, or those > 0.
enum class direct { none, non_negative, positive };

bool used_directly(const svalue *s, direct d) {
    if (s->type != T_INT || d == direct::none) return false;
    return d == direct::non_negative ? s->u.integer >= 0 : s->u.integer > 0;
}

// Converts every argument that is not used directly.
void convert_operands(const char *name, int args, direct d) {
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++)
        if (!used_directly(&argv[i], d)) convert_arg_to_mpz(&argv[i], 1, name, i + 1, args);
}

mpz_srcptr operand(int i, int args) { return OBJ_MPZ(Vesk_sp()[i - args].u.object); }

VESK_NORETURN void division_by_zero(const char *name, int args) {
    math_error(name, Vesk_sp() - args, args, nullptr, "Division by zero.\n");
}

void finish(object *result, int args) {
    pop_n_elems(args);
    push_result_object(result);
}

// The reverse method of an argument that takes over an operation of
// Gmp.bignum: an object other than a Gmp.bignum whose class defines it; -1
// for every other argument.
int reverse_method(const svalue *v, int lfun) {
    if (v->type != T_OBJECT || !v->u.object->prog || v->u.object->prog == bignum_program) return -1;
    return object_value_lfun(v, lfun);
}

// Under Gmp.bignum, the first float, string or object with a reverse method
// among the arguments of an addition or a multiplication changes the
// operation: a float makes it floating point over all operands, a string
// (additions only) joins the decimal digits with the arguments through the
// general addition, first or, for the reverse form, last; an object (for
// the forward forms, lfun is its reverse method's number, else -1) gets the
// call with this value and the arguments before it, and its result is
// combined with the arguments after it. True when it did and the result is
// pushed.
bool mixed_operation(int args, bool multiply, bool digits_last, int lfun) {
    if (!running_class_is_bignum()) return false;
    svalue *argv = Vesk_sp() - args;
    int i = 0;
    int ref = -1;
    while (i < args && argv[i].type != T_FLOAT && (multiply || argv[i].type != T_STRING) &&
           (lfun < 0 || (ref = reverse_method(&argv[i], lfun)) < 0))
        i++;
    if (i == args) return false;
    if (ref >= 0) {
        object *self = this_object();
        self->refs++;
        memmove(argv + 1, argv, sizeof(svalue) * size_t(args));
        argv[0] = {T_OBJECT, 0, {.object = self}};
        Vesk_sp()++;
        int32_t left = low_rop(argv[i + 1].u.object, ref, i + 1, args + 1);
        if (left > 1) {
            if (multiply) f_multiply(left);
            else f_add(left);
        }
        return true;
    }
    if (argv[i].type == T_STRING) {
        vesk_string *digits = low_get_mpz_digits(this_mpz(), 10);
        if (!digits_last) {
            memmove(argv + 1, argv, sizeof(svalue) * size_t(args));
            argv[0] = {T_STRING, 0, {.string = digits}};
            Vesk_sp()++;
        } else {
            push_string(digits);
        }
        f_add(args + 1);
        return true;
    }
    double acc = mpz_get_d(this_mpz());
    for (i = 0; i < args; i++) {
        double x;
        if (argv[i].type == T_INT) x = argv[i].u.integer;
        else if (argv[i].type == T_FLOAT) x = argv[i].u.float_number;
        else if (argv[i].type == T_OBJECT && argv[i].u.object->prog && holds_mpz(argv[i].u.object))
            x = mpz_get_d(OBJ_MPZ(argv[i].u.object));
        else Vesk_error("Bad argument, expected a number of some sort.\n");
        acc = multiply ? acc * x : acc + x;
    }
    pop_n_elems(args);
    push_float(FLOAT_TYPE(acc));
    return true;
}

// to = from + every argument. Each step reads the previous one's result, and
// the first reads from, so no copy of from is made first.
void add_operands(mpz_ptr to, mpz_srcptr from, int args) {
    svalue *argv = Vesk_sp() - args;
    if (args == 0 && to != from) mpz_set(to, from);
    for (int i = 0; i < args; i++, from = to) {
        if (argv[i].type == T_INT) mpz_add_ui(to, from, static_cast<unsigned long>(argv[i].u.integer));
        else mpz_add(to, from, operand(i, args));
    }
}

void addition(int args, const char *name, bool digits_last, int lfun) {
    if (mixed_operation(args, false, digits_last, lfun)) return;
    convert_operands(name, args, direct::non_negative);
    object *result = new_result_object();
    add_operands(OBJ_MPZ(result), this_mpz(), args);
    finish(result, args);
}
void mpz_add_method(int args) { addition(args, "`+", false, LFUN_RADD); }
void mpz_radd(int args) { addition(args, "``+", true, -1); }

void mpz_add_eq(int args) {
    // The general addition calls `+= in place of `+ on a value it holds the
    // only reference to, so both hand an object with ``+ the operation.
    if (mixed_operation(args, false, false, LFUN_RADD)) return;
    convert_operands("`+=", args, direct::non_negative);
    add_operands(this_mpz(), this_mpz(), args);
    object *self = this_object();
    self->refs++;
    finish(self, args);
}

// r = this step a1 step a2 ..., every argument an integer object; the first
// step reads this, so no copy of it is made first.
template <void (*step)(mpz_ptr, mpz_srcptr, mpz_srcptr)> void fold_operands(mpz_ptr r, int args) {
    mpz_srcptr from = this_mpz();
    if (args == 0) mpz_set(r, from);
    for (int i = 0; i < args; i++, from = r) step(r, from, operand(i, args));
}

void mpz_sub_method(int args) {
    convert_operands("`-", args, direct::none);
    object *result = new_result_object();
    mpz_ptr r = OBJ_MPZ(result);
    if (args == 0) mpz_neg(r, this_mpz());
    else fold_operands<mpz_sub>(r, args);
    finish(result, args);
}

void mpz_rsub(int args) {
    if (args != 1) wrong_number_of_args_error("``-", args, 1);
    convert_operands("``-", args, direct::none);
    object *result = new_result_object();
    mpz_sub(OBJ_MPZ(result), operand(0, args), this_mpz());
    finish(result, args);
}

void mpz_mul_method(int args) {
    if (mixed_operation(args, true, false, LFUN_RMULTIPLY)) return;
    convert_operands("`*", args, direct::non_negative);
    object *result = new_result_object();
    mpz_ptr r = OBJ_MPZ(result);
    mpz_srcptr from = this_mpz();
    svalue *argv = Vesk_sp() - args;
    if (args == 0) mpz_set(r, from);
    for (int i = 0; i < args; i++, from = r) {
        if (argv[i].type == T_INT) mpz_mul_ui(r, from, static_cast<unsigned long>(argv[i].u.integer));
        else mpz_mul(r, from, operand(i, args));
    }
    finish(result, args);
}

void mpz_div_method(int args) {
    convert_operands("`/", args, direct::positive);
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++)
        if (argv[i].type != T_INT && mpz_sgn(operand(i, args)) == 0) division_by_zero("`/", args);
    object *result = new_result_object();
    mpz_ptr r = OBJ_MPZ(result);
    mpz_srcptr from = this_mpz();
    if (args == 0) mpz_set(r, from);
    for (int i = 0; i < args; i++, from = r) {
        if (argv[i].type == T_INT) mpz_fdiv_q_ui(r, from, static_cast<unsigned long>(argv[i].u.integer));
        else mpz_fdiv_q(r, from, operand(i, args));
    }
    finish(result, args);
}

void mpz_mod_method(int args) {
    convert_operands("`%", args, direct::none);
    for (int i = 0; i < args; i++)
        if (mpz_sgn(operand(i, args)) == 0) division_by_zero("`%", args);
    object *result = new_result_object();
    fold_operands<mpz_fdiv_r>(OBJ_MPZ(result), args);
    finish(result, args);
}

// a / this and a mod this, rounded towards minus infinity.
void reverse_division(int args, const char *name, bool remainder) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    if (mpz_sgn(this_mpz()) == 0) division_by_zero(name, args);
    convert_operands(name, args, direct::none);
    object *result = new_result_object();
    if (remainder) mpz_fdiv_r(OBJ_MPZ(result), operand(0, args), this_mpz());
    else mpz_fdiv_q(OBJ_MPZ(result), operand(0, args), this_mpz());
    finish(result, args);
}
void mpz_rdiv(int args) { reverse_division(args, "``/", false); }
void mpz_rmod(int args) { reverse_division(args, "``%", true); }

template <void (*step)(mpz_ptr, mpz_srcptr, mpz_srcptr)> void bitwise(int args, const char *name) {
    convert_operands(name, args, direct::none);
    object *result = new_result_object();
    fold_operands<step>(OBJ_MPZ(result), args);
    finish(result, args);
}
void mpz_and_method(int args) { bitwise<mpz_and>(args, "`&"); }
void mpz_or_method(int args) { bitwise<mpz_ior>(args, "`|"); }
void mpz_xor_method(int args) { bitwise<mpz_xor>(args, "`^"); }

void mpz_compl(int args) {
    pop_n_elems(args);
    object *result = new_result_object();
    mpz_com(OBJ_MPZ(result), this_mpz());
    push_result_object(result);
}

// The largest count of a left shift by a count that is not a native int.
constexpr unsigned long MAX_SHIFT = 0x800000;

VESK_NORETURN void bad_shift(const char *name, int args, const char *detail) {
    svalue *argv = Vesk_sp() - args;
    bad_arg_error(name, argv, args, 1, nullptr, argv, "Bad argument %d to %s(). %s\n", 1, name, detail);
}

void mpz_lsh(int args) {
    if (args != 1) wrong_number_of_args_error("`<<", args, 1);
    svalue *count = Vesk_sp() - 1;
    unsigned long n;
    if (count->type == T_INT) {
        if (count->u.integer < 0) bad_shift("`<<", args, "Got negative shift count.");
        n = static_cast<unsigned long>(count->u.integer);
    } else {
        mpz_srcptr c = convert_arg_to_mpz(count, 1, "`<<", 1, args);
        if (mpz_sgn(c) < 0) bad_shift("`<<", args, "Got negative shift count.");
        if (!mpz_fits_uint_p(c) || mpz_get_ui(c) > MAX_SHIFT) {
            if (mpz_sgn(this_mpz())) bad_shift("`<<", args, "Shift count too large.");
            n = 0;
        } else {
            n = mpz_get_ui(c);
        }
    }
    object *result = new_result_object();
    mpz_mul_2exp(OBJ_MPZ(result), this_mpz(), n);
    finish(result, args);
}

void mpz_rsh(int args) {
    if (args != 1) wrong_number_of_args_error("`>>", args, 1);
    svalue *count = Vesk_sp() - 1;
    mpz_srcptr v = this_mpz();
    object *result;
    if (count->type == T_INT) {
        if (count->u.integer < 0) bad_shift("`>>", args, "Got negative shift count.");
        result = new_result_object();
        mpz_fdiv_q_2exp(OBJ_MPZ(result), v, static_cast<unsigned long>(count->u.integer));
    } else {
        mpz_srcptr c = convert_arg_to_mpz(count, 1, "`>>", 1, args);
        if (mpz_sgn(c) < 0) bad_shift("`>>", args, "Got negative shift count.");
        result = new_result_object();
        if (mpz_fits_uint_p(c)) mpz_fdiv_q_2exp(OBJ_MPZ(result), v, mpz_get_ui(c));
        else mpz_set_si(OBJ_MPZ(result), mpz_sgn(v) < 0 ? -1 : 0);
    }
    finish(result, args);
}

void mpz_rlsh(int args) {
    if (args != 1) wrong_number_of_args_error("``<<", args, 1);
    mpz_srcptr count = this_mpz();
    if (mpz_sgn(count) < 0) Vesk_error("Gmp.mpz->``<<(): Got negative shift count.\n");
    convert_operands("``<<", args, direct::none);
    mpz_srcptr a = operand(0, args);
    unsigned long n = 0;
    if (mpz_fits_uint_p(count) && mpz_get_ui(count) <= MAX_SHIFT) n = mpz_get_ui(count);
    else if (mpz_sgn(a)) Vesk_error("Gmp.mpz->``<<(): Shift count too large.\n");
    object *result = new_result_object();
    mpz_mul_2exp(OBJ_MPZ(result), a, n);
    finish(result, args);
}

void mpz_rrsh(int args) {
    if (args != 1) wrong_number_of_args_error("``>>", args, 1);
    convert_operands("``>>", args, direct::none);
    mpz_srcptr count = this_mpz();
    mpz_srcptr a = operand(0, args);
    if (mpz_sgn(count) < 0) Vesk_error("Gmp.mpz->``>>(): Got negative shift count.\n");
    object *result = new_result_object();
    if (mpz_fits_uint_p(count)) mpz_fdiv_q_2exp(OBJ_MPZ(result), a, mpz_get_ui(count));
    else mpz_set_si(OBJ_MPZ(result), mpz_sgn(a) < 0 ? -1 : 0);
    finish(result, args);
}

// 1 or 0 by how this compares with the first argument, UNDEFINED when that
// names no integer.
template <bool (*holds)(int)> void comparison(int args, const char *name) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    mpz_srcptr a = convert_arg_to_mpz(Vesk_sp() - args, 0, name, 1, args);
    if (!a) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    int answer = holds(mpz_cmp(this_mpz(), a));
    pop_n_elems(args);
    push_int(answer);
}
bool greater(int c) { return c > 0; }
bool less(int c) { return c < 0; }
bool equal(int c) { return c == 0; }
void mpz_gt(int args) { comparison<greater>(args, "`>"); }
void mpz_lt(int args) { comparison<less>(args, "`<"); }
void mpz_eq(int args) { comparison<equal>(args, "`=="); }

} // namespace

extern "C" {
void add_mpz_operators(int bignum) {
    constexpr int FLAGS = 0x24;
    const char *many = bignum ? "function(int|float|object...:int)" : "function(int|float|object...:object)";
    const char *one = bignum ? "function(int|float|object:int)" : "function(int|float|object:object)";
    vesk_add_function2("`+", mpz_add_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`+=", mpz_add_eq, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``+", mpz_radd, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`-", mpz_sub_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``-", mpz_rsub, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`*", mpz_mul_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``*", mpz_mul_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`/", mpz_div_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``/", mpz_rdiv, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`%", mpz_mod_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``%", mpz_rmod, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`&", mpz_and_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``&", mpz_and_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`|", mpz_or_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``|", mpz_or_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`^", mpz_xor_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``^", mpz_xor_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`~", mpz_compl, "function(:object)", ID_PROTECTED, FLAGS);
    vesk_add_function2("`<<", mpz_lsh, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`>>", mpz_rsh, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("``<<", mpz_rlsh, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("``>>", mpz_rrsh, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`>", mpz_gt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`<", mpz_lt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`==", mpz_eq, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
}
}
