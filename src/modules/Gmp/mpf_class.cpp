/*
 * Implements a script class for floating-point numbers of chosen precision, with one GMP float
 * stored in each object. The n-ary arithmetic methods first call result_precision, which converts
 * operands in place on the stack and finds the widest precision; the GMP calls then fill the
 * target, and finish swaps the arguments for it. Conversion does the raising, so the arithmetic
 * after it can treat a stack slot as either a non-negative native int or an object of this class.
 * Text output goes through decimal_text, integer output through push_truncated. init_mpf_class
 * must have set mpf_program before operands can be converted.
 */
#include "modules/Gmp/mpf_class.h"

#include <cmath>
#include <cstring>

#include "gc/count_memory.h"
#include "modules/Gmp/mpq_class.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/string_builder.h"

extern "C" {
program *mpf_program = nullptr;
}

namespace {

constexpr int FLAGS = 0x24;
constexpr INT_TYPE MAX_PRECISION = 0x10000;

mpf_ptr this_mpf() { return reinterpret_cast<mpf_ptr>(Vesk_interpreter_pointer->frame_pointer->current_storage); }

// An object without a program must not match a class variable that is still null.
bool is_integer_object(object *o) { return o->prog && (o->prog == mpz_program || o->prog == bignum_program); }

// The size of an integer in limbs of 32 bits.
unsigned long limbs32(mpz_srcptr v) { return mpz_sgn(v) ? (mpz_sizeinbase(v, 2) + 31) / 32 : 0; }

// Sets f from a value of any kind that names a number.
void mpf_from_value(mpf_ptr f, const svalue *v) {
    switch (v->type) {
    case T_INT: mpf_set_si(f, v->u.integer); return;
    case T_FLOAT:
        // GMP floats have no infinity or NaN, so these must be refused before mpf_set_d.
        if (!std::isfinite(v->u.float_number)) Vesk_error("Cannot convert argument to Gmp.mpf.\n");
        mpf_set_d(f, double(v->u.float_number));
        return;
    case T_OBJECT: {
        object *o = v->u.object;
        if (!o->prog) mpf_set_ui(f, 0);
        else if (is_integer_object(o)) mpf_set_z(f, OBJ_MPZ(o));
        else if (o->prog == mpq_program) mpf_set_q(f, OBJ_MPQ(o));
        else if (o->prog == mpf_program) mpf_set(f, OBJ_MPF(o));
        else Vesk_error("Wrong type of object (id:%d), cannot convert to Gmp.mpf.\n", int(o->prog->id));
        return;
    }
    default: Vesk_error("Cannot convert argument to Gmp.mpf.\n");
    }
}

// Makes the stack value a Gmp.mpf operand; null when it cannot be one and
// raising is off. A rational takes the hint's precision (this object's
// when the hint is 0).
mpf_ptr convert_arg_to_mpf(svalue *slot, bool raise, mp_bitcnt_t hint) {
    mp_bitcnt_t precision;
    switch (slot->type) {
    case T_INT:
    case T_FLOAT: precision = 32; break;
    case T_OBJECT: {
        object *o = slot->u.object;
        // An operand already of this class is used as it is; the second test keeps a null prog
        // from matching a null mpf_program.
        if (o->prog == mpf_program && o->prog) return OBJ_MPF(o);
        // Whole 32-bit limbs are counted: a 33-bit integer gives (33 + 31) / 32 = 2 limbs, so 64
        // bits.
        if (is_integer_object(o)) precision = 32 * limbs32(OBJ_MPZ(o));
        else if (o->prog && o->prog == mpq_program) precision = hint ? hint : mpf_get_prec(this_mpf());
        else if (!raise && o->prog) return nullptr;
        else precision = 1;
        break;
    }
    default:
        if (raise) Vesk_error("Wrong type of value, cannot convert to Gmp.mpf.\n");
        return nullptr;
    }
    // A float that names no number is refused before anything is made.
    if (slot->type == T_FLOAT && !std::isfinite(slot->u.float_number)) {
        if (raise) Vesk_error("Cannot convert argument to Gmp.mpf.\n");
        return nullptr;
    }
    // The new object sits on the stack while it is filled, so the stack owns it if mpf_from_value
    // raises, as it does for an object of a foreign class.
    object *made = debug_clone_object(mpf_program, 0);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = made}};
    mpf_set_prec(OBJ_MPF(made), precision);
    mpf_from_value(OBJ_MPF(made), slot);
    // The reference is taken back off the stack without being freed; it moves into the slot once
    // the old operand has been released.
    Vesk_sp()--;
    free_svalue(slot);
    *slot = {T_OBJECT, 0, {.object = made}};
    return OBJ_MPF(made);
}

