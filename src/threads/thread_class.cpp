// The thread class: creating a thread, the body it runs, waiting for it,
// its backtrace and status, kill and interrupt requests; and the global
// functions this_thread and all_threads.
#include <cerrno>
#include <cstdio>

#include "gc/gc_native.h"
#include "main/vesk_main.h"
#include "program/builtin_constants.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "classes/backtrace_frames.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/errors.h"
#include "runtime/options.h"
#include "threads/os_threads.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "threads/thread_table.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"
#include "values/array.h"
#include "values/mapping.h"

extern "C" {
program *thread_id_prog;
ptrdiff_t thread_storage_offset;
object *main_thread_obj;
}

namespace {
// What the creator hands to the new thread; lives in the creator's frame
// until the thread has set its status.
struct thread_start {
    thread_state *ts;
    array *call; // the function, then its arguments
};

// An object counts only while it still has a program and that program defines the call lfun; a
// destructed object, whose prog is null, is refused.
bool is_callable(const svalue *v) {
    switch (v->type) {
    case T_FUNCTION:
    case T_PROGRAM:
        return true;
    case T_OBJECT:
        return v->u.object->prog && lookup_lfun(v->u.object->prog, LFUN_CALL) >= 0;
    default:
        return false;
    }
}

thread_state *this_thread_state() { return this_storage<thread_state>(); }

// Calls the function with its arguments under a recovery point that stops
// every throw up to an exit, and records how the thread ended.
void run_thread_call(thread_state *ts, array *call) {
    recovery_context r;
    if (SETJMP(r)) {
        // The recovery point is taken down before the handling below, so a throw from there does
        // not land here again.
        UNSETJMP(r);
        if (throw_severity == THROW_EXIT) run_exit_path(throw_value.u.integer);
        // A kill's -1 is kept too, so that wait rethrows it.
        if (ts->thread_obj) {
            free_svalue(&ts->result);
            // The result takes a reference of its own, because the throw value is handed to the
            // error handler or released just below.
            add_ref_svalue(&throw_value);
            ts->result = throw_value;
        }
        // Only severities up to THROW_ERROR are reported through the handler; a higher one just
        // has its value released.
        if (throw_severity <= THROW_ERROR) {
            call_handle_error();
        } else {
            free_svalue(&throw_value);
            throw_value.type = T_FREE;
        }
        ts->status = THREAD_ABORTED;
        return;
    }
    r.severity = THROW_EXIT;
    int args = int(call->size);
    // The function is pushed first and counts as one of args: for f(1, 2) the array holds three
    // items and call_function gets 3.
    for (int i = 0; i < args; i++) push_svalue(&call->item[i]);
    // The stack now holds the values, so the array can go before the call, and the throw path
    // above has no array left to release.
    free_array(call);
    call_function(args);
    if (ts->thread_obj) {
        free_svalue(&ts->result);
        // The return value is pushed a second time and that copy is moved into result, reference
        // included; pop_stack then drops the original. Without a thread object there is nobody to
        // read a result, so none is kept.
        push_svalue(Vesk_sp() - 1);
        ts->result = *--Vesk_sp();
    }
    pop_stack();
    UNSETJMP(r);
    ts->status = THREAD_EXITED;
}

// The entry of a new thread. It blocks on the interpreter lock until the creator lets go of it in
// wait_swapped_out, then takes over ts as its interpreter state, runs the call and undoes what
// thread_create counted and registered. Everything between the lock and the final unlock relies on
// holding that lock.
void thread_body(void *argument) {
    thread_start *start = static_cast<thread_start *>(argument);
    thread_state *ts = start->ts;
    array *call = start->call;
    vesk_low_lock_interpreter();
    ts->swapped = 0;
    Vesk_interpreter_pointer = &ts->state;
    init_c_stack_limit(&ts->state);
    ts->state.recoveries = nullptr;
    object *self = ts->thread_obj;
    // This reference keeps the storage that holds ts alive until the end of the body, even if the
    // script drops or destructs the object meanwhile.
    self->refs++;
    vesk_init_thread_state(ts);
    co_broadcast(&ts->status_change); // the creator may go on; start is gone from here on
    // A thread that starts inside a threads-disabled section steps aside here before it runs any
    // script code.
    if (threads_disabled) {
        vesk_swap_out_thread(ts);
        wait_while_threads_disabled();
        vesk_swap_in_thread(ts);
    }
    run_thread_call(ts, call);
    // The values are released while the thread still has its interpreter state, since freeing them
    // may run object events.
    if (ts->thread_locals) {
        free_mapping(ts->thread_locals);
        ts->thread_locals = nullptr;
    }
    // run_thread_call has set the final status, so waiters that wake find the loop condition in
    // thread_wait false.
    co_broadcast(&ts->status_change);
    cleanup_interpret();
    // A null thread_obj means the object was destructed while the thread ran; thread_exit_event
    // left the cleanup to this line then. With waiters still counted, it falls to the last of
    // them.
    if (!ts->thread_obj) cleanup_thread_state(ts);
    thread_table_delete(ts);
    ts->state.owning_thread = nullptr;
    Vesk_interpreter_pointer = nullptr;
    // The object's events need an interpreter state, and this thread's is
    // gone: a last reference is released by a thread that has one.
    if (--self->refs <= 0) queue_object_destruct(self);
    // The time slice callback exists only while there are created threads; thread_create adds it
    // again for the next one.
    if (--num_threads == 0 && time_slice_callback) {
        remove_callback(time_slice_callback);
        time_slice_callback = nullptr;
    }
    vesk_unlock_interpreter();
}

void thread_create(int args) {
    thread_state *ts = this_thread_state();
    if (args < 1) wrong_number_of_args_error("create", args, 1);
    svalue *base = Vesk_sp() - args;
    if (!is_callable(base)) bad_arg_error("create", base, args, 1, "function", base,
                                          "Bad argument %d to %s(). Expected %s.\n", 1, "create", "function");
    if (ts->status != THREAD_NOT_STARTED)
        Vesk_error("Threads can not be restarted (status:%d).\n", int(ts->status));
    array *call = real_allocate_array(args, 0);
    // The references move from the stack into the array: the slots are copied without counting,
    // and the stack pointer is set back without releasing them.
    for (int i = 0; i < args; i++) call->item[i] = base[i];
    Vesk_sp() = base;
    if (low_init_interpreter(&ts->state)) {
        free_array(call);
        Vesk_error("Out of memory allocating stack.\n");
    }
    thread_start start = {ts, call};
    int error;
    // An interrupted start is tried again after the evaluator callbacks have run; any other error
    // leaves the loop.
    while ((error = low_nt_create_thread(size_t(thread_stack_size), thread_body, &start, &ts->id)) == EINTR)
        run_evaluator_callbacks();
    if (error) {
        low_cleanup_interpret(&ts->state);
        free_array(call);
        Vesk_error("Failed to create thread (errno = %d).\n", error);
    }
    // The creator still holds the interpreter lock, so the new thread cannot pass the top of
    // thread_body yet. That puts the count and the table entry in place before the body can remove
    // them. The wait below then keeps the start record in this frame until the status has changed.
    num_threads++;
    thread_table_insert(ts);
    if (!time_slice_callback)
        time_slice_callback = debug_add_to_callback(&evaluator_callbacks, check_thread_time_slice, nullptr, nullptr);
    while (ts->status == THREAD_NOT_STARTED) wait_swapped_out(&ts->status_change);
    push_int(0);
}

void thread_wait(int args) {
    thread_state *ts = this_thread_state();
    if (threads_disabled) Vesk_error("Cannot wait for threads when threads are disabled!\n");
    pop_n_elems(args);
    // The count stops cleanup_thread_state from destroying status_change while this thread blocks
    // on it.
    ts->waiting++;
    // A thread that was never started is waited for too, until another thread starts it and it
    // ends.
    while (ts->status == THREAD_NOT_STARTED || ts->status == THREAD_RUNNING) {
        wait_swapped_out(&ts->status_change);
        run_evaluator_callbacks();
    }
    push_svalue(&ts->result);
    ts->waiting--;
    // If the object was destructed in the meantime, the last waiter releases the state; for
    // earlier ones the count is still above zero and the call does nothing.
    if (!ts->thread_obj) cleanup_thread_state(ts);
    if (ts->status == THREAD_ABORTED) {
        // The caller sees the thread's error as a plain throw.
        throw_value = *--Vesk_sp();
        throw_severity = THROW_THROW;
        vesk_throw();
    }
}

// The running thread walks its own live stack. A thread that has not been created yet has the
// empty state from thread_init_event, so its null evaluator_stack gives an empty array.
void thread_backtrace(int args) {
    thread_state *ts = this_thread_state();
    pop_n_elems(args);
    if (ts == running_thread())
        f_backtrace(0);
    else if (!ts->state.evaluator_stack)
        push_array(real_allocate_array(0, 0));
    else
        make_backtrace_array(&ts->state);
}

void thread_status(int args) {
    pop_n_elems(args);
    push_int(this_thread_state()->status);
}

void thread_id_number(int args) {
    pop_n_elems(args);
    push_int(this_thread_state()->id);
}

void thread_sprintf(int args) {
    int kind = args > 0 && Vesk_sp()[-args].type == T_INT ? Vesk_sp()[-args].u.integer : 0;
    pop_n_elems(args);
    if (kind != 'O') {
        push_undefined();
        return;
    }
    char text[48];
    // An id of 4660 gives Thread.Thread(0x1234); the longest text, with eight hex digits, takes 26
    // bytes with its terminator.
    snprintf(text, sizeof text, "Thread.Thread(0x%x)", unsigned(this_thread_state()->id));
    push_text(text);
}

// Acts on the running thread's kill or interrupt request, unless it runs a
// destructor.
void thread_request_check(callback *, void *, void *) {
    thread_state *ts = running_thread();
    if (!ts || (ts->flags & THREAD_REQUESTS_HELD)) return;
    if (!(ts->flags & (THREAD_KILL_REQUESTED | THREAD_INTERRUPT_REQUESTED))) return;
    // The kill bit is read before the withdrawal clears it. With both requests set (0x3) the kill
    // wins and the interrupt is dropped. Withdrawing before the throw keeps the same request from
    // firing again.
    bool kill = ts->flags & THREAD_KILL_REQUESTED;
    withdraw_thread_requests(ts);
    if (!kill) Vesk_error("Interrupted.\n");
    throw_value = {T_INT, SUBTYPE_NUMBER, {.integer = -1}};
    throw_severity = THROW_THREAD_EXIT;
    vesk_throw();
}

// Only records the request; the target acts on it when it runs the evaluator callbacks itself. The
// pending count goes up once per thread, so a kill after an interrupt adds its bit without
// counting again, which matches the single decrement in withdraw_thread_requests.
void post_request(uint16_t request, int args) {
    thread_state *ts = this_thread_state();
    pop_n_elems(args);
    if (!(ts->flags & (THREAD_KILL_REQUESTED | THREAD_INTERRUPT_REQUESTED))) {
        num_pending_thread_requests++;
        if (!thread_interrupt_callback)
            thread_interrupt_callback =
                debug_add_to_callback(&evaluator_callbacks, thread_request_check, nullptr, nullptr);
    }
    ts->flags |= request;
    push_int(0);
}

void thread_interrupt(int args) { post_request(THREAD_INTERRUPT_REQUESTED, args); }
void thread_kill(int args) { post_request(THREAD_KILL_REQUESTED, args); }

void thread_init_event(object *o) {
    thread_state *ts = this_thread_state();
    ts->state = Vesk_interpreter{};
    thread_state_init(ts, o);
}

void thread_exit_event(object *) {
    thread_state *ts = this_thread_state();
    // Clearing the pointer first tells run_thread_call, thread_body and thread_wait that the
    // object is gone. The cleanup does nothing while the thread runs or is awaited, and those two
    // do it later.
    ts->thread_obj = nullptr;
    cleanup_thread_state(ts);
    if (ts->thread_locals) {
        free_mapping(ts->thread_locals);
        ts->thread_locals = nullptr;
    }
}

// The collector sees the thread-local values.
void thread_gc_event(object *) {
    if (mapping *m = this_thread_state()->thread_locals) gc_report_thing(m, T_MAPPING);
}
} // namespace

