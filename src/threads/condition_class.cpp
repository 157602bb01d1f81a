// Condition variables for scripts: wait releases a mutex key's mutex while
// it waits for a signal (or a time-out) and locks it again with the same key.
#include <sched.h>

#include "base/fatal.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/storage_access.h"
#include "threads/mutex_class.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "threads/threads.h"

namespace {
struct vesk_cond {
    condition_variable cond;
    int waiters; // threads inside wait
};

program *condition_program;

vesk_cond *this_cond() { return this_storage<vesk_cond>(); }

void condition_wait(int args) {
    if (threads_disabled) Vesk_error("Cannot wait for conditions when threads are disabled!\n");
    object *key = nullptr;
    long seconds = 0, nanoseconds = 0;
    if (args > 2) {
        INT_TYPE s = 0, ns = 0;
        get_all_args("wait", args, "%o%i%i", &key, &s, &ns);
        seconds = s;
        nanoseconds = ns;
    } else {
        FLOAT_TYPE time = 0;
        get_all_args("wait", args, "%o.%F", &key, &time);
        seconds = long(time);
        nanoseconds = long((time - FLOAT_TYPE(seconds)) * 1000000000);
    }
    mutex_key_storage *k = static_cast<mutex_key_storage *>(get_storage(key, mutex_key_program));
    if (!k || !k->initialized || !k->mut) Vesk_error("Bad argument 1 to wait()\n");
    pop_n_elems(args - 1); // the key stays on the stack, alive, for the wait
    mutex_storage *m = k->mut;
    object *mutex_object = k->mutex_object;
    m->key = nullptr;
    k->mut = nullptr;
    k->mutex_object = nullptr;
    co_signal(&m->condition);

    vesk_cond *c = this_cond();
    c->waiters++;
    wait_swapped_out(&c->cond, seconds, nanoseconds);
    c->waiters--;

    if (!mutex_object->prog) {
        do_free_object(mutex_object);
        Vesk_error("Mutex was destructed while waiting for cond.\n");
    }
    if (!key->prog) {
        // The key was destructed during the wait: nothing is to be locked again.
        do_free_object(mutex_object);
        pop_stack();
        return;
    }
    m->num_waiting++;
    while (m->key) {
        wait_swapped_out(&m->condition);
        run_evaluator_callbacks();
    }
    m->key = key;
    k->mut = m;
    k->mutex_object = mutex_object;
    m->num_waiting--;
    pop_stack();
}

void condition_signal(int args) {
    pop_n_elems(args);
    co_signal(&this_cond()->cond);
}

void condition_broadcast(int args) {
    pop_n_elems(args);
    co_broadcast(&this_cond()->cond);
}

void condition_init_event(object *) {
    vesk_cond *c = this_cond();
    co_init(&c->cond);
    c->waiters = 0;
}

// Wakes the waiters and lets them leave before the condition goes.
void condition_exit_event(object *) {
    vesk_cond *c = this_cond();
    while (c->waiters) {
        co_broadcast(&c->cond);
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        vesk_threads_allow(state);
        sched_yield();
        vesk_threads_disallow(state);
    }
    co_destroy(&c->cond);
}
} // namespace

void init_condition_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 5;
    low_add_storage(sizeof(vesk_cond), alignof(vesk_cond), 0);
    add_thread_method("wait", condition_wait, 0);
    add_thread_method("signal", condition_signal, 0);
    add_thread_method("broadcast", condition_broadcast, 0);
    set_init_callback(condition_init_event);
    set_exit_callback(condition_exit_event);
    condition_program = end_thread_class("condition");
}

void exit_condition_class(void) {
    do_free_program(condition_program);
    condition_program = nullptr;
}