mpf_srcptr operand(const svalue *s) { return OBJ_MPF(s->u.object); }

// The largest precision of this value and the arguments, converting every
// argument that is not a native int of 0 or more. With `divisors`, the int
// 0 and zero values raise the division error.
mp_bitcnt_t result_precision(int args, bool divisors) {
    svalue *argv = Vesk_sp() - args;
    mp_bitcnt_t precision = mpf_get_prec(this_mpf());
    for (int i = 0; i < args; i++) {
        mp_bitcnt_t p;
        // Non-negative native ints stay as they are because the mpf functions ending in _ui take
        // them directly as unsigned long; a negative one would wrap and is converted instead.
        if (argv[i].type == T_INT && argv[i].u.integer >= 0) {
            if (divisors && argv[i].u.integer == 0) math_error("`/", argv, args, nullptr, "Division by zero.\n");
            p = 32;
        } else {
            // The running maximum is the hint, so a rational is expanded to the widest precision
            // met so far. Arguments 5 and -3 on a 128-bit value leave 5 native, make -3 an object
            // and return 128.
            mpf_srcptr f = convert_arg_to_mpf(&argv[i], true, precision);
            if (divisors && !mpf_sgn(f)) math_error("`/", argv, args, nullptr, "Division by zero.\n");
            p = mpf_get_prec(f);
        }
        if (p > precision) precision = p;
    }
    return precision;
}

// The result is not on the stack yet, so nothing between here and finish may raise an error, or
// its reference would be lost.
object *new_result(mp_bitcnt_t precision) {
    object *o = debug_clone_object(mpf_program, 0);
    mpf_set_prec(OBJ_MPF(o), precision);
    return o;
}

void finish(object *result, int args) {
    pop_n_elems(args);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = result}};
}

void add_operands(mpf_ptr to, int args) {
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        if (argv[i].type == T_INT) {
            if (argv[i].u.integer) mpf_add_ui(to, to, static_cast<unsigned long>(argv[i].u.integer));
        } else {
            mpf_add(to, to, operand(&argv[i]));
        }
    }
}

void mpf_add_method(int args) {
    object *result = new_result(result_precision(args, false));
    mpf_set(OBJ_MPF(result), this_mpf());
    add_operands(OBJ_MPF(result), args);
    finish(result, args);
}

void mpf_add_eq(int args) {
    mp_bitcnt_t precision = result_precision(args, false);
    mpf_ptr self = this_mpf();
    // Precision only grows here: mpf_set_prec keeps the value when enlarging, while a smaller
    // precision would cut digits off.
    if (mpf_get_prec(self) < precision) mpf_set_prec(self, precision);
    add_operands(self, args);
    object *o = Vesk_interpreter_pointer->frame_pointer->current_object;
    // finish gives one reference to the stack, so the running object needs an extra one.
    o->refs++;
    finish(o, args);
}

void mpf_mul_method(int args) {
    object *result = new_result(result_precision(args, false));
    mpf_ptr r = OBJ_MPF(result);
    mpf_set(r, this_mpf());
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        // The cast cannot wrap, since result_precision left only ints of 0 or more. 1.5 with
        // arguments 2 and -3 goes to 3, then -9.
        if (argv[i].type == T_INT) mpf_mul_ui(r, r, static_cast<unsigned long>(argv[i].u.integer));
        else mpf_mul(r, r, operand(&argv[i]));
    }
    finish(result, args);
}

void mpf_sub_method(int args) {
    object *result = new_result(result_precision(args, false));
    mpf_ptr r = OBJ_MPF(result);
    // Without arguments this is unary minus; otherwise they are taken off from left to right, so
    // 10 with 3 and 4 gives 3.
    if (args == 0) mpf_neg(r, this_mpf());
    else mpf_set(r, this_mpf());
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        if (argv[i].type == T_INT) mpf_sub_ui(r, r, static_cast<unsigned long>(argv[i].u.integer));
        else mpf_sub(r, r, operand(&argv[i]));
    }
    finish(result, args);
}

void mpf_div_method(int args) {
    // Passing true makes a zero divisor raise before the clone exists, so the GMP divisions below
    // never see one. 12 with 2 and 3 gives 6, then 2.
    object *result = new_result(result_precision(args, true));
    mpf_ptr r = OBJ_MPF(result);
    mpf_set(r, this_mpf());
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        if (argv[i].type == T_INT) mpf_div_ui(r, r, static_cast<unsigned long>(argv[i].u.integer));
        else mpf_div(r, r, operand(&argv[i]));
    }
    finish(result, args);
}

