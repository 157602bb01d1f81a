/*
 * Applies GMP's number theory to the integer of the current object and leaves the answer on the
 * interpreter stack. Most methods turn their arguments into integer objects in place, test them,
 * let GMP write into a new object and pass that to finish or finish_array. Those pop the arguments
 * first, so operand pointers into the stack must not be used after them. Factorials, binomials and
 * powers are weighed by estimated size before the work starts, because GMP aborts the process when
 * it cannot allocate.
 */
#include "modules/Gmp/mpz_number_theory.h"

#include <cmath>

#include "library/random_efuns.h"
#include "modules/Gmp/mpz_support.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"

namespace {

// The first 1024 primes, filled at first use.
uint16_t small_primes[1024];

// A zero first entry means the table is still empty. Each candidate is divided by the primes
// already found, and the last one stored is 8161, which fits 16 bits and whose square fits 32.
const uint16_t *primes() {
    if (small_primes[0]) return small_primes;
    int n = 0;
    for (uint32_t c = 2; n < 1024; c++) {
        bool prime = true;
        // The bound includes equality so that squares of primes are caught: 25 is tried with 2, 3
        // and 5, and only 5 divides it.
        for (int i = 0; i < n && uint32_t(small_primes[i]) * small_primes[i] <= c; i++)
            if (c % small_primes[i] == 0) prime = false;
        if (prime) small_primes[n++] = uint16_t(c);
    }
    return small_primes;
}

// Results may have at most this many limbs of 32 bits.
constexpr double MAX_RESULT_LIMBS = 0x40000;
// 262144 limbs of 32 bits are 8388608 bits, or one MiB of digits.
constexpr double MAX_RESULT_BITS = MAX_RESULT_LIMBS * 32;

// The value's size in limbs of 32 bits.
INT64 limbs32(mpz_srcptr v) { return mpz_sgn(v) ? INT64((mpz_sizeinbase(v, 2) + 31) / 32) : 0; }

// log2(n!), from the log-gamma function: close enough for a size guard.
double factorial_bits(double n) { return std::lgamma(n + 1) / std::log(2.0); }

// Reports argument 1 whatever the count, and reads it from the stack, so it needs at least one
// argument that is not yet popped.
VESK_NORETURN void bad_arg_detail(const char *fname, int args, const char *detail) {
    svalue *argv = Vesk_sp() - args;
    bad_arg_error(fname, argv, args, 1, nullptr, argv, "Bad argument %d to %s(). %s\n", 1, fname, detail);
}

// The optional count argument: an int of 1 or more, or the default.
INT_TYPE optional_count(const char *fname, int args, INT_TYPE otherwise) {
    if (args == 0) return otherwise;
    svalue *a = Vesk_sp() - args;
    if (a->type != T_INT || a->u.integer <= 0) bad_argument(fname, args, 1, "int(1..)");
    return a->u.integer;
}

// Takes over the reference to result.
void finish(object *result, int args) {
    pop_n_elems(args);
    push_result_object(result);
}

// Replaces the args arguments by an array of the results, each pushed by
// the running-class rule.
void finish_array(object **results, int count, int args) {
    pop_n_elems(args);
    for (int i = 0; i < count; i++) push_result_object(results[i]);
    push_array(aggregate_array(count));
}

void require_args(const char *fname, int args, int expected) {
    if (args != expected) wrong_number_of_args_error(fname, args, expected);
}

void set_power(mpz_ptr r, mpz_srcptr base, unsigned long e) { mpz_pow_ui(r, base, e); }

} // namespace

