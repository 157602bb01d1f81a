// Mutexes for scripts and their keys. A mutex is locked by exactly one key
// object while it is locked; destructing the key (or dropping its last
// reference, the key class being destructed at once) releases the mutex.
// Threads waiting for a mutex wake one at a time, in arrival order.
#include "threads/mutex_class.h"

#include <cstdio>
#include <initializer_list>
#include <sched.h>

#include "program/module_support.h"
#include "program/object.h"
#include "program/storage_access.h"
#include "runtime/errors.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "threads/threads.h"
#include "strings/format.h"
#include "strings/string_builder.h"

extern "C" {
program *mutex_key_program;
program *mutex_program;
program *mutex_compat_program;
}

namespace {
mutex_key_storage *this_key() { return this_storage<mutex_key_storage>(); }
mutex_storage *this_mutex() { return this_storage<mutex_storage>(); }

// Finds the key's storage through its class, so it is meant for objects cloned from
// mutex_key_program, as m->key is.
mutex_key_storage *key_of(object *key) {
    return static_cast<mutex_key_storage *>(get_storage(key, mutex_key_program));
}

// The locking style: 0 when not given; outside 0 to 2 a bad-argument error.
int locking_style(const char *name, int args) {
    INT_TYPE style = 0;
    if (args > 0) get_all_args(name, args, "%i", &style);
    // Styles decide what happens when the running thread already holds the mutex. A value such as
    // 3 is reported as a bad argument 1.
    if (style < 0 || style > 2)
        bad_arg_error(name, Vesk_sp() - args, args, 1, "int(0..2)", Vesk_sp() - args,
                      "Unknown mutex locking style: %ld\n", long(style));
    return int(style);
}

// Compares thread records, not keys: the owner was noted by key_init_event when the key was
// cloned, so the thread that made the key counts as the holder even if the key object has since
// been passed elsewhere.
bool held_by_running_thread(mutex_storage *m) {
    return m->key && key_of(m->key)->owner == running_thread();
}

// Binds the key to the running method's mutex: the answer of lock and trylock.
void bind_key(object *key, mutex_storage *m, int args) {
    mutex_key_storage *k = key_of(key);
    // This reference is not counted, so the mutex does not keep its key alive. key_exit_event must
    // therefore clear it before the key goes.
    m->key = key;
    k->mut = m;
    object *mutex_object = this_object();
    // The counted reference runs the other way: it keeps the mutex's storage in memory while a key
    // points into it through k->mut, even if the mutex is destructed first.
    mutex_object->refs++;
    k->mutex_object = mutex_object;
    pop_n_elems(args);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = key}};
}

void mutex_lock(int args) {
    mutex_storage *m = this_mutex();
    int style = locking_style("lock", args);
    // For a thread that already holds the mutex, style 0 throws and style 2 answers 0. Style 1
    // skips the test and goes on to wait like any other caller.
    if (style != 1 && held_by_running_thread(m)) {
        if (style == 0) Vesk_error("Recursive mutex locks!\n");
        pop_n_elems(args);
        push_int(0);
        return;
    }
    // The key is made by the calling thread before any wait, so its owner is the waiter. It stays
    // unbound until bind_key, and no mutex refers to it yet.
    object *key = fast_clone_object(mutex_key_program);
    if (m->key) {
        if (threads_disabled) {
            do_free_object(key);
            Vesk_error("Cannot wait for mutexes when threads are disabled!\n");
        }
        // Counted for the whole loop, not for each wait, so that key_exit_event knows there is
        // someone to signal.
        m->num_waiting++;
        // A wake-up is only a hint: another thread may have locked the mutex before this one runs
        // again, or during the callbacks, so the key is tested once more after both.
        while (m->key) {
            wait_swapped_out(&m->condition);
            run_evaluator_callbacks();
        }
        m->num_waiting--;
    }
    bind_key(key, m, args);
}