// Serves the case where this object is the right-hand operand: with this value 4, an argument of 1
// gives 0.25 for division and -3 for subtraction.
void reverse_operation(int args, const char *name, bool divide) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    if (divide && !mpf_sgn(this_mpf())) math_error(name, Vesk_sp() - args, args, nullptr, "Division by zero.\n");
    mpf_srcptr a = convert_arg_to_mpf(Vesk_sp() - 1, true, 0);
    mp_bitcnt_t precision = mpf_get_prec(a) > mpf_get_prec(this_mpf()) ? mpf_get_prec(a) : mpf_get_prec(this_mpf());
    object *result = new_result(precision);
    if (divide) mpf_div(OBJ_MPF(result), a, this_mpf());
    else mpf_sub(OBJ_MPF(result), a, this_mpf());
    finish(result, args);
}
void mpf_rsub(int args) { reverse_operation(args, "``-", false); }
void mpf_rdiv(int args) { reverse_operation(args, "``/", true); }

void mpf_compl(int args) {
    if (args) wrong_number_of_args_error("`~", args, 0);
    object *result = new_result(mpf_get_prec(this_mpf()));
    mpf_ptr r = OBJ_MPF(result);
    // Computes -1 - x, the integer rule for complement carried over to fractions: 5 gives -6 and
    // 2.5 gives -3.5.
    mpf_set_si(r, -1);
    mpf_sub(r, r, this_mpf());
    finish(result, args);
}

template <bool (*holds)(int)> void ordering(int args, const char *name) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    svalue *a = Vesk_sp() - 1;
    // A non-negative int is compared without making an object; anything else is converted and
    // raises when it is no number.
    int c = a->type == T_INT && a->u.integer >= 0 ? mpf_cmp_ui(this_mpf(), static_cast<unsigned long>(a->u.integer))
                                                  : mpf_cmp(this_mpf(), convert_arg_to_mpf(a, true, 0));
    pop_n_elems(args);
    push_int(holds(c));
}
bool greater(int c) { return c > 0; }
bool less(int c) { return c < 0; }
void mpf_gt(int args) { ordering<greater>(args, "`>"); }
void mpf_lt(int args) { ordering<less>(args, "`<"); }

void mpf_eq(int args) {
    if (args != 1) wrong_number_of_args_error("`==", args, 1);
    svalue *a = Vesk_sp() - 1;
    int answer;
    if (a->type == T_INT && a->u.integer < 0) {
        answer = mpf_cmp_si(this_mpf(), a->u.integer) == 0;
    } else {
        // With raising off, a string or an object of a foreign class yields null and compares
        // unequal instead of stopping the script.
        mpf_srcptr f = convert_arg_to_mpf(a, false, 0);
        answer = f && mpf_cmp(this_mpf(), f) == 0;
    }
    pop_n_elems(args);
    push_int(answer);
}

