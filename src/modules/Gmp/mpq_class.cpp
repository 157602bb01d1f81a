/*
 * Gives scripts exact rational arithmetic on top of GMP's mpq functions. An arithmetic method
 * converts its arguments to rationals in their stack slots, computes into a new object and lets
 * finish put that object in their place; `+= writes to the receiver instead. The receiver's own
 * rational is found through the current frame. Equality and hashing compare the two parts
 * directly, so code that writes a numerator or denominator by hand has to restore lowest terms
 * afterwards. init_mpq_class must run first, since cloning and type tests go through mpq_program.
 */
#include "modules/Gmp/mpq_class.h"

#include <cmath>
#include <cstring>

#include "gc/count_memory.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/string_builder.h"

extern "C" {
program *mpq_program = nullptr;
}

namespace {

constexpr char OPERAND_TYPES[] = "int|float|Gmp.mpq|Gmp.mpz";
constexpr int FLAGS = 0x24;

mpq_ptr this_mpq() { return reinterpret_cast<mpq_ptr>(Vesk_interpreter_pointer->frame_pointer->current_storage); }

// True for Gmp.mpq itself and for an object whose Gmp.mpq data, as get_storage reports it, begins
// exactly where its storage begins. OBJ_MPQ reads from that place, so data at a later offset has
// to be refused.
bool holds_mpq(object *o) {
    if (o->prog == mpq_program) return true;
    return o->storage && mpq_program && get_storage(o, mpq_program) == o->storage;
}

// Finds the arguments by counting argc slots down from the stack top, so it must be called while
// they are all still there and nothing lies above them. The same holds for division_by_zero.
VESK_NORETURN void raise_bad_operand(svalue *value, const char *fname, int argno, int argc) {
    bad_arg_error(fname, Vesk_sp() - argc, argc, argno, OPERAND_TYPES, value, "Bad argument %d to %s(). Expected %s.\n",
                  argno, fname, OPERAND_TYPES);
}

VESK_NORETURN void division_by_zero(const char *name, int args) {
    math_error(name, Vesk_sp() - args, args, nullptr, "Division by zero.\n");
}

object *new_mpq() { return fast_clone_object(mpq_program); }

void push_mpq(object *o) { *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}}; }

// Hands the caller's reference to the result over to the stack. The operands' rationals live in
// objects held by the argument slots, so all computing has to be finished before this call.
void finish(object *result, int args) {
    pop_n_elems(args);
    push_mpq(result);
}

// The exact rational of a finite float: its 24 significant bits as an
// integer over a power of two.
void set_from_float(mpq_ptr q, double f) {
    int e;
    // frexp splits f into m * 2^e with 0.5 <= |m| < 1 for a nonzero f. For 0.75, m is 0.75 and e
    // is 0: the numerator becomes 0.75 * 2^48, the denominator 2^48, and canonicalizing leaves
    // 3/4.
    double m = std::frexp(f, &e);
    mpz_set_d(mpq_numref(q), std::ldexp(m, 48));
    mpz_set_ui(mpq_denref(q), 1);
    e -= 48;
    if (e > 0) mpz_mul_2exp(mpq_numref(q), mpq_numref(q), unsigned(e));
    else if (e < 0) mpz_mul_2exp(mpq_denref(q), mpq_denref(q), unsigned(-e));
    mpq_canonicalize(q);
}

// Converts every argument with raising.
void convert_operands(const char *name, int args) {
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) convert_arg_to_mpq(&argv[i], 1, name, i + 1, args);
}

// Reads argument i, counted from 0, without testing its type, so the slot must have been converted
// before. The place is worked out from the current stack top, so nothing may be pushed in between.
mpq_srcptr operand(int i, int args) { return OBJ_MPQ(Vesk_sp()[i - args].u.object); }

