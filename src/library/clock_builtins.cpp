#include "library/clock_builtins.h"

#include "base/callback.h"
#include "platform/clocks.h"
#include "platform/port.h"
#include "runtime/bignum.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "values/svalue_compare.h"

namespace {

// Nanoseconds or, without a true first argument, microseconds; -1 stays.
void return_clock(int args, INT64 ns) {
    bool in_ns = args > 0 && svalue_is_true(Vesk_sp() - args);
    pop_n_elems(args);
    push_int64(ns < 0 || in_ns ? ns : ns / 1000);
}

void run_evaluator_callbacks() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}

// Nanoseconds on the monotonic clock, or on the wall clock when there is
// no monotonic one (which also refreshes current_time).
INT64 clock_ns(bool monotonic) {
    if (monotonic) return get_real_time();
    refresh_current_time();
    return INT64(current_time.tv_sec) * 1000000000 + INT64(current_time.tv_usec) * 1000;
}

constexpr double BUSY_TAIL = 0.02;

// Waits seconds with the interpreter lock released, running the evaluator
// callbacks between sleeps; abort_on_signal returns after the first sleep.
// With busy_tail the last BUSY_TAIL seconds are spent spinning on the clock.
void sleep_for_seconds(double seconds, bool abort_on_signal, bool busy_tail) {
    if (seconds == 0) {
        run_evaluator_callbacks();
        vesk_thread_yield();
        return;
    }
    double target = seconds + 5.9604644775390625e-07;
    bool monotonic = get_real_time() != -1;
    INT64 start = clock_ns(monotonic);
    auto elapsed = [&] { return double(clock_ns(monotonic) - start) / 1e9; };
    double tail = busy_tail ? BUSY_TAIL : 0;
    if (!busy_tail || target > BUSY_TAIL) {
        for (;;) {
            Vesk_interpreter *state = Vesk_interpreter_pointer;
            vesk_threads_allow(state);
            double left = target - elapsed() - tail;
            if (left > 0) sysleep(left);
            vesk_threads_disallow(state);
            if (abort_on_signal) {
                current_time_invalid = 1;
                return;
            }
            if (elapsed() >= target - tail) break;
            run_evaluator_callbacks();
        }
        current_time_invalid = 1;
    }
    if (busy_tail)
        while (elapsed() < target) {
        }
}

// The seconds of sleep and delay (0 for a non-number) and the abort flag,
// taken only for a wait that is not 0.
double wait_arguments(int args, bool *abort_on_signal) {
    svalue *base = Vesk_sp() - args;
    double seconds = 0;
    if (args > 0 && base[0].type == T_INT) seconds = base[0].u.integer;
    if (args > 0 && base[0].type == T_FLOAT) seconds = base[0].u.float_number;
    *abort_on_signal = seconds != 0 && args > 1 && svalue_is_true(&base[1]);
    pop_n_elems(args);
    return seconds;
}

} // namespace

extern "C" {

void f_time(int args) {
    const svalue *arg = args > 0 ? Vesk_sp() - args : nullptr;
    if (!arg || (arg->type == T_INT && arg->u.integer == 0)) {
        refresh_current_time();
        pop_n_elems(args);
        push_int(current_time.tv_sec);
        return;
    }
    if (arg->type == T_INT && arg->u.integer > 1) {
        INT_TYPE since = arg->u.integer;
        refresh_current_time();
        pop_n_elems(args);
        push_float(FLOAT_TYPE(double(current_time.tv_sec - INT64(since)) + current_time.tv_usec * 1e-6));
        return;
    }
    if (current_time_invalid) refresh_current_time();
    pop_n_elems(args);
    push_int(current_time.tv_sec);
}

void f_gethrtime(int args) { return_clock(args, get_real_time()); }

void f_gethrvtime(int args) {
    INT64 cpu = get_cpu_time();
    if (cpu >= 0)
        if (thread_state *ts = Vesk_interpreter_pointer->owning_thread) cpu -= ts->auto_gc_time;
    return_clock(args, cpu);
}

void f_gethrdtime(int args) {
    INT64 ns = threads_disabled_acc_time;
    if (threads_disabled) ns += get_real_time() - threads_disabled_start;
    return_clock(args, ns);
}

void f_sleep(int args) {
    bool abort_on_signal;
    double seconds = wait_arguments(args, &abort_on_signal);
    sleep_for_seconds(seconds, abort_on_signal, false);
}

void f_delay(int args) {
    bool abort_on_signal;
    double seconds = wait_arguments(args, &abort_on_signal);
    sleep_for_seconds(seconds, abort_on_signal, !abort_on_signal && seconds < 10);
}
}
