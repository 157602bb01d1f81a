/*
 * The code builds two script classes whose methods read the process-wide current_time record,
 * refreshing it first when the object is hard or the record is marked stale. The create functions
 * store that choice in the object's storage, and the other methods reach it through the current
 * frame. A timer also keeps a mark, set at creation and moved by timer_get, from which elapsed
 * measures. As the record is shared, a refresh made for one object is seen by the others.
 */
#include "library/time_classes.h"

#include "library/builtin_errors_internal.h"
#include "library/operators.h"
#include "platform/clocks.h"
#include "platform/port.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"

program *time_program = nullptr;
program *timer_program = nullptr;

namespace {

struct time_storage {
    int32_t hard;
};

struct timer_storage {
    INT64 last_sec;
    int32_t last_usec;
    int32_t hard;
};

// The cast is unchecked: T must be the struct whose size start_class was given for the class that
// owns the running method.
template <typename T> T *this_storage() {
    return reinterpret_cast<T *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

void refresh_current_time() {
    GETTIMEOFDAY(&current_time);
    // Clearing the mark lets soft objects use this reading until the record is marked stale again.
    current_time_invalid = 0;
}

void refresh(int32_t hard) {
    if (hard || current_time_invalid) refresh_current_time();
}

// The create argument: hard unless an integer other than 0 is given.
int32_t hard_from_arguments(int args) {
    if (args > 1) wrong_number_of_args_error("create", args, 1);
    // No argument, UNDEFINED and 0 all give 1, a clock reading on every call; create(1) gives 0,
    // which trusts the shared record.
    if (args == 0) return 1;
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_INT) bad_argument("create", args, 1, "int|void");
    if (v->subtype == UNDEFINED) return 1;
    return v->u.integer == 0 ? 1 : 0;
}

void no_arguments(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

void time_sec(int args) {
    no_arguments("`sec", args);
    refresh(this_storage<time_storage>()->hard);
    push_int64(current_time.tv_sec);
}

void time_usec(int args) {
    no_arguments("`usec", args);
    refresh(this_storage<time_storage>()->hard);
    push_int(current_time.tv_usec);
}

void time_usec_full(int args) {
    no_arguments("`usec_full", args);
    refresh(this_storage<time_storage>()->hard);
    // Through the operators, so that the result grows into a big integer.
    push_int64(current_time.tv_sec);
    push_int(1000000);
    // The operators work on the stack: seconds and 1000000 become their product, to which the
    // microseconds are added. 12 seconds and 345 microseconds give 12000345.
    f_multiply(2);
    push_int(current_time.tv_usec);
    f_add(2);
}

void time_create(int args) {
    int32_t hard = hard_from_arguments(args);
    this_storage<time_storage>()->hard = hard;
    pop_n_elems(args);
}

double elapsed(const timer_storage *t) {
    // The parts are subtracted as integers before the conversion, so the large second counts cost
    // no precision. The microsecond part may be negative: from 10.9 to 12.1 it gives -0.8 + 2 =
    // 1.2.
    return double(current_time.tv_usec - t->last_usec) / 1000000.0 + double(current_time.tv_sec - t->last_sec);
}

void set_mark(timer_storage *t) {
    t->last_sec = current_time.tv_sec;
    t->last_usec = current_time.tv_usec;
}

// Leaves the mark where it is, so repeated calls measure from the same start.
void timer_peek(int args) {
    no_arguments("peek", args);
    timer_storage *t = this_storage<timer_storage>();
    refresh(t->hard);
    push_float(FLOAT_TYPE(elapsed(t)));
}

void timer_get(int args) {
    no_arguments("get", args);
    timer_storage *t = this_storage<timer_storage>();
    refresh(t->hard);
    push_float(FLOAT_TYPE(elapsed(t)));
    // Reads the clock again only if the record became stale after the refresh above, so that the
    // mark comes from a valid record. Otherwise the result and the new mark share one reading, and
    // successive results join without a gap.
    if (current_time_invalid) refresh_current_time();
    set_mark(t);
}

void timer_create(int args) {
    int32_t hard = hard_from_arguments(args);
    timer_storage *t = this_storage<timer_storage>();
    t->hard = hard;
    // The record has to be current before the mark is copied from it, or the first interval would
    // begin at an old time.
    refresh(hard);
    set_mark(t);
    pop_n_elems(args);
}

// Starts a class with its fixed program id and its storage.
void start_class(int32_t id, ptrdiff_t size, ptrdiff_t alignment) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = id;
    low_add_storage(size, alignment, 0);
}

} // namespace

extern "C" {

void init_time_classes(void) {
    start_class(PROG_TIME_ID, sizeof(time_storage), alignof(time_storage));
    vesk_add_function2("`sec", time_sec, "function(:int)", 0, 0x24);
    vesk_add_function2("`usec", time_usec, "function(:int)", 0, 0x24);
    vesk_add_function2("`usec_full", time_usec_full, "function(:int)", 0, 0x24);
    vesk_add_function2("create", time_create, "function(int|void:void)", ID_PROTECTED, 0x24);
    time_program = debug_end_program();
    // The class is closed first, so the constant goes into the enclosing class and not into Time
    // itself.
    add_program_constant("Time", time_program, 0);

    start_class(PROG_TIMER_ID, sizeof(timer_storage), alignof(timer_storage));
    vesk_add_function2("peek", timer_peek, "function(:float)", 0, 0x24);
    vesk_add_function2("get", timer_get, "function(:float)", 0, 0x24);
    vesk_add_function2("create", timer_create, "function(int|void:void)", ID_PROTECTED, 0x24);
    timer_program = debug_end_program();
    add_program_constant("Timer", timer_program, 0);
}
}
