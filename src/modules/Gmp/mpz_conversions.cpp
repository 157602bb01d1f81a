// Digits, bytes and values into GMP integers and back, and the
// running-class rule for results.
#include <cmath>
#include <cstring>

#include "modules/Gmp/mpz_support.h"
#include "modules/Gmp/mpf_class.h"
#include "modules/Gmp/mpq_class.h"
#include "base/fatal.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"

namespace {
const char invalid_digits[] = "Invalid digits, cannot convert to Gmp.mpz.\n";
const char invalid_base[] = "Invalid base.\n";

// The first argument is found by counting argc slots down from the stack top, so this must run
// while all the arguments are still on the stack.
VESK_NORETURN void raise_bad_operand(svalue *value, const char *fname, int argno, int argc) {
    bad_arg_error(fname, Vesk_sp() - argc, argc, argno, MPZ_OPERAND_TYPES, value,
                  "Bad argument %d to %s(). Expected %s.\n", argno, fname, MPZ_OPERAND_TYPES);
}
} // namespace

extern "C" {
program *mpz_program = nullptr;
program *bignum_program = nullptr;

// Objects without a program hold none. An object of another program counts only when its
// mpz_program storage begins at the object's own storage pointer.
int holds_mpz(object *o) {
    if (!o->prog) return 0;
    if (o->prog == mpz_program || o->prog == bignum_program) return 1;
    return o->storage && mpz_program && get_storage(o, mpz_program) == o->storage;
}

// The answer comes from the context of the running frame, not from the program of an object, so it
// holds only while the method that makes the result is running.
int running_class_is_bignum(void) {
    return Vesk_interpreter_pointer->frame_pointer->context->prog == bignum_program;
}

object *new_result_object(void) {
    return new_integer_object(running_class_is_bignum() ? bignum_program : mpz_program);
}

// The caller gives up its reference here and must not free o afterwards.
void push_result_object(object *o) {
    if (running_class_is_bignum()) gmp_push_reduced(o);
    else *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

// Bases 256 and -256 read raw bytes, most significant first or last: bytes 1, 0 give 256 in base
// 256 and 1 in base -256. v must already be initialised.
void mpz_from_digit_string(mpz_ptr v, vesk_string *s, int base) {
    if (s->size_shift) Vesk_error(invalid_digits);
    const char *p = s->str;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(s->str);
    if (base == 256 || base == -256) {
        mpz_import(v, size_t(s->len), base == 256 ? 1 : -1, 1, 0, 0, bytes);
        return;
    }
    if (base != 0 && (base < 2 || base > 36)) Vesk_error(invalid_base);
    // GMP reads up to a NUL: digits with one inside are refused, not cut short.
    if (memchr(s->str, 0, size_t(s->len))) Vesk_error(invalid_digits);
    bool negative = false;
    // The sign is taken off here because mpz_set_str refuses a leading plus. A lone sign is left
    // in place and fails there as invalid digits.
    if (s->len >= 2 && (p[0] == '-' || p[0] == '+')) negative = *p++ == '-';
    if (base == 0 && s->len > 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        p += 2;
        base = 2;
    }
    if (mpz_set_str(v, p, base)) Vesk_error(invalid_digits);
    if (negative) mpz_neg(v, v);
}

vesk_string *low_get_mpz_digits(mpz_srcptr v, int base) {
    if (base >= 2 && base <= 36) {
        char *text = mpz_get_str(nullptr, base, v);
        size_t length = strlen(text);
        vesk_string *s = make_shared_binary_string(text, ptrdiff_t(length));
        // mpz_get_str allocated the text with GMP's own allocator, so it has to go back through
        // the matching free function, with its size including the final NUL.
        void (*free_fn)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &free_fn);
        free_fn(text, length + 1);
        return s;
    }
    if (base != 256 && base != -256) Vesk_error(invalid_base);
    if (mpz_sgn(v) < 0) Vesk_error("Only non-negative numbers can be converted to base 256.\n");
    // Zero needs its own path: mpz_sizeinbase reports one digit for it but mpz_export writes
    // nothing, so the length check below would be fatal.
    if (mpz_sgn(v) == 0) return make_shared_binary_string("", 1);
    // Bits rounded up to whole bytes: 255 has 8 bits and takes 1 byte, 256 has 9 and takes 2.
    size_t length = (mpz_sizeinbase(v, 2) + 7) / 8;
    vesk_string *s = begin_shared_string(ptrdiff_t(length));
    size_t written = 0;
    mpz_export(s->str, &written, base == 256 ? 1 : -1, 1, 0, 0, v);
    if (written != length) Vesk_fatal("mpz->low_get_mpz_digits: strange mpz state!\n");
    return end_shared_string(s);
}

// Returns 1 with v set, or 0 with v untouched if raise is 0. Fractions are cut towards zero, so
// 2.9 gives 2 and -2.9 gives -2. An object without a program reads as 0, and strings are refused.
int convert_to_mpz(mpz_ptr v, svalue *from, int raise, const char *fname, int argno, int argc) {
    switch (from->type) {
    case T_INT:
        mpz_set_si(v, from->u.integer);
        return 1;
    case T_FLOAT:
        // mpz_set_d is undefined for these; the value is refused as any
        // other operand that names no integer.
        if (std::isfinite(from->u.float_number)) {
            mpz_set_d(v, double(from->u.float_number));
            return 1;
        }
        break;
    case T_OBJECT:
        if (!from->u.object->prog) {
            mpz_set_ui(v, 0);
            return 1;
        }
        if (holds_mpz(from->u.object)) {
            mpz_set(v, OBJ_MPZ(from->u.object));
            return 1;
        }
        if (from->u.object->prog == mpf_program) {
            mpz_set_f(v, OBJ_MPF(from->u.object));
            return 1;
        }
        if (from->u.object->prog == mpq_program) {
            mpz_set_q(v, OBJ_MPQ(from->u.object));
            return 1;
        }
        break;
    default: break;
    }
    if (raise) raise_bad_operand(from, fname, argno, argc);
    return 0;
}

// The returned pointer belongs to the object in the slot, so it is valid only until that argument
// is popped, and writing through it would change the caller's value. With raise 0, a refused value
// gives null and leaves the slot as it was.
mpz_ptr convert_arg_to_mpz(svalue *slot, int raise, const char *fname, int argno, int argc) {
    if (slot->type == T_OBJECT && slot->u.object->prog && holds_mpz(slot->u.object))
        return OBJ_MPZ(slot->u.object);
    // Read first, so that a refused value leaves nothing behind when it raises.
    __mpz_struct value;
    mpz_init(&value);
    if (!convert_to_mpz(&value, slot, 0, fname, argno, argc)) {
        mpz_clear(&value);
        if (raise) raise_bad_operand(slot, fname, argno, argc);
        return nullptr;
    }
    object *o = new_integer_object(mpz_program);
    // The swap moves the limbs without copying them; the clear then releases what the new object
    // held before.
    mpz_swap(OBJ_MPZ(o), &value);
    mpz_clear(&value);
    free_svalue(slot);
    *slot = {T_OBJECT, 0, {.object = o}};
    return OBJ_MPZ(o);
}
}