extern "C" {
// An answer of 2 means certainly prime, 1 means probably prime and 0 means composite; more rounds
// make a wrong 1 less likely.
void mpz_probably_prime_p(int args) {
    int reps = int(optional_count("probably_prime_p", args, 25));
    int answer = mpz_probab_prime_p(this_mpz(), reps);
    pop_n_elems(args);
    push_int(answer);
}

void mpz_small_factor(int args) {
    INT_TYPE limit = optional_count("small_factor", args, 0x7fffffff);
    int n = limit < 1024 ? int(limit) : 1024;
    mpz_srcptr v = this_mpz();
    // Values that do not fit, negative ones included, get the highest bound. No table prime has a
    // square above it, so the early stop below never applies to them.
    uint32_t low = mpz_fits_uint_p(v) ? uint32_t(mpz_get_ui(v)) : 0xffffffffu;
    const uint16_t *p = primes();
    INT_TYPE found = 0;
    for (int i = 0; i < n; i++) {
        // Once the square of a prime exceeds the value, no smaller factor is left to find. 35
        // stops at 5, which divides it; 7 ends at 3, since 9 > 7, and gives 0, as do 0 and 1.
        if (uint32_t(p[i]) * p[i] > low) break;
        if (mpz_fdiv_ui(v, p[i]) == 0) {
            found = p[i];
            break;
        }
    }
    pop_n_elems(args);
    push_int(found);
}

void mpz_next_prime(int args) {
    object *result = new_result_object();
    mpz_nextprime(OBJ_MPZ(result), this_mpz());
    finish(result, args);
}

// Positive native ints stay as they are for mpz_gcd_ui, which takes an unsigned long; the rest
// become objects. The running result is narrowed argument by argument: 12 with 18 and 4 goes to 6,
// then 2.
void mpz_gcd_method(int args) {
    svalue *argv = Vesk_sp() - args;
    for (int i = 0; i < args; i++)
        if (argv[i].type != T_INT || argv[i].u.integer <= 0) convert_arg_to_mpz(&argv[i], 1, "gcd", i + 1, args);
    object *result = new_result_object();
    mpz_ptr r = OBJ_MPZ(result);
    mpz_set(r, this_mpz());
    for (int i = 0; i < args; i++) {
        if (argv[i].type == T_INT) mpz_gcd_ui(r, r, static_cast<unsigned long>(argv[i].u.integer));
        else mpz_gcd(r, r, OBJ_MPZ(argv[i].u.object));
    }
    finish(result, args);
}

// The value 7 with x = 3 gives 1, 1 and -2, as 1 * 7 - 2 * 3 = 1.
void mpz_gcdext_method(int args) {
    require_args("gcdext", args, 1);
    mpz_srcptr x = convert_arg_to_mpz(Vesk_sp() - 1, 1, "gcdext", 1, args);
    object *r[3] = {new_result_object(), new_result_object(), new_result_object()};
    mpz_gcdext(OBJ_MPZ(r[0]), OBJ_MPZ(r[1]), OBJ_MPZ(r[2]), this_mpz(), x);
    finish_array(r, 3, args);
}

void mpz_gcdext2_method(int args) {
    require_args("gcdext2", args, 1);
    mpz_srcptr x = convert_arg_to_mpz(Vesk_sp() - 1, 1, "gcdext2", 1, args);
    object *r[2] = {new_result_object(), new_result_object()};
    // The null pointer tells GMP to leave out the cofactor of x.
    mpz_gcdext(OBJ_MPZ(r[0]), OBJ_MPZ(r[1]), nullptr, this_mpz(), x);
    finish_array(r, 2, args);
}

void mpz_invert_method(int args) {
    require_args("invert", args, 1);
    mpz_srcptr m = convert_arg_to_mpz(Vesk_sp() - 1, 1, "invert", 1, args);
    // GMP leaves inversion modulo zero undefined, so it must not be reached with m = 0.
    if (!mpz_sgn(m)) math_error("invert", Vesk_sp() - args, args, nullptr, "Division by zero.\n");
    object *result = new_result_object();
    if (!mpz_invert(OBJ_MPZ(result), this_mpz(), m)) {
        // The new object is not on the stack yet, so the error would not release it. 2 modulo 4
        // ends here, while 3 modulo 7 gives 5.
        do_free_object(result);
        Vesk_error("Not invertible.\n");
    }
    finish(result, args);
}

void mpz_fac_method(int args) {
    mpz_srcptr v = this_mpz();
    if (mpz_sgn(v) < 0) Vesk_error("Cannot calculate factorial for negative integer.\n");
    // The fit test comes first because mpz_get_ui would return only the low bits of a larger
    // value. The size limit is reached just above n = 481000.
    if (!mpz_fits_uint_p(v) || factorial_bits(double(mpz_get_ui(v))) > MAX_RESULT_BITS)
        Vesk_error("Integer too large for factorial calculation.\n");
    object *result = new_result_object();
    mpz_fac_ui(OBJ_MPZ(result), mpz_get_ui(v));
    finish(result, args);
}

void mpz_bin_method(int args) {
    require_args("bin", args, 1);
    mpz_srcptr k = convert_arg_to_mpz(Vesk_sp() - 1, 1, "bin", 1, args);
    if (mpz_sgn(k) < 0) Vesk_error("Cannot calculate binomial with negative k value.\n");
    if (!mpz_fits_uint_p(k)) bad_arg_detail("bin", args, "Argument too large.\n");
    // |C(n, k)| <= C(|n| + k, k): refuse results beyond the size limit.
    double n = std::fabs(mpz_get_d(this_mpz())), kd = double(mpz_get_ui(k));
    // The three terms give log2 of that bound. For n = -10 and k = 3 the result is -220 and the
    // bound C(13, 3) = 286, about 8.2 bits.
    if (n + kd > kd && factorial_bits(n + kd) - factorial_bits(kd) - factorial_bits(n) > MAX_RESULT_BITS)
        bad_arg_detail("bin", args, "Argument too large.\n");
    object *result = new_result_object();
    mpz_bin_ui(OBJ_MPZ(result), this_mpz(), mpz_get_ui(k));
    finish(result, args);
}

void mpz_sqrt_method(int args) {
    // GMP treats the root of a negative number as a fatal arithmetic error, so it is stopped here.
    // Other roots are rounded down: 17 gives 4.
    if (mpz_sgn(this_mpz()) < 0) Vesk_error("Gmp.mpz->sqrt() on negative number.\n");
    object *result = new_result_object();
    mpz_sqrt(OBJ_MPZ(result), this_mpz());
    finish(result, args);
}

void mpz_sqrtrem_method(int args) {
    if (mpz_sgn(this_mpz()) < 0) Vesk_error("Gmp.mpz->sqrtrem() on negative number.\n");
    object *r[2] = {new_result_object(), new_result_object()};
    mpz_sqrtrem(OBJ_MPZ(r[0]), OBJ_MPZ(r[1]), this_mpz());
    finish_array(r, 2, args);
}

void mpz_pow_method(int args) {
    require_args("pow", args, 1);
    mpz_srcptr v = this_mpz();
    svalue *e = Vesk_sp() - 1;
    INT64 limbs = limbs32(v);
    // Powers of -1, 0 and 1 never grow, so the size limit does not concern them.
    bool small_base = mpz_cmp_si(v, -1) >= 0 && mpz_cmp_si(v, 1) <= 0;
    if (e->type == T_INT) {
        if (e->u.integer < 0) bad_arg_detail("pow", args, "Negative exponent.");
        // The size of a power is estimated as limbs times exponent: a base of one limb may go up
        // to exponent 262144, a base of two limbs up to 131072. An exponent over the limit goes on
        // to the general path, which raises the error.
        if (small_base || limbs * e->u.integer <= INT64(MAX_RESULT_LIMBS)) {
            object *result = new_result_object();
            set_power(OBJ_MPZ(result), v, static_cast<unsigned long>(e->u.integer));
            finish(result, args);
            return;
        }
    }
    mpz_srcptr x = convert_arg_to_mpz(e, 1, "pow", 1, args);
    if (mpz_sgn(x) < 0) bad_arg_detail("pow", args, "Negative exponent.");
    object *result;
    // The fit test guards mpz_get_si, which would return only the low bits of a larger exponent.
    if (mpz_fits_sint_p(x) && limbs * mpz_get_si(x) <= INT64(MAX_RESULT_LIMBS)) {
        result = new_result_object();
        set_power(OBJ_MPZ(result), v, mpz_get_ui(x));
    } else if (small_base) {
        // Only exponents beyond the int range arrive here, so 0 to the power 0 has already been
        // handled above.
        result = new_result_object();
        // 0 and 1 stay; -1 gives -1 for odd exponents and 1 for even ones.
        mpz_set_si(OBJ_MPZ(result), mpz_sgn(v) < 0 && !mpz_odd_p(x) ? 1 : mpz_get_si(v));
    } else {
        bad_arg_detail("pow", args, "Exponent too large.");
    }
    finish(result, args);
}

void mpz_powm_method(int args) {
    require_args("powm", args, 2);
    mpz_srcptr e = convert_arg_to_mpz(Vesk_sp() - 2, 1, "powm", 1, args);
    mpz_srcptr m = convert_arg_to_mpz(Vesk_sp() - 1, 1, "powm", 2, args);
    if (!mpz_sgn(m)) math_error("powm", Vesk_sp() - args, args, nullptr, "Division by zero.\n");
    object *result = new_result_object();
    // The inverse is computed only as a test, since mpz_powm divides by zero when it needs one
    // that does not exist; its result then overwrites this one. 3 to the power -2 modulo 7 gives
    // 4, the square of the inverse 5.
    if (mpz_sgn(e) < 0 && !mpz_invert(OBJ_MPZ(result), this_mpz(), m)) {
        do_free_object(result);
        Vesk_error("Not invertible.\n");
    }
    mpz_powm(OBJ_MPZ(result), this_mpz(), e, m);
    finish(result, args);
}

void mpz_random_method(int args) {
    pop_n_elems(args);
    mpz_srcptr v = this_mpz();
    // Zero is refused too, as there is no number from 0 to -1.
    if (mpz_sgn(v) <= 0) Vesk_error("Random on negative number.\n");
    object *result = new_result_object();
    // On the stack while random_string runs, so that an error releases it.
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = result}};
    // One limb more than the value needs keeps the remainder close to uniform. For 1000 this draws
    // 8 bytes, a 64-bit number reduced modulo 1000.
    long bytes = long(limbs32(v) + 1) * 4;
    push_int(INT_TYPE(bytes));
    f_random_string(1);
    svalue *s = Vesk_sp() - 1;
    if (s->type != T_STRING) Vesk_error("random_string(%ld) returned non string.\n", bytes);
    if (s->u.string->size_shift) Vesk_error("Invalid digits, cannot convert to Gmp.mpz.\n");
    mpz_import(OBJ_MPZ(result), size_t(s->u.string->len), 1, 1, 0, 0, s->u.string->str);
    pop_stack();
    mpz_fdiv_r(OBJ_MPZ(result), OBJ_MPZ(result), v);
    // Takes the reference back without releasing it, so that the push below can hand it on;
    // pop_stack would free the object.
    Vesk_sp()--;
    push_result_object(result);
}

// A module function has no running integer class to follow, so the result is made and pushed
// directly as a Gmp.mpz.
void gmp_fac(int args) {
    if (args != 1) Vesk_error("Gmp.fac: Wrong number of arguments.\n");
    svalue *n = Vesk_sp() - 1;
    if (n->type != T_INT) bad_argument("fac", args, 1, "int");
    if (n->u.integer < 0) bad_arg_detail("fac", args, "Got negative factorial.");
    if (factorial_bits(double(n->u.integer)) > MAX_RESULT_BITS) bad_arg_detail("fac", args, "Argument too large.");
    object *result = new_integer_object(mpz_program);
    mpz_fac_ui(OBJ_MPZ(result), static_cast<unsigned long>(n->u.integer));
    pop_stack();
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = result}};
}
}