// The state is looked up once, before the swap-out, and the same record is swapped in after the
// wait. Callers test their condition again in a loop, as a wake-up alone proves nothing.
void wait_swapped_out(condition_variable *cond, long seconds, long nanoseconds) {
    thread_state *ts = running_thread();
    vesk_swap_out_thread(ts);
    if (seconds || nanoseconds)
        vesk_timedwait_interpreter(cond, seconds, nanoseconds);
    else
        vesk_wait_interpreter(cond);
    vesk_swap_in_thread(ts);
}

void init_thread_id_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 2;
    thread_storage_offset = low_add_storage(sizeof(thread_state), alignof(thread_state), 0);
    static constexpr char MIXED_TYPE[] = "\xfb";
    // The script variable result lies directly inside the thread_state, at the storage offset plus
    // the field's own offset, so what run_thread_call stores is what the script reads.
    quick_map_variable("result", 6, thread_storage_offset + ptrdiff_t(offsetof(thread_state, result)),
                       MIXED_TYPE, 1, VESK_T_MIXED, 0);
    add_thread_method("create", thread_create, ID_PROTECTED);
    add_thread_method("backtrace", thread_backtrace, 0);
    add_thread_method("wait", thread_wait, 0);
    add_thread_method("status", thread_status, 0);
    add_thread_method("_sprintf", thread_sprintf, 0);
    add_thread_method("id_number", thread_id_number, 0);
    add_thread_method("interrupt", thread_interrupt, 0);
    add_thread_method("kill", thread_kill, 0);
    set_init_callback(thread_init_event);
    set_exit_callback(thread_exit_event);
    set_gc_check_callback(thread_gc_event);
    // One function serves both collector passes, as each needs just the mapping reported.
    set_gc_recurse_callback(thread_gc_event);
    thread_id_prog = end_thread_class("thread_id");
    add_global_program("thread_create", thread_id_prog);
}