// x - b * trunc(x / b), into r (which may be x).
void truncated_remainder(mpq_ptr r, mpq_srcptr x, mpq_srcptr b) {
    mpz_t n, d;
    mpz_init(n);
    mpz_init(d);
    // x / b is (xn * bd) / (xd * bn). For x = 7/2 and b = 2/3 that is 21/4, cut to 5; 5 * 2/3 is
    // 10/3, which leaves 1/6. For x = -7/2 the result is -1/6, so the sign follows x. A zero b
    // would make d zero, so the callers refuse it beforehand.
    mpz_mul(n, mpq_numref(x), mpq_denref(b));
    mpz_mul(d, mpq_denref(x), mpq_numref(b));
    mpz_tdiv_q(n, n, d);
    mpq_t product;
    mpq_init(product);
    mpq_set_z(product, n);
    mpq_mul(product, product, b);
    // r is written here for the first time, which is why it may be the same rational as x.
    mpq_sub(r, x, product);
    mpq_clear(product);
    mpz_clear(n);
    mpz_clear(d);
}

// The decimal digits of v with the point k places from the right.
void append_fixed_point(string_builder *sb, mpz_srcptr v, unsigned long k) {
    vesk_string *digits = low_get_mpz_digits(v, 10);
    const char *p = digits->str;
    ptrdiff_t len = digits->len;
    if (*p == '-') {
        string_builder_putchar(sb, '-');
        p++, len--;
    }
    // The number of digits before the point. For 1234 and k = 2 it is 2, giving "12.34". For -5
    // and k = 2 it is -1, so one 0 goes before the point and another after it, giving "-0.05".
    ptrdiff_t whole = len - ptrdiff_t(k);
    if (whole <= 0) string_builder_putchar(sb, '0');
    else string_builder_binary_strcat0(sb, reinterpret_cast<const uint8_t *>(p), whole);
    if (k) {
        string_builder_putchar(sb, '.');
        for (ptrdiff_t i = whole; i < 0; i++) string_builder_putchar(sb, '0');
        if (whole < 0) whole = 0;
        string_builder_binary_strcat0(sb, reinterpret_cast<const uint8_t *>(p + whole), len - whole);
    }
    free_string(digits);
}

// The text of q: "n/d" below form 1; from form 1 on, the part of the
// denominator made of 2s and 5s as decimal places and the rest, when not
// 1, after a "/".
vesk_string *rational_text(mpq_srcptr q, INT_TYPE form) {
    string_builder sb;
    init_string_builder(&sb, 0);
    if (form < 1) {
        vesk_string *n = low_get_mpz_digits(mpq_numref(q), 10), *d = low_get_mpz_digits(mpq_denref(q), 10);
        string_builder_shared_strcat(&sb, n);
        string_builder_putchar(&sb, '/');
        string_builder_shared_strcat(&sb, d);
        free_string(n);
        free_string(d);
        return finish_string_builder(&sb);
    }
    mpz_t r, scaled;
    mpz_init_set(r, mpq_denref(q));
    mpz_t two, five;
    mpz_init_set_ui(two, 2);
    mpz_init_set_ui(five, 5);
    // mpz_remove divides the factor out of r and returns how often it occurred. For 5/12, a is 2,
    // b is 0 and r ends as 3, so k is 2, scaled is 5 * 5^2 * 2^0 = 125 and the text becomes
    // "1.25/3".
    unsigned long a = mpz_remove(r, r, two), b = mpz_remove(r, r, five);
    unsigned long k = a > b ? a : b;
    mpz_init(scaled);
    if (k) {
        // n * 10^k / (2^a * 5^b) = n * 2^(k-a) * 5^(k-b), an exact integer.
        mpz_t factor;
        mpz_init(factor);
        mpz_ui_pow_ui(factor, 5, k - b);
        mpz_mul(scaled, mpq_numref(q), factor);
        mpz_mul_2exp(scaled, scaled, k - a);
        mpz_clear(factor);
        append_fixed_point(&sb, scaled, k);
    } else {
        append_fixed_point(&sb, mpq_numref(q), 0);
        // From form 2 on, a value without decimal places still shows one: 3 gives "3.0" and 1/3
        // gives "1.0/3", where form 1 gives "3" and "1/3".
        if (form >= 2) string_builder_strcat(&sb, ".0");
    }
    if (mpz_cmp_ui(r, 1)) {
        vesk_string *rest = low_get_mpz_digits(r, 10);
        string_builder_putchar(&sb, '/');
        string_builder_shared_strcat(&sb, rest);
        free_string(rest);
    }
    mpz_clear(scaled);
    mpz_clear(two);
    mpz_clear(five);
    mpz_clear(r);
    return finish_string_builder(&sb);
}

