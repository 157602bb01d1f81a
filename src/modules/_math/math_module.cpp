/*
 * Provides the global functions for trigonometry, logarithms, powers, rounding, ordering and
 * signs. Each native function finds its arguments on top of the interpreter stack and leaves a
 * single result in their place. Most of the floating-point ones pass through float_argument, which
 * leaves one number, and replace_with_float, which overwrites it. Ordering functions use the
 * interpreter's own comparison, while sqrt and pow may call a method of their operand. The names
 * of those methods are shared strings that init_math_module makes before it registers the function
 * table, and exit_math_module releases them.
 */
#include "modules/_math/math_module.h"

#include <cmath>
#include <initializer_list>

#include "base/fatal.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "runtime/operators.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

// The method names sqrt and pow look for, made at start-up.
vesk_string *sqrt_method = nullptr;
vesk_string *pow_method = nullptr;

// Drops the arguments after the first count.
void keep_arguments(int &args, int count) {
    // Popping takes from the top, so the first arguments survive. args is changed along with the
    // stack so that later offsets computed from it stay right.
    if (args > count) {
        pop_n_elems(args - count);
        args = count;
    }
}

// Checks the single int-or-float argument of a one-argument function, drops
// the others, and gives its value as a double.
double float_argument(const char *name, int &args) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    // x points at the first argument. It stays valid after the extra ones are dropped, since that
    // slot is the one kept.
    svalue *x = Vesk_sp() - args;
    if (x->type != T_INT && x->type != T_FLOAT) bad_argument(name, args, 1, "float");
    keep_arguments(args, 1);
    return x->type == T_INT ? double(x->u.integer) : double(x->u.float_number);
}

// The result of a one-argument function replaces its argument.
void replace_with_float(double result) {
    // The slot is overwritten without being freed, so it must hold an int or a float, which own no
    // reference.
    svalue *x = Vesk_sp() - 1;
    x->type = T_FLOAT;
    x->subtype = 0;
    x->u.float_number = FLOAT_TYPE(result);
}

// float_argument leaves exactly one number on the stack, and its slot then takes the result, so
// nothing is pushed or popped here.
template <double (*function)(double)> void one_argument(int args, const char *name) {
    replace_with_float(function(float_argument(name, args)));
}

// Outside -1 to 1 the result is NaN and the function is not called. NaN itself fails both
// comparisons and ends the same way.
double within_unit(double x, double (*function)(double)) {
    return x >= -1.0 && x <= 1.0 ? function(x) : std::nan("");
}
double arc_sine(double x) { return within_unit(x, std::asin); }
double arc_cosine(double x) { return within_unit(x, std::acos); }
double sine(double x) { return std::sin(x); }
double cosine(double x) { return std::cos(x); }
double arc_tangent(double x) { return std::atan(x); }
double exponential(double x) { return std::exp(x); }
double floor_of(double x) { return std::floor(x); }
double ceiling_of(double x) { return std::ceil(x); }
// Halves go up, toward positive infinity: 2.5 gives 3 and -2.5 gives -2.
double round_of(double x) { return std::floor(x + 0.5); }
double hyperbolic_sine(double x) { return (std::exp(x) - std::exp(-x)) / 2; }
double hyperbolic_cosine(double x) { return (std::exp(x) + std::exp(-x)) / 2; }
double hyperbolic_tangent(double x) { return (std::exp(x) - std::exp(-x)) / (std::exp(x) + std::exp(-x)); }
double area_sine(double x) { return std::log(x + std::sqrt(x * x + 1)); }
// For x = 1 this is 2 * log(1 + 0) = 0. Below 1 the second root is of a negative number, so the
// result is NaN.
double area_cosine(double x) { return 2 * std::log(std::sqrt((x + 1) / 2) + std::sqrt((x - 1) / 2)); }
// For x = 0.5 this is (log 1.5 - log 0.5) / 2, about 0.549. At 1 and -1 it is infinite, and beyond
// them NaN.
double area_tangent(double x) { return (std::log(1 + x) - std::log(1 - x)) / 2; }