void mutex_trylock(int args) {
    mutex_storage *m = this_mutex();
    int style = locking_style("trylock", args);
    if (style == 0 && held_by_running_thread(m)) Vesk_error("Recursive mutex locks!\n");
    object *key = debug_clone_object(mutex_key_program, 0);
    if (!m->key) {
        bind_key(key, m, args);
        return;
    }
    // The unused key was never bound, so its mut is null and key_exit_event returns at once,
    // leaving the real holder's lock untouched.
    destruct_object(key, DESTRUCT_EXPLICIT);
    do_free_object(key);
    pop_n_elems(args);
    push_int(0);
}

// The stack takes a counted reference of its own, hence the increment before the object is pushed.
void push_object_or_zero(object *o) {
    if (o) {
        o->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    } else {
        push_int(0);
    }
}

void mutex_current_locking_thread(int args) {
    mutex_storage *m = this_mutex();
    pop_n_elems(args);
    mutex_key_storage *k = m->key ? key_of(m->key) : nullptr;
    push_object_or_zero(k && k->owner ? k->owner->thread_obj : nullptr);
}

void mutex_current_locking_key(int args) {
    mutex_storage *m = this_mutex();
    pop_n_elems(args);
    push_object_or_zero(m->key);
}

void mutex_sprintf(int args) {
    // A missing or non-integer first argument counts as 0, which leads to the undefined answer
    // below.
    int kind = args > 0 && Vesk_sp()[-args].type == T_INT ? Vesk_sp()[-args].u.integer : 0;
    mutex_storage *m = this_mutex();
    pop_n_elems(args);
    if (kind != 'O') {
        push_undefined();
        return;
    }
    mutex_key_storage *k = m->key ? key_of(m->key) : nullptr;
    if (!k || !k->owner) {
        push_text("Thread.Mutex()");
        return;
    }
    char text[64];
    // The id is cut to unsigned, at most 8 hex digits with a 32-bit unsigned, so the whole text
    // fits easily in the buffer.
    snprintf(text, sizeof text, "Thread.Mutex(/*locked by 0x%x*/)", unsigned(k->owner->id));
    push_text(text);
}

void mutex_init_event(object *) {
    mutex_storage *m = this_mutex();
    co_init(&m->condition);
    m->key = nullptr;
    m->num_waiting = 0;
}

void mutex_exit_event(object *) {
    mutex_storage *m = this_mutex();
    // While a key is bound the condition must stay usable, since key_exit_event still signals or
    // destroys it.
    if (!m->key) co_destroy(&m->condition);
}

// Unlike mutex_exit_event, destructing this kind of mutex also destructs the key that locks it, so
// the lock does not outlast the mutex object.
void mutex_compat_exit_event(object *) {
    mutex_storage *m = this_mutex();
    if (!m->key) {
        co_destroy(&m->condition);
        return;
    }
    object *key = m->key;
    m->key = nullptr;
    destruct_object(key, DESTRUCT_EXPLICIT);
}

void key_sprintf(int args) {
    int kind = args > 0 && Vesk_sp()[-args].type == T_INT ? Vesk_sp()[-args].u.integer : 0;
    mutex_key_storage *k = this_key();
    pop_n_elems(args);
    if (kind != 'O') {
        push_undefined();
        return;
    }
    if (!k->mutex_object) {
        push_text("MutexKey()");
        return;
    }
    string_builder sb;
    init_string_builder(&sb, 0);
    // Borrows the key's reference to the mutex just for the formatting, so nothing is counted or
    // freed here.
    svalue mutex_value = {T_OBJECT, 0, {.object = k->mutex_object}};
    string_builder_sprintf(&sb, "MutexKey(/* %O */)", &mutex_value);
    push_string(finish_string_builder(&sb));
}

void key_init_event(object *) {
    mutex_key_storage *k = this_key();
    k->mut = nullptr;
    k->mutex_object = nullptr;
    // Ownership is fixed at cloning, before the key locks anything. The owner object is counted
    // separately, because the thread record lives in that object's storage when there is one.
    k->owner = running_thread();
    k->owner_object = k->owner ? k->owner->thread_obj : nullptr;
    if (k->owner_object) k->owner_object->refs++;
    k->initialized = 1;
}