// Takes one value, a digit string with a base, or a numerator with a denominator. An undefined
// argument counts as missing, and without a first value the rational keeps what it had, which is 0
// in a new object.
void mpq_create(int args) {
    if (args > 2) wrong_number_of_args_error("create", args, 2);
    svalue *argv = Vesk_sp() - args;
    bool second = args == 2 && !(argv[1].type == T_INT && argv[1].subtype == UNDEFINED);
    if (second && argv[1].type != T_INT) bad_argument("create", args, 2, "void|int");
    bool first = args >= 1 && !(argv[0].type == T_INT && argv[0].subtype == UNDEFINED);
    mpq_ptr q = this_mpq();
    if (first && !second) {
        if (argv[0].type == T_STRING) mpq_from_digit_string(q, argv[0].u.string, 0);
        else convert_to_mpq(q, &argv[0], 1, "create", 1, args);
    } else if (first) {
        if (argv[0].type == T_STRING) {
            mpq_from_digit_string(q, argv[0].u.string, argv[1].u.integer);
        } else if (argv[0].type == T_INT ||
                   (argv[0].type == T_OBJECT && argv[0].u.object->prog == bignum_program && bignum_program)) {
            // The second test on bignum_program in the condition above matters for a destructed
            // object: its null prog would equal a null bignum_program.
            mpz_srcptr n = convert_arg_to_mpz(&argv[0], 1, "create", 1, 2);
            mpz_srcptr d = convert_arg_to_mpz(&argv[1], 1, "create", 2, 2);
            // Both parts are converted and tested before q is written, because mpq_canonicalize
            // cannot handle a zero denominator. It also moves the sign to the numerator: 6 and -4
            // give -3/2.
            if (!mpz_sgn(d)) division_by_zero("create", args);
            mpz_set(mpq_numref(q), n);
            mpz_set(mpq_denref(q), d);
            mpq_canonicalize(q);
        } else {
            bad_argument("create", args, 1, "int|string");
        }
    }
    pop_n_elems(args);
}

// The truncated quotient as a native int when it fits, else a Gmp.mpz.
void push_truncated(mpq_srcptr q) {
    object *o = new_integer_object(mpz_program);
    // Rounds towards zero, so -7/2 gives -3. The quotient is computed inside an object from the
    // start; when it fits an int, it is read out before the object is released.
    mpz_tdiv_q(OBJ_MPZ(o), mpq_numref(q), mpq_denref(q));
    if (mpz_fits_sint_p(OBJ_MPZ(o))) {
        push_int(INT_TYPE(mpz_get_si(OBJ_MPZ(o))));
        do_free_object(o);
    } else {
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    }
}

void mpq_get_int(int args) {
    pop_n_elems(args);
    push_truncated(this_mpq());
}

// Equal rationals have equal parts in lowest terms and therefore equal hashes. mpz_get_si keeps
// the low bits of a large part and drops the rest. 3/4 gives 3 * 1000003 + 4 = 3000013.
void mpq_hash(int args) {
    pop_n_elems(args);
    uint32_t h = uint32_t(mpz_get_si(mpq_numref(this_mpq()))) * 1000003u + uint32_t(mpz_get_si(mpq_denref(this_mpq())));
    push_int(INT_TYPE(h));
}

void mpq_get_float(int args) {
    pop_n_elems(args);
    push_float(FLOAT_TYPE(mpq_get_d(this_mpq())));
}

