#include "threads/call_with_interpreter.h"

#include <unistd.h>

#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "threads/os_threads.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"
#include "main/vesk_main.h"

namespace {
// func(argument) under a recovery point that stops every throw up to an exit.
void guarded_call(thread_state *ts, void (*func)(void *), void *argument) {
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        if (throw_severity <= THROW_ERROR) {
            if (ts->thread_obj) {
                free_svalue(&ts->result);
                add_ref_svalue(&throw_value);
                ts->result = throw_value;
            }
            call_handle_error();
        } else if (throw_severity == THROW_EXIT) {
            run_exit_path(throw_value.u.integer);
        } else {
            free_svalue(&throw_value);
            throw_value.type = T_FREE;
        }
        return;
    }
    r.severity = THROW_EXIT;
    func(argument);
    UNSETJMP(r);
}

// A thread the interpreter never saw, for the length of the call. Its
// state has no thread object.
void call_as_new_thread(void (*func)(void *), void *argument) {
    vesk_lock_interpreter();
    Vesk_interpreter temporary{};
    Vesk_interpreter_pointer = &temporary;
    init_interpreter();
    init_c_stack_limit(&temporary);
    temporary.recoveries = nullptr;
    thread_state ts;
    thread_state_init(&ts, nullptr);
    vesk_init_thread_state(&ts);
    num_threads++;
    thread_table_insert(&ts);
    guarded_call(&ts, func, argument);
    cleanup_interpret();
    ts.status = THREAD_EXITED;
    co_signal(&ts.status_change);
    thread_table_delete(&ts);
    ts.state.owning_thread = nullptr;
    cleanup_thread_state(&ts);
    num_threads--;
    Vesk_interpreter_pointer = nullptr;
    vesk_unlock_interpreter();
}
} // namespace

extern "C" void call_with_interpreter(void (*func)(void *), void *argument) {
    thread_state *ts = thread_state_for_id(gettid());
    if (!ts) {
        call_as_new_thread(func, argument);
    } else if (!ts->swapped) {
        guarded_call(ts, func, argument);
    } else {
        vesk_lock_interpreter();
        vesk_swap_in_thread(ts);
        guarded_call(ts, func, argument);
        vesk_swap_out_thread(ts);
        vesk_unlock_interpreter();
    }
}
