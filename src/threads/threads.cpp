#include "threads/threads.h"

#include <atomic>
#include <sched.h>
#include <unistd.h>

#include "base/fatal.h"
#include "runtime/bignum.h"
#include "platform/clocks.h"
#include "program/module_support.h"
#include "threads/compiler_lock.h"
#include "threads/farm.h"
#include "threads/os_threads.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads_internal.h"
#include "platform/x86_cpuid.h"

pthread_mutex_t interpreter_lock;
lock_gate interpreter_lock_wanted;
pthread_mutex_t interleave_lock;
int live_threads;
condition_variable live_threads_change;
condition_variable threads_disabled_change;
interleave_mutex *interleave_list;

namespace {
// The id of the thread that holds the interpreter lock; 0 while none does.
std::atomic<pid_t> interpreter_lock_holder;

int caller_holds_interpreter_lock() {
    return interpreter_lock_holder.load(std::memory_order_relaxed) == own_thread_id();
}
} // namespace

namespace {
// The id, in the parent, of the thread that calls fork.
pid_t forking_thread;

void note_forking_thread() { forking_thread = own_thread_id(); }

// A child made by fork runs only the thread that forked, under a new id, and
// the system's mutexes still name their parent owners. The interpreter lock
// and its gate are made anew, the forking thread holding the lock when it
// held it before; the compiler lock passes to it when it owned it, and is
// free when a thread now gone owned it.
void reset_locks_in_child() {
    refresh_own_thread_id();
    pid_t self = own_thread_id();
    bool held = interpreter_lock_holder.load(std::memory_order_relaxed) == forking_thread;
    mt_init(&interpreter_lock);
    gate_init(&interpreter_lock_wanted);
    interpreter_lock_holder.store(0, std::memory_order_relaxed);
    if (held) take_interpreter_lock();
    if (compiler_lock_depth) {
        if (compiler_lock_owner == forking_thread)
            compiler_lock_owner = self;
        else
            compiler_lock_depth = 0;
    }
    thread_table_after_fork(forking_thread, self);
    if (last_thread_id == forking_thread) last_thread_id = self;
}
} // namespace

void take_interpreter_lock(void) {
    mt_lock(&interpreter_lock);
    interpreter_lock_holder.store(own_thread_id(), std::memory_order_relaxed);
}

void release_interpreter_lock(void) {
    interpreter_lock_holder.store(0, std::memory_order_relaxed);
    mt_unlock(&interpreter_lock);
}

// The end of a condition wait takes the lock back through the gate like any
// other taker: taking it directly, the woken thread would race a thread that
// yields, which passes the free gate at once and, running while the woken
// thread is still being scheduled, wins the lock again slice after slice.
void wait_on_interpreter_lock(condition_variable *cond) {
    timed_wait_on_interpreter_lock(cond, 0, 0);
}

void timed_wait_on_interpreter_lock(condition_variable *cond, long seconds, long nanoseconds) {
    interpreter_lock_holder.store(0, std::memory_order_relaxed);
    co_wait_unlocked(cond, &interpreter_lock, seconds, nanoseconds);
    vesk_low_lock_interpreter();
}

extern "C" {

int num_threads = 1;
int threads_disabled;
INT64 threads_disabled_start;
INT64 threads_disabled_acc_time;
INT64 thread_quanta;
int use_tsc;
callback *time_slice_callback;
void (*thread_quanta_exceeded_hook)(void);

void init_thread_system(void) {
    mt_init(&interpreter_lock);
    gate_init(&interpreter_lock_wanted);
    vesk_low_lock_interpreter();
    fatal_lock_held_hook = caller_holds_interpreter_lock;
    init_thread_table();
    mt_init(&interleave_lock);
    init_farm();
    THREAD_CALL(pthread_atfork(note_forking_thread, nullptr, reset_locks_in_child));
    co_init(&live_threads_change);
    co_init(&threads_disabled_change);
    // CPUID leaf 1: EDX bit 4 tells whether there is a time-stamp counter.
    int32_t words[4];
    x86_get_cpuid(1, words);
    use_tsc = (words[2] >> 4) & 1;
}

void vesk_low_lock_interpreter(void) {
    gate_enter(&interpreter_lock_wanted);
    take_interpreter_lock();
    gate_leave(&interpreter_lock_wanted);
}

void vesk_lock_interpreter(void) {
    vesk_low_lock_interpreter();
    if (threads_disabled) wait_while_threads_disabled();
}

void vesk_unlock_interpreter(void) {
    release_interpreter_lock();
}

void vesk_low_wait_interpreter(condition_variable *cond) {
    wait_on_interpreter_lock(cond);
}

void vesk_low_timedwait_interpreter(condition_variable *cond, long seconds, long nanoseconds) {
    timed_wait_on_interpreter_lock(cond, seconds, nanoseconds);
}

void vesk_wait_interpreter(condition_variable *cond) {
    int was_disabled = threads_disabled;
    wait_on_interpreter_lock(cond);
    if (!was_disabled && threads_disabled) wait_while_threads_disabled();
}

void vesk_timedwait_interpreter(condition_variable *cond, long seconds, long nanoseconds) {
    int was_disabled = threads_disabled;
    timed_wait_on_interpreter_lock(cond, seconds, nanoseconds);
    if (!was_disabled && threads_disabled) wait_while_threads_disabled();
}

void wait_while_threads_disabled(void) {
    do wait_on_interpreter_lock(&threads_disabled_change);
    while (threads_disabled);
}

Vesk_interpreter *vesk_get_interpreter_pointer(void) {
    return Vesk_interpreter_pointer;
}

void enable_external_threads(void) {
    num_threads++;
}
void disable_external_threads(void) {
    num_threads--;
}

void vesk_swap_out_thread(thread_state *ts) {
    ts->swapped = 1;
    Vesk_interpreter_pointer = nullptr;
}

void vesk_swap_in_thread(thread_state *ts) {
    ts->swapped = 0;
    Vesk_interpreter_pointer = &ts->state;
    if (ts->id != last_thread_id) {
        last_thread_id = ts->id;
        restart_time_slice();
    }
}

void vesk_swap_in_current_thread(thread_state *ts) {
    vesk_swap_in_thread(ts);
}
}