// A missing or undefined argument means form 0, the plain "n/d", where the denominator is shown
// even when it is 1.
void mpq_get_string(int args) {
    if (args > 1) wrong_number_of_args_error("get_string", args, 1);
    INT_TYPE form = 0;
    if (args == 1) {
        svalue *a = Vesk_sp() - 1;
        if (a->type != T_INT) bad_argument("get_string", args, 1, "void|int");
        if (a->subtype != UNDEFINED) form = a->u.integer;
    }
    vesk_string *s = rational_text(this_mpq(), form);
    pop_n_elems(args);
    push_string(s);
}

// The numerator or denominator as a native int when it fits, else a bignum.
void push_part(mpz_srcptr part) {
    push_bignum(part);
    reduce_stack_top_bignum();
}

void mpq_num(int args) {
    pop_n_elems(args);
    push_part(mpq_numref(this_mpq()));
}

void mpq_den(int args) {
    pop_n_elems(args);
    push_part(mpq_denref(this_mpq()));
}

void mpq_sprintf(int args) {
    if (args != 2) wrong_number_of_args_error("_sprintf", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (argv[1].type != T_MAPPING) bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)");
    vesk_string *name = make_shared_string("precision");
    svalue *entry = low_mapping_string_lookup(argv[1].u.mapping, name);
    free_string(name);
    // Seven decimal places unless the mapping holds another number. A negative one counts as 0,
    // since the precision is used as an unsigned exponent below.
    INT_TYPE precision = 7;
    if (entry) {
        if (entry->type != T_INT)
            bad_arg_error("Gmp.Mpq->_sprintf", argv, args, 2, nullptr, argv + 1,
                          "Bad argument %d to %s(). The field \"%s\" doesn't hold an integer.\n", 2,
                          "Gmp.Mpq->_sprintf", "precision");
        precision = entry->u.integer < 0 ? 0 : entry->u.integer;
    }
    mpq_srcptr q = this_mpq();
    vesk_string *result = nullptr;
    switch (argv[0].u.integer) {
    case 'f':
    case 'e':
    case 'g':
    case 'E': {
        mpz_t v;
        mpz_init(v);
        // The value times 10^precision is cut to an integer, and append_fixed_point puts the point
        // back. For 2/3 and precision 7 this is 20000000 / 3 = 6666666, hence "0.6666666",
        // truncated and not rounded.
        mpz_ui_pow_ui(v, 10, static_cast<unsigned long>(precision));
        mpz_mul(v, v, mpq_numref(q));
        mpz_tdiv_q(v, v, mpq_denref(q));
        string_builder sb;
        init_string_builder(&sb, 0);
        append_fixed_point(&sb, v, static_cast<unsigned long>(precision));
        mpz_clear(v);
        result = finish_string_builder(&sb);
        break;
    }
    case 'O': result = gmp_described("mpq", rational_text(q, 1)); break;
    default: break;
    }
    pop_n_elems(args);
    if (result) push_string(result);
    else push_undefined();
}

// Strings use form 1, so 1/4 casts to "0.25" while get_string without an argument gives "1/4". An
// unknown type name yields undefined instead of an error.
void mpq_cast(int args) {
    vesk_string *to = gmp_string_argument("cast", args);
    mpq_srcptr q = this_mpq();
    if (gmp_is_name(to, "int")) {
        pop_n_elems(args);
        push_truncated(q);
    } else if (gmp_is_name(to, "string")) {
        vesk_string *s = rational_text(q, 1);
        pop_n_elems(args);
        push_string(s);
    } else if (gmp_is_name(to, "float")) {
        pop_n_elems(args);
        push_float(FLOAT_TYPE(mpq_get_d(q)));
    } else {
        pop_n_elems(args);
        push_undefined();
    }
}

void add_operands(mpq_ptr to, int args) {
    for (int i = 0; i < args; i++) mpq_add(to, to, operand(i, args));
}

// Serves both operand orders, since a sum does not depend on them. The receiver is copied into the
// result first and so keeps its value.
void addition(int args, const char *name) {
    convert_operands(name, args);
    object *result = new_mpq();
    mpq_set(OBJ_MPQ(result), this_mpq());
    add_operands(OBJ_MPQ(result), args);
    finish(result, args);
}
void mpq_add_method(int args) { addition(args, "`+"); }
void mpq_radd(int args) { addition(args, "``+"); }