void no_arguments(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

void mpf_create(int args) {
    if (args > 3) wrong_number_of_args_error("create", args, 3);
    svalue *argv = Vesk_sp() - args;
    mpf_ptr f = this_mpf();
    int base = 0;
    if (args == 3) {
        if (argv[2].type != T_INT) bad_argument("create", args, 3, "int(2..36)");
        base = argv[2].u.integer;
        if (base < 2 || base > 36) Vesk_error("Bad argument 3 to Gmp.mpf, must be 2 <= base <= 36, not %d.\n", base);
        if (argv[0].type != T_STRING)
            Vesk_error("First argument to Gmp.mpf must be a string when specifying a base.\n");
    }
    if (args >= 2 && argv[1].type == T_INT) {
        if (argv[1].u.integer < 0) Vesk_error("Bad argument 2 to Gmp.mpf, must be positive.\n");
        if (argv[1].u.integer > MAX_PRECISION) Vesk_error("Bad argument 2 to Gmp.mpf, must be <= 0x10000.\n");
        // The precision is set before the value is read; text such as 0.1 parsed at the default
        // precision would not gain correct digits from a later increase.
        mpf_set_prec(f, static_cast<mp_bitcnt_t>(argv[1].u.integer));
    }
    // An undefined first argument counts as missing, so a precision can be given alone and the
    // value is 0.
    bool absent = args == 0 || (argv[0].type == T_INT && argv[0].subtype == UNDEFINED);
    if (!absent && argv[0].type == T_STRING) {
        vesk_string *s = argv[0].u.string;
        if (s->size_shift) Vesk_error("First argument to Gmp.mpf must not be a wide string.\n");
        // GMP reads up to a NUL; text it refuses is an error, not a value.
        if (memchr(s->str, 0, size_t(s->len)) || mpf_set_str(f, s->str, base))
            Vesk_error("Invalid digits, cannot convert to Gmp.mpf.\n");
    } else if (!absent) {
        mpf_from_value(f, &argv[0]);
    } else {
        mpf_set_ui(f, 0);
    }
    pop_n_elems(args);
}

void mpf_hash(int args) {
    no_arguments("__hash", args);
    double d = mpf_get_d(this_mpf());
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    // The two halves of the double's bits are xored: 1.0 is 0x3FF00000 and 0, giving 1072693248.
    // Zero is set apart so that either sign of it hashes to 0.
    push_int(d == 0 ? 0 : INT_TYPE(uint32_t(bits >> 32) ^ uint32_t(bits)));
}

// Drops the fraction toward zero: 2.7 gives 2 and -2.7 gives -2. gmp_push_reduced takes the
// reference and pushes a native int when the value fits.
void push_truncated(mpf_srcptr f) {
    object *o = new_integer_object(bignum_program);
    mpz_set_f(OBJ_MPZ(o), f);
    gmp_push_reduced(o);
}

void mpf_get_int(int args) {
    no_arguments("get_int", args);
    push_truncated(this_mpf());
}

void mpf_get_float(int args) {
    no_arguments("get_float", args);
    push_float(FLOAT_TYPE(mpf_get_d(this_mpf())));
}

// The decimal text: the integer digits, digits around a point, or the
// exponent form d.ddde<n> when the point lies outside the digits.
vesk_string *decimal_text(mpf_srcptr f) {
    mp_exp_t e;
    // GMP returns digits without a point, meaning 0.digits times ten to the power e; a digit count
    // of 0 asks for as many as the precision holds.
    char *text = mpf_get_str(nullptr, &e, 10, 0, f);
    size_t length = strlen(text);
    const char *digits = text;
    string_builder sb;
    init_string_builder(&sb, 0);
    if (*digits == '-') string_builder_putchar(&sb, '-'), digits++;
    long n = long(strlen(digits));
    auto put = [&](const char *p, long count) {
        string_builder_binary_strcat0(&sb, reinterpret_cast<const uint8_t *>(p), count);
    };
    // The point falls right after the last digit: 123 comes as digits 123 with e 3. Zero comes as
    // an empty text with e 0.
    if (e == n) {
        if (n) put(digits, n);
        else string_builder_putchar(&sb, '0');
    } else if (e > n || e < 0) {
        // 1200 comes as 12 with e 4 and becomes 1.2e3; 0.0625 comes as 625 with e -1 and becomes
        // 6.25e-2.
        put(digits, 1);
        string_builder_putchar(&sb, '.');
        put(digits + 1, n - 1);
        char exponent[32];
        snprintf(exponent, sizeof exponent, "e%ld", long(e) - 1);
        string_builder_strcat(&sb, exponent);
    } else {
        // 12.5 comes as 125 with e 2; with e 0, as for 0.25, nothing stands before the point and
        // the text is .25.
        put(digits, long(e));
        string_builder_putchar(&sb, '.');
        put(digits + e, n - long(e));
    }
    void (*free_fn)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_fn);
    // The text came from GMP's allocator, so it goes back through GMP's free function with its
    // full size, sign and terminating NUL included.
    free_fn(text, length + 1);
    return finish_string_builder(&sb);
}

void mpf_get_string(int args) {
    no_arguments("get_string", args);
    push_string(decimal_text(this_mpf()));
}

