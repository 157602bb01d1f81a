#include "threads/call_with_interpreter.h"

#include <unistd.h>

#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "threads/thread_classes.h"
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

// A thread the interpreter never saw, for the length of the call: a thread
// object made with its native initialisers only holds its state, and is
// released at the end.
void call_as_new_thread(void (*func)(void *), void *argument) {
    vesk_lock_interpreter();
    Vesk_interpreter temporary{};
    Vesk_interpreter_pointer = &temporary;
    init_interpreter();
    init_c_stack_limit(&temporary);
    temporary.recoveries = nullptr;
    object *thread_obj = fast_clone_object(thread_id_prog);
    thread_state *ts = reinterpret_cast<thread_state *>(thread_obj->storage + thread_storage_offset);
    vesk_init_thread_state(ts);
    num_threads++;
    thread_table_insert(ts);
    guarded_call(ts, func, argument);
    ts->status = THREAD_EXITED;
    co_signal(&ts->status_change);
    thread_table_delete(ts);
    ts->state.owning_thread = nullptr;
    // The interpreter state comes back to this frame, so that it outlives
    // the object while the object is destructed.
    temporary = ts->state;
    Vesk_interpreter_pointer = &temporary;
    do_free_object(thread_obj);
    cleanup_interpret();
    Vesk_interpreter_pointer = nullptr;
    num_threads--;
    vesk_unlock_interpreter();
}
} // namespace

extern "C" void call_with_interpreter(void (*func)(void *), void *argument) {
    thread_state *ts = thread_state_for_id(own_thread_id());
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
