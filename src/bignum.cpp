#include "bignum.h"

#include "error.h"

extern "C" {
void (*push_int64)(INT64 i);
void (*ulongest_to_svalue_no_free)(svalue *to, uint64_t i);
int (*int64_from_bignum)(INT64 *i, object *bignum);
void (*reduce_stack_top_bignum)(void);
void (*push_ulongest)(uint64_t i);
int (*ulongest_from_bignum)(uint64_t *i, object *bignum);
int (*mpz_from_svalue)(mpz_ptr to, svalue *from);
void (*push_bignum)(mpz_srcptr from);

svalue auto_bignum_program = {T_FREE, 0, {.ptr = nullptr}};

void hook_in_gmp_funcs(void (*push_int64_fn)(INT64),
                       void (*ulongest_to_svalue_no_free_fn)(svalue *, uint64_t),
                       int (*int64_from_bignum_fn)(INT64 *, object *),
                       void (*reduce_stack_top_bignum_fn)(void),
                       void (*push_ulongest_fn)(uint64_t),
                       int (*ulongest_from_bignum_fn)(uint64_t *, object *),
                       int (*mpz_from_svalue_fn)(mpz_ptr, svalue *),
                       void (*push_bignum_fn)(mpz_srcptr)) {
    push_int64 = push_int64_fn;
    ulongest_to_svalue_no_free = ulongest_to_svalue_no_free_fn;
    int64_from_bignum = int64_from_bignum_fn;
    reduce_stack_top_bignum = reduce_stack_top_bignum_fn;
    push_ulongest = push_ulongest_fn;
    ulongest_from_bignum = ulongest_from_bignum_fn;
    mpz_from_svalue = mpz_from_svalue_fn;
    push_bignum = push_bignum_fn;
}

program *get_auto_bignum_program_or_zero(void) {
    return auto_bignum_program.type == T_FREE ? nullptr : auto_bignum_program.u.program;
}

void convert_digits_to_bignum(svalue *, CHARSPAN, ptrdiff_t, int, int) {
    // Checked before anything is made, so that the error leaves nothing behind.
    if (!get_auto_bignum_program_or_zero())
        Vesk_error("Gmp.mpz conversion failed (Gmp.bignum not loaded).\n");
    // The class is called through the value stack, which is not part of the
    // system yet; no class can be installed before it is.
    Vesk_fatal("Conversion to big integers is not available.\n");
}
}