void mpf_sprintf(int args) {
    if (args != 2) wrong_number_of_args_error("_sprintf", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    vesk_string *result = nullptr;
    switch (argv[0].u.integer) {
    case 'E':
    case 'e':
    case 'f':
    case 'g': result = decimal_text(this_mpf()); break;
    case 'O': result = gmp_described("mpf", decimal_text(this_mpf())); break;
    default: break;
    }
    pop_n_elems(args);
    if (result) push_string(result);
    else push_undefined();
}

void mpf_cast(int args) {
    vesk_string *to = gmp_string_argument("cast", args);
    // The comparisons come before the pop, which may free the borrowed string.
    bool as_int = gmp_is_name(to, "int"), as_string = gmp_is_name(to, "string"), as_float = gmp_is_name(to, "float");
    pop_n_elems(args);
    if (as_int) push_truncated(this_mpf());
    else if (as_string) push_string(decimal_text(this_mpf()));
    else if (as_float) push_float(FLOAT_TYPE(mpf_get_d(this_mpf())));
    else push_undefined();
}

void mpf_set_precision(int args) {
    if (args != 1) wrong_number_of_args_error("set_precision", args, 1);
    svalue *p = Vesk_sp() - 1;
    if (p->type != T_INT) bad_argument("set_precision", args, 1, "int(0..)");
    if (p->u.integer < 0) Vesk_error("Precision must be positive.\n");
    if (p->u.integer > MAX_PRECISION) Vesk_error("Precision must be less than or equal to 0x10000.\n");
    mpf_set_prec(this_mpf(), static_cast<mp_bitcnt_t>(p->u.integer));
    object *o = Vesk_interpreter_pointer->frame_pointer->current_object;
    o->refs++;
    finish(o, args);
}

void mpf_get_precision(int args) {
    no_arguments("get_precision", args);
    // GMP rounds a precision up to whole limbs, so this can exceed what was set: 100 comes back as
    // 128.
    push_int(INT_TYPE(mpf_get_prec(this_mpf())));
}

void mpf_sgn_method(int args) {
    no_arguments("sgn", args);
    push_int(mpf_sgn(this_mpf()));
}

void mpf_not(int args) {
    no_arguments("`!", args);
    push_int(mpf_sgn(this_mpf()) == 0);
}

void mpf_init_storage(object *o) { mpf_init(OBJ_MPF(o)); }

// The memory counter's share of the native data.
void mpf_count_memory(object *o) {
    // The precision in bits is rounded up to bytes: 64 bits add 8 to the size of the struct.
    if (mc_count_bytes(o)) mc_counted_bytes += sizeof(__mpf_struct) + (mpf_get_prec(OBJ_MPF(o)) + 7) / 8;
}
void mpf_exit_storage(object *o) { mpf_clear(OBJ_MPF(o)); }

} // namespace

extern "C" {
void init_mpf_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    // Each object carries the GMP struct itself; the callbacks make it valid at creation and free
    // its limbs at the end.
    low_add_storage(sizeof(__mpf_struct), alignof(__mpf_struct), 0);
    set_init_callback(mpf_init_storage);
    set_exit_callback(mpf_exit_storage);
    set_gc_recurse_callback(mpf_count_memory);
    // The objects need no ordered destruction by the collector.
    Vesk_compiler->new_program->flags &= uint16_t(~PROGRAM_LIVE_OBJ);
    const char *many = "function(int|float|object...:object)";
    const char *one = "function(int|float|object:object)";
    vesk_add_function2("create", mpf_create,
                       "function(void|string|int|float|object,void|int(1..2147483647):void)"
                       "|function(string,int(0..2147483647),int(2..36):void)",
                       ID_PROTECTED, FLAGS);
    vesk_add_function2("__hash", mpf_hash, "function(:int)", ID_PROTECTED, FLAGS);
    vesk_add_function2("get_int", mpf_get_int, "function(:int|object)", 0, FLAGS);
    vesk_add_function2("get_float", mpf_get_float, "function(:float)", 0, FLAGS);
    vesk_add_function2("get_string", mpf_get_string, "function(:string)", 0, FLAGS);
    vesk_add_function2("_sprintf", mpf_sprintf, "function(int,mapping(mixed:mixed):string)", ID_PROTECTED, FLAGS);
    vesk_add_function2("_is_type", gmp_is_float_type, "function(string:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("cast", mpf_cast, "function(string:string|int|float)", ID_PROTECTED, FLAGS);
    // Addition and multiplication give the same result from either side, so the reversed names
    // share a method; subtraction and division have their own.
    vesk_add_function2("`+", mpf_add_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``+", mpf_add_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`+=", mpf_add_eq, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("set_precision", mpf_set_precision, "function(int(0..2147483647):object)", 0, FLAGS);
    vesk_add_function2("get_precision", mpf_get_precision, "function(:int)", 0, FLAGS);
    vesk_add_function2("`*", mpf_mul_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``*", mpf_mul_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`-", mpf_sub_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``-", mpf_rsub, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`/", mpf_div_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``/", mpf_rdiv, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`~", mpf_compl, "function(:object)", ID_PROTECTED, FLAGS);
    vesk_add_function2("`>", mpf_gt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`<", mpf_lt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`==", mpf_eq, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("sgn", mpf_sgn_method, "function(:int)", 0, FLAGS);
    vesk_add_function2("`!", mpf_not, "function(:int(0..1))", ID_PROTECTED, FLAGS);
    mpf_program = debug_end_program();
    if (!mpf_program) Vesk_error("Gmp.mpf could not be built.\n");
    add_program_constant("mpf", mpf_program, 0);
}

void exit_mpf_class(void) {
    // The pointer is null when the class was never built, as after an error in an earlier init
    // step.
    if (mpf_program) do_free_program(mpf_program);
    mpf_program = nullptr;
}
}