void f_sin(int args) { one_argument<sine>(args, "sin"); }
void f_asin(int args) { one_argument<arc_sine>(args, "asin"); }
void f_cos(int args) { one_argument<cosine>(args, "cos"); }
void f_acos(int args) { one_argument<arc_cosine>(args, "acos"); }
void f_atan(int args) { one_argument<arc_tangent>(args, "atan"); }
void f_sinh(int args) { one_argument<hyperbolic_sine>(args, "sinh"); }
void f_asinh(int args) { one_argument<area_sine>(args, "asinh"); }
void f_cosh(int args) { one_argument<hyperbolic_cosine>(args, "cosh"); }
void f_acosh(int args) { one_argument<area_cosine>(args, "acosh"); }
void f_tanh(int args) { one_argument<hyperbolic_tangent>(args, "tanh"); }
void f_atanh(int args) { one_argument<area_tangent>(args, "atanh"); }
void f_exp(int args) { one_argument<exponential>(args, "exp"); }
void f_floor(int args) { one_argument<floor_of>(args, "floor"); }
void f_ceil(int args) { one_argument<ceiling_of>(args, "ceil"); }
void f_round(int args) { one_argument<round_of>(args, "round"); }

void f_tan(int args) {
    double x = float_argument("tan", args);
    // Odd multiples of pi/2 have no tangent; at large magnitudes every
    // quotient is whole.
    double q = (x - 1.5707963267948966) / 3.141592653589793;
    // q is whole exactly where it equals its own rounding. x = 0 gives q = -0.5, which rounds to 0
    // and passes; x = 1.5707963267948966 gives q = 0 and raises.
    if (std::floor(q + 0.5) == q) Vesk_error("Impossible tangent.\n");
    replace_with_float(std::tan(x));
}

void f_log(int args) {
    double x = float_argument("log", args);
    // Zero is refused along with negative numbers, so a script gets an error and not minus
    // infinity.
    if (x <= 0.0) Vesk_error("Log on number less or equal to zero.\n");
    replace_with_float(std::log(x));
}

void f_atan2(int args) {
    if (args < 2) wrong_number_of_args_error("atan2", args, 2);
    svalue *argv = Vesk_sp() - args;
    // Unlike the one-argument functions, this one takes no integers: both arguments must already
    // be floats.
    for (int i = 0; i < 2; i++)
        if (argv[i].type != T_FLOAT) bad_argument("atan2", args, i + 1, "float");
    keep_arguments(args, 2);
    double y = argv[0].u.float_number, x = argv[1].u.float_number;
    // Both values are in locals by now. Popping x leaves the slot of y on top, and the result
    // overwrites it.
    pop_stack();
    replace_with_float(std::atan2(y, x));
}

// floor(sqrt(x)) for x >= 0, a bit pair at a time, without floating point.
INT_TYPE integer_square_root(uint32_t x) {
    uint32_t root = 0, bits = 0;
    for (uint32_t trial = 1u << 30; trial; trial >>= 2) {
        uint32_t step = bits + trial;
        root <<= 1;
        bits >>= 1;
        if (x >= step) {
            root++;
            bits += trial;
            x -= step;
        }
    }
    return INT_TYPE(root);
}

// Replaces the value below the top of the stack by the top.
void drop_below_top() {
    // The top value moves down with its reference, so the stack pointer is lowered without freeing
    // anything.
    svalue *below = Vesk_sp() - 2;
    free_svalue(below);
    *below = below[1];
    Vesk_sp()--;
}

// Replaces the first of the top values (a, b) by its method of the name
// and calls that with b: the result is left alone.
void call_method_of_first(vesk_string *name) {
    svalue *first = Vesk_sp() - 2;
    svalue index = {T_STRING, 0, {.string = name}};
    svalue method;
    // The method is looked up into a local while the object is still held, and only then is the
    // object's slot released and reused. The stack becomes (method, b), and the count of 2 for the
    // call includes the method itself.
    index_value_no_free(&method, first, &index);
    free_svalue(first);
    *first = method;
    call_function(2);
}

