/*
 * A depth count and the owner's thread id make up the lock, both plain variables that rely on the
 * interpreter lock.
 */
#include "threads/compiler_lock.h"

#include "runtime/interpret.h"
#include "threads/os_threads.h"
#include "threads/thread_state.h"
#include "threads/threads.h"

int compiler_lock_depth = 0;
pid_t compiler_lock_owner = 0;
condition_variable Vesk_compiler_cond;

extern "C" {

void init_compiler_lock(void) { co_init(&Vesk_compiler_cond); }

void lock_vesk_compiler(void) {
    pid_t self = own_thread_id();
    if (compiler_lock_depth && compiler_lock_owner != self) {
        // Only threads with states run beside another, so the caller has one.
        thread_state *ts = Vesk_interpreter_pointer->owning_thread;
        vesk_swap_out_thread(ts);
        while (compiler_lock_depth && compiler_lock_owner != self) vesk_wait_interpreter(&Vesk_compiler_cond);
        vesk_swap_in_thread(ts);
    }
    compiler_lock_depth++;
    compiler_lock_owner = self;
}

void unlock_vesk_compiler(void) {
    // The owner's id stays behind at depth 0, so each test looks at the depth first.
    compiler_lock_depth--;
    // Going from 2 to 1 also wakes the waiters, which find the depth non-zero and wait again.
    co_broadcast(&Vesk_compiler_cond);
}
}
