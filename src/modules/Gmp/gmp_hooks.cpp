/*
 * Connects the core's integer code to GMP: values that fit a native int stay native, larger ones
 * go into objects cloned from bignum_program. The hooks share new_bignum for creation and
 * push_object_ref for handing a new reference to the stack. gmp_push_reduced is the way back,
 * turning an object whose value fits into a native int again. bignum_program must be set before
 * install_gmp_hooks runs, because its reference count is raised there.
 */
#include "modules/Gmp/gmp_hooks.h"

#include <climits>

#include "modules/Gmp/mpz_support.h"
#include "runtime/bignum.h"
#include "runtime/interpret.h"

namespace {
object *new_bignum() { return new_integer_object(bignum_program); }

void push_object_ref(object *o) { *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}}; }

void gmp_push_int64(INT64 i) {
    if (i >= INT_MIN && i <= INT_MAX) {
        push_int(INT_TYPE(i));
        return;
    }
    object *o = new_bignum();
    push_object_ref(o);
    bignum_set_int64(o, i);
}

// bignum_set_int64 asks this only of an integer with no room for a limb.
void gmp_store_int64(object *o, INT64 i) { mpz_set_si(OBJ_MPZ(o), long(i)); }

// The old content of the target is overwritten without being freed, so the caller must have
// released it or never set it.
void gmp_ulongest_to_svalue_no_free(svalue *to, uint64_t i) {
    if (i <= uint64_t(INT_MAX)) {
        *to = {T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(i)}};
        return;
    }
    object *o = new_bignum();
    mpz_set_ui(OBJ_MPZ(o), static_cast<unsigned long>(i));
    *to = {T_OBJECT, 0, {.object = o}};
}

// A value outside the signed 64-bit range returns 0 and leaves the nearest limit: 2^63 gives
// INT64_MAX.
int gmp_int64_from_bignum(INT64 *i, object *bignum) {
    mpz_srcptr v = OBJ_MPZ(bignum);
    if (mpz_int64_value(v, i)) return 1;
    *i = mpz_sgn(v) > 0 ? INT64_MAX : INT64_MIN;
    return 0;
}

void gmp_reduce_stack_top_bignum() { gmp_push_reduced((--Vesk_sp())->u.object); }

void gmp_push_ulongest(uint64_t i) {
    if (i <= uint64_t(INT_MAX)) {
        push_int(INT_TYPE(i));
        return;
    }
    object *o = new_bignum();
    push_object_ref(o);
    mpz_set_ui(OBJ_MPZ(o), static_cast<unsigned long>(i));
}

int gmp_ulongest_from_bignum(uint64_t *i, object *bignum) {
    mpz_srcptr v = OBJ_MPZ(bignum);
    // The bit count is exact in base 2: 2^64 - 1 has 64 bits and passes, 2^64 has 65 and is
    // refused.
    if (mpz_sgn(v) < 0 || mpz_sizeinbase(v, 2) > 64) return 0;
    *i = mpz_get_ui(v);
    return 1;
}

int gmp_mpz_from_svalue(mpz_ptr to, svalue *from) {
    if (!from) return 0;
    if (from->type == T_INT) {
        mpz_set_si(to, from->u.integer);
        return 1;
    }
    if (from->type == T_OBJECT && from->u.object->prog && holds_mpz(from->u.object)) {
        mpz_set(to, OBJ_MPZ(from->u.object));
        return 1;
    }
    return 0;
}

void gmp_push_bignum(mpz_srcptr from) {
    object *o = new_bignum();
    push_object_ref(o);
    mpz_set(OBJ_MPZ(o), from);
}
} // namespace

extern "C" {
void gmp_push_reduced(object *o) {
    mpz_srcptr v = OBJ_MPZ(o);
    if (mpz_fits_sint_p(v)) {
        // The value is read before the object is freed, since v points into it.
        INT_TYPE i = INT_TYPE(mpz_get_si(v));
        do_free_object(o);
        push_int(i);
        return;
    }
    push_object_ref(o);
}

void install_gmp_hooks(void) {
    free_svalue(&auto_bignum_program);
    bignum_program->refs++;
    auto_bignum_program = {T_PROGRAM, 0, {.program = bignum_program}};
    hook_in_gmp_funcs(gmp_push_int64, gmp_ulongest_to_svalue_no_free, gmp_int64_from_bignum,
                      gmp_reduce_stack_top_bignum, gmp_push_ulongest, gmp_ulongest_from_bignum,
                      gmp_mpz_from_svalue, gmp_push_bignum);
    store_int64_in_bignum = gmp_store_int64;
    release_bignum_storage = mpz_release_storage;
}

void uninstall_gmp_hooks(void) {
    // This comes first, while release_bignum_storage still points at mpz_release_storage.
    free_kept_bignums();
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    store_int64_in_bignum = nullptr;
    release_bignum_storage = nullptr;
    free_svalue(&auto_bignum_program);
    auto_bignum_program = {T_FREE, 0, {.ptr = nullptr}};
}
}