void f_sqrt(int args) {
    if (args < 1) wrong_number_of_args_error("sqrt", args, 1);
    keep_arguments(args, 1);
    svalue *x = Vesk_sp() - 1;
    switch (x->type) {
    case T_INT:
        if (x->u.integer < 0) Vesk_error("math: sqrt(x) with (x < 0)\n");
        // The integer case stays an integer and rounds down: 10 gives 3. The subtype is reset so
        // that the result is an ordinary number.
        x->u.integer = integer_square_root(uint32_t(x->u.integer));
        x->subtype = SUBTYPE_NUMBER;
        return;
    case T_FLOAT:
        if (x->u.float_number < 0.0f) Vesk_error("math: sqrt(x) with (x < 0.0)\n");
        x->u.float_number = FLOAT_TYPE(std::sqrt(double(x->u.float_number)));
        return;
    case T_OBJECT: {
        svalue index = {T_STRING, 0, {.string = sqrt_method}};
        // The method is pushed above the object, which stays on the stack and so stays alive
        // during the call. The result replaces the method, and drop_below_top then removes the
        // object.
        index_value_no_free(Vesk_sp(), x, &index);
        Vesk_sp()++;
        svalue *method = Vesk_sp() - 1;
        // A failed lookup shows as an integer marked UNDEFINED, so both type and subtype must be
        // tested.
        if (method->type == T_INT && method->subtype == UNDEFINED)
            Vesk_error("Object to to sqrt() does not have _sqrt.\n");
        call_function(1);
        drop_below_top();
        return;
    }
    default:
        bad_argument("sqrt", args, 1, "int|float|object");
    }
}

void f_pow(int args) {
    if (args < 2) wrong_number_of_args_error("pow", args, 2);
    keep_arguments(args, 2);
    svalue *argv = Vesk_sp() - 2;
    int a = argv[0].type, b = argv[1].type;
    bool a_number = a == T_INT || a == T_FLOAT, b_number = b == T_INT || b == T_FLOAT;
    // Two integers also go through the method named pow, so 2 and 3 call the pow of 2 with 3. An
    // int with a float, or two floats, use std::pow: 2 and 0.5 give about 1.414. A float with an
    // object matches neither branch and raises.
    if ((a == T_INT && (b == T_INT || b == T_OBJECT)) ||
        (a == T_OBJECT && (b == T_INT || b == T_FLOAT || b == T_OBJECT))) {
        call_method_of_first(pow_method);
    } else if (a_number && b_number) {
        FLOAT_TYPE base = 0, exponent = 0;
        get_all_args("pow", 2, "%F%F", &base, &exponent);
        pop_n_elems(2);
        push_float(FLOAT_TYPE(std::pow(double(base), double(exponent))));
    } else {
        Vesk_error("Invalid argument types to pow.\n");
    }
}

// The argument that wins by the ordering test, moved into the first slot;
// the others are popped.
void choose_by_order(int args, bool smallest) {
    if (args == 0) {
        push_int(0);
        return;
    }
    svalue *argv = Vesk_sp() - args;
    int candidate = 0;
    // The scan runs from the last argument down and replaces the candidate only on a strict win.
    // The first argument therefore wins its ties, and among the others the later one does.
    for (int i = args - 1; i > 0; i--)
        if (smallest ? is_lt(&argv[i], &argv[candidate]) : is_lt(&argv[candidate], &argv[i])) candidate = i;
    if (candidate) {
        // The two slots are swapped, not copied, so each value keeps exactly one owner and the pop
        // releases only the losers.
        svalue chosen = argv[candidate];
        argv[candidate] = argv[0];
        argv[0] = chosen;
    }
    pop_n_elems(args - 1);
}

void f_limit(int args) {
    if (args != 3) Vesk_error("limit needs 3 arguments\n");
    svalue *argv = Vesk_sp() - 3;
    int chosen = 0;
    // The arguments are lower bound, value, upper bound. 1, 5, 10 gives 5; 1, 20, 10 picks slot 2
    // and gives 10; 1, 0, 10 stays at slot 0 and gives 1.
    if (is_lt(&argv[0], &argv[1])) chosen = is_lt(&argv[1], &argv[2]) ? 1 : 2;
    if (chosen) {
        svalue kept = argv[chosen];
        argv[chosen] = argv[0];
        argv[0] = kept;
    }
    pop_n_elems(2);
}

const svalue integer_zero = {T_INT, SUBTYPE_NUMBER, {.integer = 0}};