namespace {
thread_state *thread_of(Vesk_interpreter *state) {
    return state ? state->owning_thread : nullptr;
}

// Reports the thread to the master when the quantum is on and it has run
// longer than the quantum since the quantum last began.
void check_thread_quanta(thread_state *ts) {
    if (thread_quanta <= 0) return;
    INT64 now = get_real_time();
    INT64 elapsed = now - ts->interval_start;
    if (elapsed <= thread_quanta || !ts->thread_obj) return;
    ts->interval_start = now;
    if (!thread_quanta_exceeded_hook) return;
    svalue thread = {T_OBJECT, 0, {.object = ts->thread_obj}};
    push_svalue(&thread);
    push_int64(elapsed);
    thread_quanta_exceeded_hook();
    pop_stack();
}

// The lock is released only for other threads, and not while threads are
// disabled.
bool may_release() {
    return num_threads > 1 && !threads_disabled;
}

void release(thread_state *ts) {
    vesk_swap_out_thread(ts);
    release_interpreter_lock();
}

void restart_thread_quanta(thread_state *ts) {
    if (thread_quanta) ts->interval_start = get_real_time();
}
} // namespace

extern "C" {

void vesk_threads_allow(Vesk_interpreter *state) {
    thread_state *ts = thread_of(state);
    if (!ts) return;
    check_thread_quanta(ts);
    if (may_release()) release(ts);
}

void vesk_threads_disallow(Vesk_interpreter *state) {
    thread_state *ts = thread_of(state);
    if (!ts) return;
    if (ts->swapped) {
        vesk_lock_interpreter();
        vesk_swap_in_thread(ts);
    }
    restart_thread_quanta(ts);
}

void vesk_threads_allow_ext(Vesk_interpreter *state) {
    thread_state *ts = thread_of(state);
    if (!ts) return;
    check_thread_quanta(ts);
    if (may_release()) {
        live_threads++;
        release(ts);
    }
}

void vesk_threads_disallow_ext(Vesk_interpreter *state) {
    thread_state *ts = thread_of(state);
    if (!ts) return;
    if (ts->swapped) {
        vesk_low_lock_interpreter();
        live_threads--;
        co_broadcast(&live_threads_change);
        if (threads_disabled) wait_while_threads_disabled();
        vesk_swap_in_thread(ts);
    }
    restart_thread_quanta(ts);
}

void vesk_thread_yield(void) {
    thread_state *ts = thread_of(Vesk_interpreter_pointer);
    vesk_threads_allow(Vesk_interpreter_pointer);
    sched_yield();
    if (ts && ts->swapped) {
        vesk_low_lock_interpreter();
        while (threads_disabled) wait_on_interpreter_lock(&threads_disabled_change);
        vesk_swap_in_thread(ts);
    }
    if (ts) restart_thread_quanta(ts);
    restart_time_slice();
}

void f_get_thread_quanta(int args) {
    pop_n_elems(args);
    push_int64(thread_quanta);
}

void f_set_thread_quanta(int args) {
    INT64 ns;
    get_all_args("set_thread_quanta", args, "%l", &ns);
    pop_n_elems(args);
    push_int64(thread_quanta);
    thread_quanta = ns > 0 ? ns : 0;
    if (thread_state *ts = thread_of(Vesk_interpreter_pointer)) ts->interval_start = get_real_time();
}
}
