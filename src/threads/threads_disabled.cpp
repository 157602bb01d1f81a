// Threads-disabled sections: one thread runs alone while every other thread
// is held back at its next return into the interpreter. The outermost
// section holds the compiler lock (another thread's compilation in progress
// is waited for), the interleave lock and every interleave mutex.
#include "platform/clocks.h"
#include "threads/compiler_lock.h"
#include "threads/os_threads.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"

namespace {
void take_interleave_locks() {
    mt_lock(&interleave_lock);
    for (interleave_mutex *im = interleave_list; im; im = im->next) mt_lock(&im->lock);
}

void release_interleave_locks() {
    for (interleave_mutex *im = interleave_list; im; im = im->next) mt_unlock(&im->lock);
    unlock_vesk_compiler();
    mt_unlock(&interleave_lock);
}
} // namespace

extern "C" {

void threads_disable_enter(void) {
    if (threads_disabled) {
        threads_disabled++;
        return;
    }
    lock_vesk_compiler();
    // The interleave mutexes may be held by threads that have released the
    // interpreter lock, so it is released while they are taken.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    take_interleave_locks();
    vesk_threads_disallow(state);
    threads_disabled = 1;
    threads_disabled_start = get_real_time();
}

void init_threads_disable(void) {
    threads_disable_enter();
    if (!live_threads) return;
    // Only threads with states release the lock, so the caller has one.
    thread_state *ts = Vesk_interpreter_pointer->owning_thread;
    vesk_swap_out_thread(ts);
    while (live_threads) wait_on_interpreter_lock(&live_threads_change);
    vesk_swap_in_thread(ts);
}

void threads_disable_leave(void) {
    if (!threads_disabled || --threads_disabled) return;
    threads_disabled_acc_time += get_real_time() - threads_disabled_start;
    release_interleave_locks();
    co_broadcast(&threads_disabled_change);
}

void init_interleave_mutex(interleave_mutex *im) {
    mt_init(&im->lock);
    init_threads_disable();
    mt_lock(&im->lock);
    im->previous = nullptr;
    im->next = interleave_list;
    if (interleave_list) interleave_list->previous = im;
    interleave_list = im;
    threads_disable_leave();
}

void exit_interleave_mutex(interleave_mutex *im) {
    init_threads_disable();
    (im->previous ? im->previous->next : interleave_list) = im->next;
    if (im->next) im->next->previous = im->previous;
    mt_unlock(&im->lock);
    threads_disable_leave();
}

void vesk_lock_imutex(interleave_mutex *im) {
    if (threads_disabled) return;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    mt_lock(&im->lock);
    vesk_threads_disallow(state);
}

void vesk_unlock_imutex(interleave_mutex *im) {
    if (threads_disabled) return;
    mt_unlock(&im->lock);
}
}