// Changes the receiver in place and returns it, so other holders of the object see the new value.
// All operands are converted before the first addition, so a bad one raises with the receiver
// unchanged.
void mpq_add_eq(int args) {
    convert_operands("`+=", args);
    add_operands(this_mpq(), args);
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    // finish gives one reference away to the stack. Without this increment that would be a
    // reference some other holder still counts on.
    self->refs++;
    finish(self, args);
}

void mpq_sub_method(int args) {
    convert_operands("`-", args);
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    // Without arguments this is unary minus; otherwise the arguments are subtracted from left to
    // right.
    if (args == 0) mpq_neg(r, this_mpq());
    else mpq_set(r, this_mpq());
    for (int i = 0; i < args; i++) mpq_sub(r, r, operand(i, args));
    finish(result, args);
}

// Integer factors skip the conversion to a rational and go straight into the numerator. Zero and
// negative ints are converted all the same, because mpz_mul_ui takes an unsigned factor.
void multiplication(int args, const char *name) {
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        bool integer = (argv[i].type == T_INT && argv[i].u.integer > 0) ||
                       (argv[i].type == T_OBJECT && argv[i].u.object->prog &&
                        (argv[i].u.object->prog == mpz_program || argv[i].u.object->prog == bignum_program));
        // A destructed object has a null prog and so also comes here, where it becomes 0. After
        // this loop a slot of type T_INT holds a positive number.
        if (!integer) convert_arg_to_mpq(&argv[i], 1, name, i + 1, args);
    }
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    mpq_set(r, this_mpq());
    bool integer_factor = false;
    for (int i = 0; i < args; i++) {
        if (argv[i].type == T_INT) {
            mpz_mul_ui(mpq_numref(r), mpq_numref(r), static_cast<unsigned long>(argv[i].u.integer));
            integer_factor = true;
        } else if (argv[i].u.object->prog != mpq_program && holds_mpz(argv[i].u.object)) {
            mpz_mul(mpq_numref(r), mpq_numref(r), OBJ_MPZ(argv[i].u.object));
            integer_factor = true;
        } else {
            mpq_mul(r, r, OBJ_MPQ(argv[i].u.object));
        }
    }
    // Multiplying the numerator alone can leave a common factor: 1/4 times 2 is 2/4 until this
    // line makes it 1/2. mpq_mul still yields the right value from an unreduced r, so reducing
    // once at the end is enough.
    if (integer_factor) mpq_canonicalize(r);
    finish(result, args);
}
void mpq_mul_method(int args) { multiplication(args, "Gmp.mpq->`*"); }
void mpq_rmul(int args) { multiplication(args, "Gmp.mpq->``*"); }

// Converts and tests every divisor before any division.
void convert_divisors(const char *name, int args) {
    svalue *argv = Vesk_sp() - args;
    // A raise in this loop happens before the caller clones its result, so there is no half-used
    // object to release.
    for (int i = 0; i < args; i++)
        if (!mpq_sgn(convert_arg_to_mpq(&argv[i], 1, name, i + 1, args))) division_by_zero(name, args);
}

void mpq_div_method(int args) {
    convert_divisors("`/", args);
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    mpq_set(r, this_mpq());
    for (int i = 0; i < args; i++) mpq_div(r, r, operand(i, args));
    finish(result, args);
}

// Takes the remainder by each argument in turn. The quotient is cut towards zero, so -7/2 % 1 is
// -1/2 and not 1/2.
void mpq_mod_method(int args) {
    convert_divisors("`%", args);
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    mpq_set(r, this_mpq());
    for (int i = 0; i < args; i++) truncated_remainder(r, r, operand(i, args));
    finish(result, args);
}

