// The integer class's operators against the plain GMP calls they wrap: the
// factorial of 5000 by repeated multiplication, and a product of two
// 10,000-digit numbers. The wrapper's cost is the operator call and the
// result object around each GMP step.
#include <benchmark/benchmark.h>

#include <gmp.h>

#include "modules/Gmp/gmp_module.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "strings/stralloc.h"

namespace {
int multiply_ref = -1;

void start() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_interpreter();
    init_literal_types();
    debug_start_new_program(__LINE__, "gmp_module.cpp");
    init_gmp_module();
    debug_end_program();
    vesk_string *name = make_shared_string("`*");
    multiply_ref = really_low_find_shared_string_identifier(name, mpz_program, SEE_PROTECTED);
    free_string(name);
}

// this * the top value, through the class's operator: the new object.
object *multiply(object *self) {
    mega_apply(APPLY_LOW, 1, self, multiply_ref);
    return (--Vesk_sp())->u.object;
}

object *new_mpz(unsigned long v) {
    object *o = fast_clone_object(mpz_program);
    mpz_set_ui(OBJ_MPZ(o), v);
    return o;
}

void BM_factorial_class(benchmark::State &state) {
    start();
    for (auto _ : state) {
        object *acc = new_mpz(1);
        for (INT_TYPE i = 2; i <= 5000; i++) {
            push_int(i);
            object *next = multiply(acc);
            do_free_object(acc);
            acc = next;
        }
        benchmark::DoNotOptimize(OBJ_MPZ(acc)->_mp_d);
        do_free_object(acc);
    }
}
BENCHMARK(BM_factorial_class);

void BM_factorial_gmp(benchmark::State &state) {
    start();
    for (auto _ : state) {
        mpz_t acc, next;
        mpz_init_set_ui(acc, 1);
        for (unsigned long i = 2; i <= 5000; i++) {
            // A fresh result each step, as the operator makes one.
            mpz_init(next);
            mpz_mul_ui(next, acc, i);
            mpz_clear(acc);
            acc[0] = next[0];
        }
        benchmark::DoNotOptimize(acc->_mp_d);
        mpz_clear(acc);
    }
}
BENCHMARK(BM_factorial_gmp);

// Two numbers of 10,000 decimal digits.
void ten_thousand_digits(mpz_ptr a, mpz_ptr b) {
    mpz_ui_pow_ui(a, 10, 9999);
    mpz_add_ui(a, a, 12345);
    mpz_ui_pow_ui(b, 10, 9999);
    mpz_mul_ui(b, b, 7);
    mpz_sub_ui(b, b, 1);
}

void BM_product_class(benchmark::State &state) {
    start();
    object *a = new_mpz(0), *b = new_mpz(0);
    ten_thousand_digits(OBJ_MPZ(a), OBJ_MPZ(b));
    for (auto _ : state) {
        b->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = b}};
        object *p = multiply(a);
        benchmark::DoNotOptimize(OBJ_MPZ(p)->_mp_d);
        do_free_object(p);
    }
    do_free_object(a);
    do_free_object(b);
}
BENCHMARK(BM_product_class);

void BM_product_gmp(benchmark::State &state) {
    start();
    mpz_t a, b;
    mpz_init(a);
    mpz_init(b);
    ten_thousand_digits(a, b);
    for (auto _ : state) {
        mpz_t p;
        mpz_init(p);
        mpz_mul(p, a, b);
        benchmark::DoNotOptimize(p->_mp_d);
        mpz_clear(p);
    }
    mpz_clear(a);
    mpz_clear(b);
}
BENCHMARK(BM_product_gmp);
} // namespace
