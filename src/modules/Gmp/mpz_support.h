// What the integer classes share: their two programs, the storage of an
// object holding a GMP integer, the running-class rule for results, and the
// conversions of digits and values into GMP integers and back.
#pragma once

#include <gmp.h>

#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/svalue.h"
#include "runtime/errors.h"

// The room, in limbs, that a Gmp.bignum kept for reuse holds on to: enough
// for any 64-bit value.
constexpr int KEPT_LIMBS = (64 + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
static_assert(KEPT_LIMBS == 1, "the core's keep_bignum_storage keeps one limb in place");

// The expected-type text of every value conversion that fails.
constexpr char MPZ_OPERAND_TYPES[] = "int|float|Gmp.mpz|Gmp.mpf|Gmp.mpq";

extern "C" {
// The running method's GMP integer and object.
inline mpz_ptr this_mpz() {
    return reinterpret_cast<mpz_ptr>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
inline object *this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

// What the number classes' methods share: the one string argument of
// _is_type and cast (raising for another count or kind), a test of a shared
// string against a text, and the 'O' form "Gmp.<class>(<text>)", which
// consumes the text.
vesk_string *gmp_string_argument(const char *fname, int args);
int gmp_is_name(const vesk_string *s, const char *name);
vesk_string *gmp_described(const char *class_name, vesk_string *text);
// _is_type of the rational and floating-point classes: 1 for "float" only.
void gmp_is_float_type(int args);

// Gmp.mpz and Gmp.bignum while the module is started, else null.
extern program *mpz_program;
extern program *bignum_program;

// The object's GMP integer, for an object that holds one: first in its
// storage, where the core's bignum_int64_value reads it too.
inline mpz_ptr OBJ_MPZ(object *o) { return reinterpret_cast<mpz_ptr>(o->storage); }
// The object is a Gmp.mpz or Gmp.bignum, or inherits Gmp.mpz first.
int holds_mpz(object *o);

// Consumes the reference to an object holding a GMP integer and pushes a
// native int of the same value when it lies in -2^31 .. 2^31-1, else the object.
void gmp_push_reduced(object *o);
// The running method belongs to Gmp.bignum (not to Gmp.mpz or an inherit of it).
int running_class_is_bignum(void);
// The native data's init and exit work of Gmp.mpz and Gmp.bignum; neither
// needs a frame.
void mpz_init_storage(object *o);
void mpz_exit_storage(object *o);
// The exit work, or with `keep` set the value 0 in KEPT_LIMBS limbs at most:
// the state of a Gmp.bignum kept for reuse.
void mpz_release_storage(object *o, int keep);
// A new Gmp.mpz or Gmp.bignum (p is one of the two classes itself) with the
// value 0: a kept Gmp.bignum, or a clone whose one init handler runs
// directly, without an event frame (clone_integer_object). Inline: the
// operators make their big results here.
object *clone_integer_object(program *p);
inline object *new_integer_object(program *p) {
    if (p == bignum_program)
        if (object *o = reuse_kept_bignum()) return o;
    return clone_integer_object(p);
}
// A new object of the running class with the value 0 (native initialisers only).
object *new_result_object(void);
// Pushes the result object by the running-class rule: folded under
// Gmp.bignum, as it is under Gmp.mpz. Consumes the reference.
void push_result_object(object *o);

// Sets v from the digits of s in base 0 or 2..36 (an optional sign, "0b" with
// base 0), or from bytes: base 256 big-endian, -256 little-endian. Raises
// "Invalid digits, cannot convert to Gmp.mpz.\n" or "Invalid base.\n".
void mpz_from_digit_string(mpz_ptr v, vesk_string *s, int base);
// The digits of v in base 2..36 (lower case, '-' for negative values) or its
// bytes in base 256 / -256 (non-negative values only). A new reference.
vesk_string *low_get_mpz_digits(mpz_srcptr v, int base);

// Sets v from an int, a float, a Gmp.mpf or a Gmp.mpq (each truncated) or
// an object holding a GMP integer (a destructed object is 0): 1 on success. Any other value, and a NaN or
// infinite float, gives 0, or with `raise` set raises "Bad argument %d to
// %s(). Expected %s.\n" for argument argno of the argc topmost values.
int convert_to_mpz(mpz_ptr v, svalue *from, int raise, const char *fname, int argno, int argc);
// Replaces the stack value by a new Gmp.mpz of its integer value and returns
// its GMP integer; null (the slot unchanged) when the conversion fails
// without raising. An object holding a GMP integer is used as it is.
mpz_ptr convert_arg_to_mpz(svalue *slot, int raise, const char *fname, int argno, int argc);
}