// a - this, a / this and a mod this for the one argument a.
enum class reverse { subtract, divide, remainder };
// Runs when the rational stands on the right of the operator, so the argument is the left operand.
// The receiver is then the divisor, which is why it is the one tested for zero; subtraction needs
// no such test.
void reverse_operation(int args, const char *name, reverse op) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    if (op != reverse::subtract && !mpq_sgn(this_mpq())) division_by_zero(name, args);
    convert_operands(name, args);
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    mpq_srcptr a = operand(0, args);
    switch (op) {
    case reverse::subtract: mpq_sub(r, a, this_mpq()); break;
    case reverse::divide: mpq_div(r, a, this_mpq()); break;
    case reverse::remainder: truncated_remainder(r, a, this_mpq()); break;
    }
    finish(result, args);
}
void mpq_rsub(int args) { reverse_operation(args, "``-", reverse::subtract); }
void mpq_rdiv(int args) { reverse_operation(args, "``/", reverse::divide); }
void mpq_rmod(int args) { reverse_operation(args, "``%", reverse::remainder); }

void mpq_invert(int args) {
    if (args) wrong_number_of_args_error("invert", args, 0);
    // Zero has no reciprocal, and mpq_inv fails on it. Otherwise the sign stays with the
    // numerator: -2/3 becomes -3/2.
    if (!mpq_sgn(this_mpq())) division_by_zero("invert", args);
    object *result = new_mpq();
    mpq_inv(OBJ_MPQ(result), this_mpq());
    finish(result, args);
}

// Computes -1 - x, which agrees with ~ on whole numbers: 5 gives -6. For 1/2 the result is -3/2.
void mpq_compl(int args) {
    object *result = new_mpq();
    mpq_ptr r = OBJ_MPQ(result);
    mpq_set_si(r, -1, 1);
    mpq_sub(r, r, this_mpq());
    finish(result, args);
}

// The predicate receives the sign of receiver minus argument, so both comparisons share this body.
// a belongs to the object in the argument slot, so it must be compared before the pop.
template <bool (*holds)(int)> void ordering(int args, const char *name) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    mpq_srcptr a = convert_arg_to_mpq(Vesk_sp() - 1, 1, name, 1, args);
    int answer = holds(mpq_cmp(this_mpq(), a));
    pop_n_elems(args);
    push_int(answer);
}
bool greater(int c) { return c > 0; }
bool less(int c) { return c < 0; }
void mpq_gt(int args) { ordering<greater>(args, "`>"); }
void mpq_lt(int args) { ordering<less>(args, "`<"); }

// A value that cannot be converted, such as a string or a NaN, compares as unequal instead of
// raising. mpq_equal compares part by part, which is right only for rationals in lowest terms.
void mpq_eq(int args) {
    if (args != 1) wrong_number_of_args_error("`==", args, 1);
    mpq_srcptr a = convert_arg_to_mpq(Vesk_sp() - 1, 0, "`==", 1, args);
    int answer = a && mpq_equal(this_mpq(), a);
    pop_n_elems(args);
    push_int(answer);
}

void mpq_sgn_method(int args) {
    pop_n_elems(args);
    push_int(mpq_sgn(this_mpq()));
}

void mpq_not(int args) {
    pop_n_elems(args);
    push_int(mpq_sgn(this_mpq()) == 0);
}

// Gives the object an initialised 0/1 before create runs, so methods never meet raw storage.
// mpq_exit_storage is the counterpart.
void mpq_init_storage(object *o) { mpq_init(OBJ_MPQ(o)); }

// The memory counter's share of the native data.
void mpq_count_memory(object *o) {
    if (!mc_count_bytes(o)) return;
    mpq_srcptr q = OBJ_MPQ(o);
    // Counts the limbs allocated and not those in use, since GMP may hold more room than the value
    // needs.
    mc_counted_bytes += sizeof(__mpq_struct) +
                        sizeof(mp_limb_t) * size_t(mpq_numref(q)->_mp_alloc + mpq_denref(q)->_mp_alloc);
}
void mpq_exit_storage(object *o) { mpq_clear(OBJ_MPQ(o)); }

} // namespace

