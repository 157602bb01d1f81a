// The big-integer hooks: how the core converts between machine integers and
// the big integers of the Gmp module without linking to it. The module's
// start-up installs its class and its conversion functions here; its exit
// empties them again. While no big-integer class is installed, every
// conversion of a value into a big integer raises
// "Gmp.mpz conversion failed (Gmp.bignum not loaded).\n".
#pragma once

#include <cstddef>
#include <cstdint>

#include <gmp.h>

#include "base/global.h"
#include "program/object.h"
#include "values/svalue.h"

struct object;
struct program;
struct vesk_string;

extern "C" {
// The conversion functions of the Gmp module, null while it is not started,
// except push_int64, which then pushes a value that fits an integer and ends
// the process with "Failed to convert large integer (Gmp.bignum not loaded).\n"
// for any other.
// Pushes a 64-bit integer, as a big integer when it does not fit an integer.
extern void (*push_int64)(INT64 i);
// Stores an unsigned 64-bit integer into an uninitialised slot.
extern void (*ulongest_to_svalue_no_free)(svalue *to, uint64_t i);
// Reads a big integer: 1 and *i when it fits 64 bits, else 0.
extern int (*int64_from_bignum)(INT64 *i, object *bignum);
// Turns a big integer on top of the value stack back into an integer when it fits.
extern void (*reduce_stack_top_bignum)(void);
// Pushes an unsigned 64-bit integer.
extern void (*push_ulongest)(uint64_t i);
// Reads a big integer: 1 and *i when it fits unsigned 64 bits, else 0.
extern int (*ulongest_from_bignum)(uint64_t *i, object *bignum);
// Sets the library integer from a value: 1 on success, else 0.
extern int (*mpz_from_svalue)(mpz_ptr to, svalue *from);
// Pushes a big integer made from a library integer.
extern void (*push_bignum)(mpz_srcptr from);

// Stores the 64-bit integer (one that does not fit an integer) into a
// big-integer object of the installed class, for an operator that gives its
// result in an operand that nothing else refers to. Set and cleared by the
// Gmp module beside the eight hooks; null while no class is installed.
// The operators store through bignum_set_int64 below, which asks it only of
// an integer with no room for a limb.
extern void (*store_int64_in_bignum)(object *bignum, INT64 i);
// Releases the GMP integer of a big-integer object of the installed class,
// the whole of that class's exit work (it needs no frame); with `keep` set
// it instead leaves the value 0 in room for any 64-bit value, for an object
// kept for reuse. The object code uses it to free such an object at once
// when its last reference goes: the class has no destroy method, so no
// script can tell when that happens. Set and cleared with
// store_int64_in_bignum.
extern void (*release_bignum_storage)(object *bignum, int keep);

// The program of the big-integer class, or the empty tag T_FREE while none
// is installed.
extern svalue auto_bignum_program;

// Sets the eight hooks, in the order above; a null push_int64 installs the
// fallback. The Gmp module's exit passes eight nulls.
void hook_in_gmp_funcs(void (*push_int64_fn)(INT64),
                       void (*ulongest_to_svalue_no_free_fn)(svalue *, uint64_t),
                       int (*int64_from_bignum_fn)(INT64 *, object *),
                       void (*reduce_stack_top_bignum_fn)(void),
                       void (*push_ulongest_fn)(uint64_t),
                       int (*ulongest_from_bignum_fn)(uint64_t *, object *),
                       int (*mpz_from_svalue_fn)(mpz_ptr, svalue *),
                       void (*push_bignum_fn)(mpz_srcptr));

// The installed big-integer program; get_auto_bignum_program raises the
// conversion error while none is installed, the _or_zero form gives null.
program *get_auto_bignum_program(void);
program *get_auto_bignum_program_or_zero(void);
// The object is (the value holds) an object of the big-integer program.
// Inline: the operators ask it of every object operand.
inline int is_bignum_object(const object *o) {
    return auto_bignum_program.type != T_FREE && o->prog == auto_bignum_program.u.program;
}
inline int is_bignum_object_in_svalue(const svalue *s) {
    return s->type == T_OBJECT && is_bignum_object(s->u.object);
}

static_assert(GMP_LIMB_BITS == 64 && GMP_NAIL_BITS == 0, "one limb holds 64 bits");
// The value of a GMP integer read from its one limb: 1 and *i when it fits
// 64 bits, else 0.
inline int mpz_int64_value(mpz_srcptr v, INT64 *i) {
    int size = v->_mp_size;
    if (size == 0) {
        *i = 0;
        return 1;
    }
    if (size > 1 || size < -1) return 0;
    uint64_t limb = v->_mp_d[0];
    if (size > 0) {
        if (limb > uint64_t(INT64_MAX)) return 0;
        *i = INT64(limb);
        return 1;
    }
    if (limb > uint64_t(INT64_MAX) + 1) return 0;
    *i = INT64(0 - limb);
    return 1;
}
// The same for an object of the installed class, which keeps its GMP
// integer first in its storage.
inline int bignum_int64_value(const object *o, INT64 *i) {
    return mpz_int64_value(reinterpret_cast<mpz_srcptr>(o->storage), i);
}
// Sets a GMP integer that has room for one limb to the 64-bit value.
inline void mpz_set_int64_in_limb(mpz_ptr v, INT64 i) {
    v->_mp_d[0] = i < 0 ? 0 - uint64_t(i) : uint64_t(i);
    v->_mp_size = i < 0 ? -1 : i > 0;
}
// Stores the 64-bit value into a big-integer object of the installed class
// (see store_int64_in_bignum): in place when its integer has room for a limb,
// as a used or kept one has, else through the hook.
inline void bignum_set_int64(object *o, INT64 i) {
    mpz_ptr v = reinterpret_cast<mpz_ptr>(o->storage);
    if (v->_mp_alloc < 1) {
        store_int64_in_bignum(o, i);
        return;
    }
    mpz_set_int64_in_limb(v, i);
}

// The state release_bignum_storage gives with `keep` set, made in place when
// the object's integer holds one limb at most; a larger one gives its room
// back through the hook.
inline void keep_bignum_storage(object *o) {
    mpz_ptr v = reinterpret_cast<mpz_ptr>(o->storage);
    if (v->_mp_alloc > 1) {
        release_bignum_storage(o, 1);
        return;
    }
    v->_mp_size = 0;
}

// Replace the top value (the digits and the base: the two top values) by
// the big-integer object the program makes of it.
void convert_stack_top_to_bignum(void);
void convert_stack_top_with_base_to_bignum(void);
// Replaces the value in the slot by the big-integer object made of it.
void convert_svalue_to_bignum(svalue *s);
// A new big-integer object made of the top value (popped) or of the value.
object *make_bignum_object(void);
object *bignum_from_svalue(const svalue *s);
// The object's digits method for the base: a new reference to the string;
// any other result raises "Gmp.mpz string conversion failed.\n".
vesk_string *string_from_bignum(object *o, int base);

// Stores into *to the big integer that n digits of the base spell (digits as
// the number reader accepts them), negated when `negative` is set: how the
// number reader promotes a number too large for an integer.
void convert_digits_to_bignum(svalue *to, CHARSPAN digits, ptrdiff_t n, int base, int negative);
}