void key_exit_event(object *) {
    mutex_key_storage *k = this_key();
    mutex_storage *m = k->mut;
    // Nothing to release: the key was never bound, or a condition wait has taken its mutex away
    // for the time being.
    if (!m) return;
    m->key = nullptr;
    k->owner = nullptr;
    object *owner_object = k->owner_object;
    k->owner_object = nullptr;
    k->mut = nullptr;
    k->initialized = 0;
    // The references move to locals and the fields are cleared before anything is freed, so the
    // key no longer points at objects that may go away.
    object *mutex_object = k->mutex_object;
    k->mutex_object = nullptr;
    do_free_object(owner_object);
    // With two waiters, this wakes the first, which binds its own key and lowers num_waiting to 1.
    // The release of that key then wakes the second.
    if (m->num_waiting) {
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        // The woken thread needs the interpreter lock to go on, so it is given up around the
        // signal and the yield.
        vesk_threads_allow(state);
        co_signal(&m->condition);
        sched_yield();
        vesk_threads_disallow(state);
    } else if (!mutex_object->prog) {
        co_destroy(&m->condition); // the mutex went first; its exit left this to the key
    }
    // This comes last because m lies inside the mutex object's storage, and this may be the final
    // reference to it.
    do_free_object(mutex_object);
}

void add_mutex_methods() {
    add_thread_method("lock", mutex_lock, 0);
    add_thread_method("trylock", mutex_trylock, 0);
    add_thread_method("current_locking_thread", mutex_current_locking_thread, 0);
    add_thread_method("current_locking_key", mutex_current_locking_key, 0);
}
} // namespace

void init_mutex_classes(void) {
    static constexpr char OBJECT_TYPE[] = "\x03\x00\x00\x00\x00\x00";
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 3;
    Vesk_compiler->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    ptrdiff_t key_at = low_add_storage(sizeof(mutex_key_storage), alignof(mutex_key_storage), 0);
    // Both variables are laid over fields of the C++ struct, so their positions are the storage's
    // offset in the object plus the field's offset. Scripts thus see the same references that the
    // key's events count and clear.
    quick_map_variable("_owner", 6, key_at + ptrdiff_t(offsetof(mutex_key_storage, owner_object)),
                       OBJECT_TYPE, sizeof OBJECT_TYPE - 1, T_OBJECT, 0);
    quick_map_variable("_mutex", 6, key_at + ptrdiff_t(offsetof(mutex_key_storage, mutex_object)),
                       OBJECT_TYPE, sizeof OBJECT_TYPE - 1, T_OBJECT, ID_PROTECTED | ID_PRIVATE);
    add_thread_method("_sprintf", key_sprintf, ID_PROTECTED);
    set_init_callback(key_init_event);
    set_exit_callback(key_exit_event);
    mutex_key_program = end_thread_class("mutex_key");

    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 4;
    low_add_storage(sizeof(mutex_storage), alignof(mutex_storage), 0);
    add_mutex_methods();
    add_thread_method("_sprintf", mutex_sprintf, 0);
    set_init_callback(mutex_init_event);
    set_exit_callback(mutex_exit_event);
    mutex_program = end_thread_class("mutex");

    // Shares the storage, lock methods and init event of the class above. It differs in its exit
    // event and in having no _sprintf of its own.
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 29;
    low_add_storage(sizeof(mutex_storage), alignof(mutex_storage), 0);
    add_mutex_methods();
    set_init_callback(mutex_init_event);
    set_exit_callback(mutex_compat_exit_event);
    mutex_compat_program = end_thread_class("mutex_compat_7_4");
}

void exit_mutex_classes(void) {
    // Gives back the reference held by each global and clears it.
    for (program **p : {&mutex_key_program, &mutex_program, &mutex_compat_program}) {
        do_free_program(*p);
        *p = nullptr;
    }
}