extern "C" {
// q must already be initialised. It is written only on the way to returning 1, so after a refusal
// it still has its former value.
int convert_to_mpq(mpq_ptr q, svalue *from, int raise, const char *fname, int argno, int argc) {
    switch (from->type) {
    case T_INT:
        mpq_set_si(q, from->u.integer, 1);
        return 1;
    case T_FLOAT:
        // NaN and the infinities have no rational value, and mpz_set_d in set_from_float cannot
        // take them, so they go on to the refusal below.
        if (std::isfinite(from->u.float_number)) {
            set_from_float(q, double(from->u.float_number));
            return 1;
        }
        break;
    case T_OBJECT: {
        object *o = from->u.object;
        if (!o->prog) {
            mpq_set_ui(q, 0, 1);
            return 1;
        }
        if (holds_mpq(o)) {
            mpq_set(q, OBJ_MPQ(o));
            return 1;
        }
        if (holds_mpz(o)) {
            mpq_set_z(q, OBJ_MPZ(o));
            return 1;
        }
        break;
    }
    default: break;
    }
    if (raise) raise_bad_operand(from, fname, argno, argc);
    return 0;
}

// The returned rational belongs to the object in the slot and lives only as long as something
// holds that object. When the slot already held a Gmp.mpq, it is that object's own value, so
// callers must only read it.
mpq_ptr convert_arg_to_mpq(svalue *slot, int raise, const char *fname, int argno, int argc) {
    if (slot->type == T_OBJECT && slot->u.object->prog && holds_mpq(slot->u.object)) return OBJ_MPQ(slot->u.object);
    // Read first, so that a refused value leaves nothing behind when it raises.
    mpq_t value;
    mpq_init(value);
    if (!convert_to_mpq(value, slot, 0, fname, argno, argc)) {
        mpq_clear(value);
        if (raise) raise_bad_operand(slot, fname, argno, argc);
        return nullptr;
    }
    object *o = new_mpq();
    // The swap hands the limbs over without copying, and the clear below then frees the 0 the new
    // object started with. The slot's old value is released only now that it has been read.
    mpq_swap(OBJ_MPQ(o), value);
    mpq_clear(value);
    free_svalue(slot);
    *slot = {T_OBJECT, 0, {.object = o}};
    return OBJ_MPQ(o);
}

void mpq_from_digit_string(mpq_ptr q, vesk_string *s, int base) {
    static const char invalid[] = "Invalid digits, cannot convert to mpq.\n";
    // The digits are read as single bytes from s->str, so a string of wider characters has to be
    // refused first.
    if (s->size_shift) Vesk_error("Illegal characters, cannot convert to mpq.\n");
    if (base == 256) {
        mpz_from_digit_string(mpq_numref(q), s, 256);
        mpz_set_ui(mpq_denref(q), 1);
        return;
    }
    if (base != 0 && (base < 2 || base > 36)) Vesk_error("invalid base.\n");
    const char *p = s->str, *end = s->str + s->len;
    bool negative = false;
    // The length test leaves a lone sign in place, and the digit loop then refuses it as invalid.
    if (s->len >= 2 && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (base == 0) {
        base = 10;
        // Base 0 means decimal unless a prefix says otherwise: "0x1f" is 31 and "0b101" is 5,
        // while "0.5" has no prefix. Comparing p + 1 with end keeps the look at the second
        // character inside the digits once a sign has been skipped.
        if (s->len > 2 && p + 1 < end && *p == '0') {
            char c = p[1];
            if (c == '0') base = 8, p += 2;
            else if (c == 'b' || c == 'B') base = 2, p += 2;
            else if (c == 'x') base = 16, p += 2;
        }
    }
    // Read into a temporary, so that invalid digits leave q as it was.
    mpq_t v;
    mpq_init(v);
    bool fraction = false;
    for (; p < end; p++) {
        char c = *p;
        if (c == '.') {
            if (fraction) {
                mpq_clear(v);
                Vesk_error(invalid);
            }
            fraction = true;
            continue;
        }
        // Letters count from 10 in either case. 99 is above every accepted base, so all other
        // characters fail the test below.
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 10
                    : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                           : 99;
        if (digit >= base) {
            mpq_clear(v);
            Vesk_error(invalid);
        }
        // A digit moves the numerator up one place, and after the point the denominator as well.
        // "1.25" in base 10 runs through 1, 12 and 125 while the denominator grows to 100, and
        // reducing gives 5/4.
        mpz_mul_ui(mpq_numref(v), mpq_numref(v), unsigned(base));
        mpz_add_ui(mpq_numref(v), mpq_numref(v), unsigned(digit));
        if (fraction) mpz_mul_ui(mpq_denref(v), mpq_denref(v), unsigned(base));
    }
    if (fraction) mpq_canonicalize(v);
    if (negative) mpz_neg(mpq_numref(v), mpq_numref(v));
    mpq_swap(q, v);
    mpq_clear(v);
}

// Storage, callbacks and methods have to be registered between debug_start_new_program and
// debug_end_program. Only then is mpq_program set, on which new_mpq and holds_mpq depend.
void init_mpq_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    // OBJ_MPQ reads from the start of an object's storage, so this must stay the first storage
    // added.
    low_add_storage(sizeof(__mpq_struct), alignof(__mpq_struct), 0);
    set_init_callback(mpq_init_storage);
    set_exit_callback(mpq_exit_storage);
    set_gc_recurse_callback(mpq_count_memory);
    // The objects need no ordered destruction by the collector.
    Vesk_compiler->new_program->flags &= uint16_t(~PROGRAM_LIVE_OBJ);
    const char *many = "function(int|float|object...:object)";
    const char *one = "function(int|float|object:object)";
    vesk_add_function2("create", mpq_create,
                       "function(void|string|int|float|object:void)|function(string,int:void)|function(int,int:void)",
                       ID_PROTECTED, FLAGS);
    vesk_add_function2("get_int", mpq_get_int, "function(:int)", 0, FLAGS);
    vesk_add_function2("__hash", mpq_hash, "function(:int)", ID_PROTECTED, FLAGS);
    vesk_add_function2("get_float", mpq_get_float, "function(:float)", 0, FLAGS);
    vesk_add_function2("get_string", mpq_get_string, "function(void|int:string)", 0, FLAGS);
    vesk_add_function2("num", mpq_num, "function(:int)", 0, FLAGS);
    vesk_add_function2("den", mpq_den, "function(:int)", 0, FLAGS);
    vesk_add_function2("_sprintf", mpq_sprintf, "function(int,mapping(mixed:mixed):string)", ID_PROTECTED, FLAGS);
    vesk_add_function2("_is_type", gmp_is_float_type, "function(string:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("cast", mpq_cast, "function(string:int|string|float)", ID_PROTECTED, FLAGS);
    vesk_add_function2("`+", mpq_add_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``+", mpq_radd, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`+=", mpq_add_eq, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`*", mpq_mul_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``*", mpq_rmul, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("`-", mpq_sub_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``-", mpq_rsub, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`/", mpq_div_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``/", mpq_rdiv, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("`%", mpq_mod_method, many, ID_PROTECTED, FLAGS);
    vesk_add_function2("``%", mpq_rmod, one, ID_PROTECTED, FLAGS);
    vesk_add_function2("invert", mpq_invert, "function(:object)", 0, FLAGS);
    vesk_add_function2("`~", mpq_compl, "function(:object)", ID_PROTECTED, FLAGS);
    vesk_add_function2("`>", mpq_gt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`<", mpq_lt, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("`==", mpq_eq, "function(mixed:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("sgn", mpq_sgn_method, "function(:int(-1..1))", 0, FLAGS);
    vesk_add_function2("`!", mpq_not, "function(:int(0..1))", ID_PROTECTED, FLAGS);
    mpq_program = debug_end_program();
    if (!mpq_program) Vesk_error("Gmp.mpq could not be built.\n");
    add_program_constant("mpq", mpq_program, 0);
}

// Clearing the pointer keeps a second call from releasing the class twice and makes holds_mpq skip
// its storage lookup.
void exit_mpq_class(void) {
    if (mpq_program) do_free_program(mpq_program);
    mpq_program = nullptr;
}
}
