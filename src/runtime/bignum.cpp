/*
 * Keeps the function pointers through which the core reaches big integers, and offers conversions
 * built on calls to the installed class. These conversions pass their arguments and results over
 * the value stack, and the ones that create a big integer first check that auto_bignum_program
 * holds a class. The installed state is shared by the whole process and is set in separate steps:
 * hook_in_gmp_funcs fills eight of the pointers but leaves the class, store_int64_in_bignum and
 * release_bignum_storage as they were.
 */
#include "runtime/bignum.h"

#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

namespace {
// Without a big-integer class only values that fit an integer can be pushed.
void push_int64_without_bignums(INT64 i) {
    // Narrowing and widening back gives the same number just when it fits INT_TYPE. With 32 bits,
    // 2147483648 comes back as -2147483648 and ends the process.
    if (i != INT64(INT_TYPE(i))) Vesk_fatal("Failed to convert large integer (Gmp.bignum not loaded).\n");
    push_int(INT_TYPE(i));
}

const char not_loaded[] = "Gmp.mpz conversion failed (Gmp.bignum not loaded).\n";
} // namespace

extern "C" {
void (*push_int64)(INT64 i) = push_int64_without_bignums;
void (*ulongest_to_svalue_no_free)(svalue *to, uint64_t i);
int (*int64_from_bignum)(INT64 *i, object *bignum);
void (*reduce_stack_top_bignum)(void);
void (*push_ulongest)(uint64_t i);
int (*ulongest_from_bignum)(uint64_t *i, object *bignum);
int (*mpz_from_svalue)(mpz_ptr to, svalue *from);
void (*push_bignum)(mpz_srcptr from);
void (*store_int64_in_bignum)(object *bignum, INT64 i);
void (*release_bignum_storage)(object *bignum, int keep);

// The tag alone tells whether a class is installed; the tests here and in the header look at
// T_FREE, not at the pointer.
svalue auto_bignum_program = {T_FREE, 0, {.ptr = nullptr}};

void hook_in_gmp_funcs(void (*push_int64_fn)(INT64),
                       void (*ulongest_to_svalue_no_free_fn)(svalue *, uint64_t),
                       int (*int64_from_bignum_fn)(INT64 *, object *),
                       void (*reduce_stack_top_bignum_fn)(void),
                       void (*push_ulongest_fn)(uint64_t),
                       int (*ulongest_from_bignum_fn)(uint64_t *, object *),
                       int (*mpz_from_svalue_fn)(mpz_ptr, svalue *),
                       void (*push_bignum_fn)(mpz_srcptr)) {
    // A null here still leaves a callable function, whereas a null for one of the other seven is
    // stored as it is.
    push_int64 = push_int64_fn ? push_int64_fn : push_int64_without_bignums;
    ulongest_to_svalue_no_free = ulongest_to_svalue_no_free_fn;
    int64_from_bignum = int64_from_bignum_fn;
    reduce_stack_top_bignum = reduce_stack_top_bignum_fn;
    push_ulongest = push_ulongest_fn;
    ulongest_from_bignum = ulongest_from_bignum_fn;
    mpz_from_svalue = mpz_from_svalue_fn;
    push_bignum = push_bignum_fn;
}

program *get_auto_bignum_program(void) {
    if (auto_bignum_program.type == T_FREE) Vesk_error(not_loaded);
    return auto_bignum_program.u.program;
}

program *get_auto_bignum_program_or_zero(void) {
    return auto_bignum_program.type == T_FREE ? nullptr : auto_bignum_program.u.program;
}

void convert_stack_top_to_bignum(void) {
    get_auto_bignum_program();
    apply_svalue(&auto_bignum_program, 1);
}

void convert_stack_top_with_base_to_bignum(void) {
    get_auto_bignum_program();
    apply_svalue(&auto_bignum_program, 2);
}

void convert_svalue_to_bignum(svalue *s) {
    get_auto_bignum_program();
    push_svalue(s);
    convert_stack_top_to_bignum();
    // The old value is released only after the call has succeeded, so an error raised by the class
    // leaves the slot intact. The move below then hands the stack's reference to the slot.
    free_svalue(s);
    *s = *--Vesk_sp();
}

object *make_bignum_object(void) {
    convert_stack_top_to_bignum();
    return (--Vesk_sp())->u.object;
}

object *bignum_from_svalue(const svalue *s) {
    // Checked before the push, so a missing class raises its error with the stack unchanged.
    get_auto_bignum_program();
    push_svalue(s);
    return make_bignum_object();
}

vesk_string *string_from_bignum(object *o, int base) {
    vesk_string *name = make_shared_string("digits");
    int ref = o->prog ? find_reference_by_name(o->prog, name) : -1;
    // Released before the test below, because the error would otherwise leave the name's reference
    // behind.
    free_string(name);
    if (ref < 0) Vesk_error("Gmp.mpz string conversion failed.\n");
    push_int(base);
    mega_apply(APPLY_LOW, 1, o, ref);
    if (Vesk_sp()[-1].type != T_STRING) Vesk_error("Gmp.mpz string conversion failed.\n");
    return (--Vesk_sp())->u.string;
}

void convert_digits_to_bignum(svalue *to, CHARSPAN digits, ptrdiff_t n, int base, int negative) {
    // Checked before anything is made, so that the error leaves nothing behind.
    get_auto_bignum_program();
    // The sign goes in front of the digits, which the class reads with it.
    string_builder sb;
    init_string_builder(&sb, digits.shift);
    // With base 10, the digits 123 and the flag set, the class receives the string -123.
    if (negative) string_builder_putchar(&sb, '-');
    string_builder_append(&sb, digits, n);
    push_string(finish_string_builder(&sb));
    push_int(base);
    convert_stack_top_with_base_to_bignum();
    *to = *--Vesk_sp();
}
}