void exit_thread_id_class(void) {
    do_free_program(thread_id_prog);
    thread_id_prog = nullptr;
}

extern "C" {

void f_this_thread(int args) {
    pop_n_elems(args);
    thread_state *ts = running_thread();
    if (ts && ts->thread_obj) {
        // thread_obj is not a counted reference, so the one placed on the stack has to be counted
        // here.
        ts->thread_obj->refs++;
        svalue v = {T_OBJECT, 0, {.object = ts->thread_obj}};
        *Vesk_sp()++ = v;
    } else {
        push_undefined();
    }
}

void f_all_threads(int args) {
    pop_n_elems(args);
    // States enter and leave the table only under the interpreter lock.
    custom_check_stack(count_vesk_threads(), Vesk_check_stack_errmsg);
    // Room for one slot per state was checked above, since the walk pushes without checking.
    // States without an object are skipped, so three states of which one has lost its object give
    // n = 2. The counted references then move into the array.
    svalue *base = Vesk_sp();
    for_each_thread_state(
        [](thread_state *ts, void *) {
            if (object *o = ts->thread_obj) {
                o->refs++;
                *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
            }
        },
        nullptr);
    int n = int(Vesk_sp() - base);
    array *a = real_allocate_array(n, 0);
    for (int i = 0; i < n; i++) a->item[i] = base[i];
    Vesk_sp() = base;
    push_array(a);
}
}
