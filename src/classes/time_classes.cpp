/*
 * Reports the time of day and elapsed seconds from the shared record current_time. Each reading
 * first calls refresh with the object's hard flag, then uses the record's seconds and
 * microseconds. A timer also stores a mark taken from the same record: create sets it, peek
 * measures from it, and get measures and then moves it.
 */
#include "classes/time_classes.h"

#include "classes/builtin_classes_internal.h"
#include "runtime/operators.h"
#include "platform/clocks.h"
#include "platform/port.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"

namespace {

constexpr int TIME_CLASS = 10, TIMER_CLASS = 11;

time_storage *this_time() { return static_cast<time_storage *>(builtin_class_this_storage(TIME_CLASS)); }
timer_storage *this_timer() { return static_cast<timer_storage *>(builtin_class_this_storage(TIMER_CLASS)); }

void refresh(int32_t hard) {
    if (hard || current_time_invalid) refresh_current_time();
}

// The create argument: hard unless an integer other than 0 is given.
int32_t hard_from_arguments(int args) {
    if (args > 1) wrong_number_of_args_error("create", args, 1);
    if (args == 0) return 1;
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_INT) bad_argument("create", args, 1, "int|void");
    if (v->subtype == UNDEFINED) return 1;
    // The flag is the reverse of the argument: 0 gives hard 1, and 5 gives hard 0.
    return v->u.integer == 0 ? 1 : 0;
}

void no_arguments(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

void time_sec(int args) {
    no_arguments("`sec", args);
    refresh(this_time()->hard);
    push_int64(current_time.tv_sec);
}

void time_usec(int args) {
    no_arguments("`usec", args);
    refresh(this_time()->hard);
    push_int(current_time.tv_usec);
}

void time_usec_full(int args) {
    no_arguments("`usec_full", args);
    refresh(this_time()->hard);
    // Through the operators, so that the result grows into a big integer.
    push_int64(current_time.tv_sec);
    // With 5 seconds and 250000 microseconds on the record this makes 5 * 1000000 + 250000 =
    // 5250000. f_multiply and f_add each replace two stack values by one.
    push_int(1000000);
    f_multiply(2);
    push_int(current_time.tv_usec);
    f_add(2);
}

void time_create(int args) {
    int32_t hard = hard_from_arguments(args);
    this_time()->hard = hard;
    pop_n_elems(args);
}

double elapsed(const timer_storage *t) {
    // The microsecond part may be negative and the sum still holds: from 10 s 900000 to 12 s
    // 100000 it is -0.8 + 2 = 1.2.
    return double(current_time.tv_usec - t->last_usec) / 1000000.0 + double(current_time.tv_sec - t->last_sec);
}

void set_mark(timer_storage *t) {
    t->last_sec = current_time.tv_sec;
    t->last_usec = current_time.tv_usec;
}

void timer_peek(int args) {
    no_arguments("peek", args);
    timer_storage *t = this_timer();
    refresh(t->hard);
    push_float(FLOAT_TYPE(elapsed(t)));
}

void timer_get(int args) {
    no_arguments("get", args);
    timer_storage *t = this_timer();
    refresh(t->hard);
    // Pushed before the mark moves, or the result would be measured against the new mark.
    push_float(FLOAT_TYPE(elapsed(t)));
    if (current_time_invalid) refresh_current_time();
    set_mark(t);
}

void timer_create(int args) {
    int32_t hard = hard_from_arguments(args);
    timer_storage *t = this_timer();
    t->hard = hard;
    // The mark copies the shared record, so the record is brought up to date first.
    refresh(hard);
    set_mark(t);
    pop_n_elems(args);
}

const builtin_function_row time_methods[] = {
#include "classes/time_methods.inc"
};

const builtin_function_row timer_methods[] = {
#include "classes/timer_methods.inc"
};

} // namespace

void define_time_class(void) { add_builtin_methods(time_methods, sizeof time_methods / sizeof time_methods[0]); }

void define_timer_class(void) { add_builtin_methods(timer_methods, sizeof timer_methods / sizeof timer_methods[0]); }
