/*
 * Fills, activates and releases thread_state records. A record begins in thread_state_init,
 * becomes the running one in vesk_init_thread_state, and gives up its requests and condition
 * variable in cleanup_thread_state. The count of pending requests and the evaluator callback are
 * shared between threads, and withdraw_thread_requests keeps the two in step.
 */
#include "threads/thread_state.h"

#include <unistd.h>

#include "platform/clocks.h"
#include "threads/os_threads.h"
#include "threads/threads_internal.h"

extern "C" {

int num_pending_thread_requests;
callback *thread_interrupt_callback;

void thread_state_init(thread_state *ts, object *thread_obj) {
    ts->thread_obj = thread_obj;
    ts->thread_locals = nullptr;
    ts->table_next = nullptr;
    ts->table_link = nullptr;
    ts->busy_prev = ts->busy_next = nullptr;
    ts->result = {T_INT, UNDEFINED, {.integer = 0}};
    co_init(&ts->status_change);
    ts->id = 0;
    ts->interval_start = 0;
    ts->auto_gc_time = 0;
    ts->waiting = 0;
    ts->flags = 0;
    ts->swapped = 0;
    ts->status = THREAD_NOT_STARTED;
}

void withdraw_thread_requests(thread_state *ts) {
    constexpr uint16_t requests = THREAD_KILL_REQUESTED | THREAD_INTERRUPT_REQUESTED;
    if (!(ts->flags & requests)) return;
    ts->flags &= uint16_t(~requests);
    // The count is of threads, not requests: a state with both bits set (0x3) lowers it by one.
    if (--num_pending_thread_requests == 0 && thread_interrupt_callback) {
        remove_callback(thread_interrupt_callback);
        thread_interrupt_callback = nullptr;
    }
}

void cleanup_thread_state(thread_state *ts) {
    if (ts->status == THREAD_RUNNING || ts->waiting) return;
    withdraw_thread_requests(ts);
    co_destroy(&ts->status_change);
}

void vesk_init_thread_state(thread_state *ts) {
    Vesk_interpreter_pointer->owning_thread = ts;
    // For a thread that already runs on ts->state this copies the state onto itself; for the main
    // thread it brings in the start-up state.
    ts->state = *Vesk_interpreter_pointer;
    Vesk_interpreter_pointer = &ts->state;
    ts->id = own_thread_id();
    ts->busy_prev = ts->busy_next = nullptr;
    ts->status = THREAD_RUNNING;
    ts->swapped = 0;
    ts->interval_start = get_real_time();
    slice_start_clock = 0;
    tsc_last_sample = 0;
    last_thread_id = ts->id;
}
}