void f_abs(int args) {
    check_all_args("abs", args, uint32_t(BIT_INT | BIT_FLOAT | BIT_OBJECT), 0u);
    // Only a value below zero is negated, in place on the stack; others are returned untouched.
    if (is_lt(Vesk_sp() - 1, &integer_zero)) o_negate();
}

void f_sgn(int args) {
    // Trimming before the check means that a third argument is ignored and not refused.
    keep_arguments(args, 2);
    check_all_args("sgn", args, uint32_t(BIT_MIXED), uint32_t(BIT_MIXED | BIT_VOID), 0u);
    svalue *x = Vesk_sp() - args;
    // An optional second argument takes the place of zero, so 5 compared with 7 gives -1. Both
    // pointers may lead into the stack, so the sign is worked out before the pop.
    const svalue *zero = args == 2 ? x + 1 : &integer_zero;
    INT_TYPE sign = is_lt(x, zero) ? -1 : is_lt(zero, x) ? 1 : 0;
    pop_n_elems(args);
    push_int(sign);
}

// One row of the registration table: the script's name, the native function, and the type that is
// declared for it.
struct math_function {
    const char *name;
    vesk_native_function *function;
    const char *type;
};

constexpr const char ONE_FLOAT[] = "function(int|float:float)";
// The alternative without arguments yields int(0..0), which matches the 0 that choose_by_order
// pushes when it is called with none.
constexpr const char ORDER_TYPE[] =
    "function(string,string...:string)|function(:int(0..0))|function(int|float...:int|float)|function(mixed...:mixed)";

const math_function math_functions[] = {
    {"sin", f_sin, ONE_FLOAT},
    {"asin", f_asin, ONE_FLOAT},
    {"cos", f_cos, ONE_FLOAT},
    {"acos", f_acos, ONE_FLOAT},
    {"tan", f_tan, ONE_FLOAT},
    {"atan", f_atan, ONE_FLOAT},
    {"atan2", f_atan2, "function(float,float:float)"},
    {"sinh", f_sinh, ONE_FLOAT},
    {"asinh", f_asinh, ONE_FLOAT},
    {"cosh", f_cosh, ONE_FLOAT},
    {"acosh", f_acosh, ONE_FLOAT},
    {"tanh", f_tanh, ONE_FLOAT},
    {"atanh", f_atanh, ONE_FLOAT},
    {"sqrt", f_sqrt, "function(float:float)|function(int:int)|function(object:mixed)"},
    {"log", f_log, ONE_FLOAT},
    {"exp", f_exp, ONE_FLOAT},
    {"pow",
     f_pow,
     "function(float,float:float)|function(int,float:float)|function(float,int:float)|function(int,int:int)|"
     "function(object,int|object|float:mixed)"},
    {"floor", f_floor, ONE_FLOAT},
    {"ceil", f_ceil, ONE_FLOAT},
    {"round", f_round, ONE_FLOAT},
    {"max", f_max,
     ORDER_TYPE},
    {"min", f_min,
     ORDER_TYPE},
    {"limit", f_limit, "function(int|float|object,int|float|object,int|float|object:int|float|object)"},
    {"abs", f_abs, "function(int:int)|function(float:float)|function(object:mixed)"},
    {"sgn", f_sgn, "function(mixed,mixed|void:int(-1..1))"},
};

} // namespace

extern "C" {

// The table above already uses f_min and f_max, so their declarations must come before it, from
// the module's header.
void f_min(int args) { choose_by_order(args, true); }
void f_max(int args) { choose_by_order(args, false); }

void init_math_module(void) {
    // The names must exist before the functions are registered, since sqrt and pow look methods up
    // by them.
    sqrt_method = make_shared_string("_sqrt");
    pow_method = make_shared_string("pow");
    for (const math_function &f : math_functions) add_efun(f.name, f.function, f.type, 0);
}

void exit_math_module(void) {
    for (vesk_string **s : {&sqrt_method, &pow_method}) {
        // The null test lets this run when the names were never made, and clearing the pointers
        // keeps a second call from releasing them again.
        if (*s) free_string(*s);
        *s = nullptr;
    }
}
}
