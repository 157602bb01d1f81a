// The thread classes through their methods: threads created, waited for,
// killed; mutexes and keys; conditions; threads-disabled objects;
// thread-local values; this_thread and all_threads.
#include <gtest/gtest.h>

#include <string>

#include "platform/clocks.h"
#include "program/builtin_constants.h"
#include "gc/gc_run.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/evaluator_callbacks.h"
#include "support/interpreter_support.h"
#include "threads/mutex_class.h"
#include "threads/thread_classes.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"
#include "types/literal_types.h"
#include "values/mapping.h"

namespace {
// Set once by the environment and read by module_class; the thread classes are constants of this
// program.
program *module;

class Environment : public ::testing::Environment {
    void SetUp() override {
        init_real_time_clock();
        init_thread_system();
        init_shared_string_table();
        init_interpreter();
        init_literal_types();
        init_builtin_constants();
        init_lfun_tables();
        // The classes have to be set up between the start and the end of this program, since they
        // are registered into the program being compiled. Ending the pass yields the finished
        // program that the tests look classes up in.
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_thread_classes();
        module = debug_end_program();
    }
};
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Adds no reference. A value on the stack owns one, so a caller either raises refs first or gives
// up the reference it holds.
svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }

// A class of the module by name.
program *module_class(const char *name) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(module, n);
    free_string(n);
    EXPECT_GE(ref, 0) << name;
    // The reference number leads to an identifier whose func.offset is an index into the module's
    // constants. The class comes back without an added reference, so callers must not free it.
    return module->constants[ID_FROM_INT(module, ref)->func.offset].sval.u.program;
}

// Calls the method with the top args values; its result stays on the stack.
void call(object *o, const char *method, int args = 0) {
    // The name is needed only for the lookup and is freed before the call, so a method that throws
    // cannot leave it behind.
    vesk_string *n = make_shared_string(method);
    int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
    free_string(n);
    ASSERT_GE(ref, 0) << method;
    mega_apply(APPLY_LOW, args, o, ref);
}

// The method's result as an integer (popped).
INT_TYPE call_int(object *o, const char *method, int args = 0) {
    call(o, method, args);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    INT_TYPE n = Vesk_sp()[-1].u.integer;
    pop_stack();
    return n;
}

// The method's object result, with its reference; null for 0.
object *call_object(object *o, const char *method, int args = 0) {
    call(o, method, args);
    // Anything that is not an object, such as the 0 of a failed trylock, is popped and freed here,
    // and the caller has nothing to release.
    if (Vesk_sp()[-1].type != T_OBJECT) {
        pop_stack();
        return nullptr;
    }
    // Lowering the stack pointer without freeing moves the stack's reference to the caller, who
    // must end it with do_free_object.
    return (--Vesk_sp())->u.object;
}

// The caller owns the new object's reference.
object *new_object(const char *class_name) { return debug_clone_object(module_class(class_name), 0); }

// Starts a thread that calls function with the objects as arguments.
object *start_thread(vesk_native_function *function, std::initializer_list<object *> arguments = {}) {
    svalue f = {T_FUNCTION, SUBTYPE_CALLABLE,
                {.efun = make_callable(function, "body", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
    *Vesk_sp()++ = f;
    // Each argument gets a reference of its own for the stack, so the caller's pointers stay valid
    // after the clone has consumed the values.
    for (object *o : arguments) {
        o->refs++;
        *Vesk_sp()++ = object_value(o);
    }
    // The function lies below its arguments and counts as one too: with one mutex as argument,
    // create receives 2 values.
    return debug_clone_object(thread_id_prog, int(arguments.size()) + 1);
}

// Gives the other threads a turn.
void yield_to_others() {
    // The pointer is saved first because another thread can put its own state into
    // Vesk_interpreter_pointer while the lock is released. Taking the lock back must use this
    // thread's state.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    sched_yield();
    vesk_threads_disallow(state);
}

// Reads the arguments in the order they were pushed: for 2, 3, 4 the indexes are -3, -2 and -1 and
// the sum is 9. Without arguments the answer is 0, which the tests with many threads rely on.
void answer_the_sum(int args) {
    INT_TYPE sum = 0;
    for (int i = 0; i < args; i++) sum += Vesk_sp()[i - args].u.integer;
    pop_n_elems(args);
    push_int(sum);
}

void raise_error(int args) {
    pop_n_elems(args);
    Vesk_error("Failed in the thread.\n");
}

// Runs the evaluator callbacks until a request ends the thread.
void spin_until_killed(int args) {
    pop_n_elems(args);
    // The loop has no exit of its own; the thread leaves it only by a throw out of a callback. The
    // yield is what lets the main thread run and post its kill or interrupt.
    for (;;) {
        yield_to_others();
        if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
    }
}

// The interpreter is started once, by the environment, before the classes.
class ThreadClasses : public InterpreterTest {
protected:
    // Hides the inherited suite setup, which googletest would otherwise run for this fixture on
    // top of the environment's.
    static void SetUpTestSuite() {}
};
} // namespace

TEST_F(ThreadClasses, TheMainThreadOwnsAThreadObject) {
    ASSERT_NE(main_thread_obj, nullptr);
    EXPECT_EQ(Vesk_interpreter_pointer->owning_thread->thread_obj, main_thread_obj);
    // The lookup by the kernel's thread id must lead to the same state as the running
    // interpreter's own pointer.
    EXPECT_EQ(thread_state_for_id(gettid()), Vesk_interpreter_pointer->owning_thread);
    f_this_thread(0);
    EXPECT_EQ(Vesk_sp()[-1].u.object, main_thread_obj);
    pop_stack();
    EXPECT_EQ(call_int(main_thread_obj, "status"), THREAD_RUNNING);
}

TEST_F(ThreadClasses, AThreadReturnsItsValueToWait) {
    *Vesk_sp()++ = {T_FUNCTION, SUBTYPE_CALLABLE,
                    {.efun = make_callable(answer_the_sum, "sum", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
    push_int(2);
    push_int(3);
    push_int(4);
    // The count covers the function and its three numbers.
    object *t = debug_clone_object(thread_id_prog, 4);
    EXPECT_EQ(call_int(t, "wait"), 9);
    EXPECT_EQ(call_int(t, "status"), THREAD_EXITED);
    // Once wait has returned, the ended thread is gone from the table and from num_threads; only
    // the main thread is left. Its object outlives it because the test still holds a reference.
    EXPECT_EQ(count_vesk_threads(), 1);
    EXPECT_EQ(num_threads, 1);
    do_free_object(t);
}

TEST_F(ThreadClasses, AThreadThatThrewRethrowsItsErrorFromWait) {
    object *t = start_thread(raise_error);
    // The error is raised on the other thread, but its text arrives here, in the thread that
    // called wait.
    EXPECT_EQ(error_of([&] { call(t, "wait"); }), "Failed in the thread.\n");
    EXPECT_EQ(call_int(t, "status"), THREAD_ABORTED);
    do_free_object(t);
}

TEST_F(ThreadClasses, AKilledThreadsWaitThrowsMinusOne) {
    object *t = start_thread(spin_until_killed);
    EXPECT_EQ(call_int(t, "kill"), 0);
    // A killed thread's wait throws the plain integer -1 and no error message, so the test looks
    // at throw_value itself. The value stays set until drop_throw clears it, so the checks come
    // first.
    bool thrown = throws([&] { call(t, "wait"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(throw_value.type, T_INT);
    EXPECT_EQ(throw_value.u.integer, -1);
    drop_throw();
    EXPECT_EQ(call_int(t, "status"), THREAD_ABORTED);
    // The request was taken off the count when it was carried out.
    EXPECT_EQ(num_pending_thread_requests, 0);
    do_free_object(t);
}

TEST_F(ThreadClasses, AnInterruptedThreadEndsWithInterrupted) {
    object *t = start_thread(spin_until_killed);
    call_int(t, "interrupt");
    EXPECT_EQ(error_of([&] { call(t, "wait"); }), "Interrupted.\n");
    do_free_object(t);
}

TEST_F(ThreadClasses, CreateRefusesBadCalls) {
    // A thread that has already ended is needed for the restart case: its status is the 1 in the
    // expected message.
    object *t = start_thread(answer_the_sum);
    call_int(t, "wait");
    struct Case {
        const char *name;
        int values; // pushed before the call of create
        bool callable;
        const char *message;
    };
    const Case cases[] = {
        {"no arguments", 0, false, "Too few arguments to create"},
        {"not callable", 1, false, "Bad argument 1 to create(). Expected function.\n"},
        {"restarted", 1, true, "Threads can not be restarted (status:1).\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = error_of([&] {
            // Three kinds of call: nothing pushed, a function pushed, or the integer 1 in place of
            // a function.
            if (c.values && c.callable)
                *Vesk_sp()++ = {T_FUNCTION, SUBTYPE_CALLABLE,
                                {.efun = make_callable(answer_the_sum, "sum", "function(mixed...:mixed)", 0,
                                                       nullptr, nullptr)}};
            else if (c.values)
                push_int(1);
            call(t, "create", c.values);
        });
        // Only as many characters as the table gives are compared, so the first case may name just
        // the beginning of its message.
        EXPECT_EQ(message.substr(0, strlen(c.message)), c.message);
    }
    // No refused create may leave a thread state in the table.
    EXPECT_EQ(count_vesk_threads(), 1);
    do_free_object(t);
}

TEST_F(ThreadClasses, LockStylesAndTrylock) {
    object *m = new_object("mutex");
    object *key = call_object(m, "lock");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(error_of([&] { call(m, "lock"); }), "Recursive mutex locks!\n");
    // With style 2, locking a mutex the caller already holds answers 0 instead of throwing, and
    // call_object turns that into null.
    push_int(2);
    EXPECT_EQ(call_object(m, "lock", 1), nullptr);
    EXPECT_EQ(error_of([&] { call(m, "trylock"); }), "Recursive mutex locks!\n");
    // A trylock with no argument throws for the holder, while styles 1 and 2 answer 0.
    for (int style : {1, 2}) {
        push_int(style);
        EXPECT_EQ(call_object(m, "trylock", 1), nullptr);
    }
    object *holder = call_object(m, "current_locking_thread");
    EXPECT_EQ(holder, main_thread_obj);
    object *current = call_object(m, "current_locking_key");
    EXPECT_EQ(current, key);
    do_free_object(current);
    // 3 and -1 lie just outside the accepted styles 0 to 2, one on each side.
    for (int style : {3, -1}) {
        EXPECT_EQ(error_of([&] {
                      push_int(style);
                      call(m, "lock", 1);
                  }), "Unknown mutex locking style: " + std::to_string(style) + "\n");
    }
    do_free_object(key); // the last reference: the mutex is free at once
    EXPECT_EQ(call_object(m, "current_locking_key"), nullptr);
    EXPECT_EQ(call_object(m, "current_locking_thread"), nullptr);
    object *again = call_object(m, "trylock");
    EXPECT_NE(again, nullptr);
    do_free_object(again);
    do_free_object(m);
}

namespace {
// Shared by the threads of the contention test.
int counter;
// True while a thread is between taking the key and giving it up. A plain bool is enough because
// the threads touch it only while holding the interpreter lock.
bool inside;
bool overlapped;
constexpr int ROUNDS = 50;

// Increments the counter ROUNDS times under the mutex given as argument,
// yielding inside the locked section.
void count_under_mutex(int args) {
    // The stack's reference keeps the mutex alive until the arguments are popped after the last
    // round.
    object *m = Vesk_sp()[-args].u.object;
    for (int i = 0; i < ROUNDS; i++) {
        object *key = call_object(m, "lock");
        if (inside) overlapped = true;
        inside = true;
        // The read and the write are split by a yield on purpose. If two threads were inside
        // together, both could read 7 and both write 8, and one increment would be lost.
        int seen = counter;
        yield_to_others();
        counter = seen + 1;
        inside = false;
        do_free_object(key);
        // A second yield, with the mutex free, lets a waiting thread take it before this one comes
        // round again.
        yield_to_others();
    }
    pop_n_elems(args);
    push_int(0);
}

void lock_and_end(int args) {
    object *m = Vesk_sp()[-args].u.object;
    call(m, "lock"); // the key stays on this thread's stack
    EXPECT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    // Drops the argument and the key above it, two values here. The key's last reference goes with
    // them.
    pop_n_elems(args + 1);
    push_int(0);
}
} // namespace

TEST_F(ThreadClasses, MutexExcludesUnderContention) {
    object *m = new_object("mutex");
    counter = 0;
    overlapped = false;
    object *threads[4];
    for (object *&t : threads) t = start_thread(count_under_mutex, {m});
    for (object *t : threads) {
        EXPECT_EQ(call_int(t, "wait"), 0);
        do_free_object(t);
    }
    // Four threads of 50 rounds give 200; any lost increment would make it less.
    EXPECT_EQ(counter, 4 * ROUNDS);
    EXPECT_FALSE(overlapped);
    do_free_object(m);
}

TEST_F(ThreadClasses, AKeyIsReleasedWhenItsThreadEnds) {
    object *m = new_object("mutex");
    object *t = start_thread(lock_and_end, {m});
    call_int(t, "wait");
    EXPECT_EQ(call_object(m, "current_locking_key"), nullptr);
    object *key = call_object(m, "lock");
    EXPECT_NE(key, nullptr);
    do_free_object(key);
    do_free_object(t);
    do_free_object(m);
}

namespace {
// Set by the test before the thread starts and freed only after that thread has been waited for,
// so the thread borrows both objects without references.
object *shared_mutex;
object *shared_condition;
// 0 at the start, 1 once the thread has the mutex, 2 once its wait on the condition has returned.
int handshake;

// Locks the shared mutex, tells the main thread, and waits for its signal.
void signal_and_wait(int args) {
    pop_n_elems(args);
    // Blocks until the main thread's wait on the condition lets the mutex go.
    object *key = call_object(shared_mutex, "lock");
    handshake = 1;
    call(shared_condition, "signal");
    pop_stack();
    *Vesk_sp()++ = object_value(key);
    call(shared_condition, "wait", 1); // takes over the key's reference
    pop_stack();
    handshake = 2;
    push_int(0);
}
} // namespace

TEST_F(ThreadClasses, ConditionWaitHandsTheMutexOverAndBack) {
    shared_mutex = new_object("mutex");
    shared_condition = new_object("condition");
    handshake = 0;
    // Locked before the thread starts, so the thread cannot signal until the main thread is
    // already waiting. Otherwise the signal could come too early and be lost.
    object *key = call_object(shared_mutex, "lock");
    object *t = start_thread(signal_and_wait);
    // The call consumes the stack's reference; the extra one keeps the key for the comparison and
    // the release below.
    key->refs++;
    *Vesk_sp()++ = object_value(key);
    call(shared_condition, "wait", 1);
    pop_stack();
    EXPECT_EQ(handshake, 1);
    object *current = call_object(shared_mutex, "current_locking_key");
    EXPECT_EQ(current, key); // locked again with the same key
    do_free_object(current);
    call(shared_condition, "signal");
    pop_stack();
    // The signalled thread must lock the mutex again before its wait returns, so the key has to go
    // before that thread is waited for. In the other order neither would get any further.
    do_free_object(key);
    call_int(t, "wait");
    EXPECT_EQ(handshake, 2);
    do_free_object(t);
    do_free_object(shared_condition);
    do_free_object(shared_mutex);
}

TEST_F(ThreadClasses, ConditionWaitTimesOut) {
    object *m = new_object("mutex");
    object *c = new_object("condition");
    object *key = call_object(m, "lock");
    struct Case {
        const char *name;
        svalue time[2];
        int values;
    };
    // Both forms ask for 2 milliseconds: 0.002 seconds, or 0 seconds and 2000000 nanoseconds.
    // Nobody signals, so only the limit can end the wait.
    const Case cases[] = {
        {"float seconds", {{T_FLOAT, 0, {.float_number = 0.002f}}}, 1},
        {"seconds and nanoseconds", {int_value(0), int_value(2000000)}, 2},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        key->refs++;
        *Vesk_sp()++ = object_value(key);
        for (int i = 0; i < cs.values; i++) *Vesk_sp()++ = cs.time[i];
        call(c, "wait", 1 + cs.values);
        pop_stack();
        object *current = call_object(m, "current_locking_key");
        EXPECT_EQ(current, key);
        do_free_object(current);
    }
    do_free_object(key);
    // A released key is refused.
    key = call_object(m, "lock");
    // Destructing unlocks the mutex, yet the reference held here keeps the key's memory, so the
    // dead key can still be passed to wait.
    destruct_object(key, DESTRUCT_EXPLICIT);
    EXPECT_EQ(error_of([&] {
                  key->refs++;
                  *Vesk_sp()++ = object_value(key);
                  call(c, "wait", 1);
              }),
              "Bad argument 1 to wait()\n");
    do_free_object(key);
    do_free_object(c);
    do_free_object(m);
}

namespace {
// Counts every run of count_once, whether threads are disabled or not: 0 is expected inside the
// section and 1 after it.
int runs_while_disabled;
void count_once(int args) {
    pop_n_elems(args);
    runs_while_disabled++;
    push_int(0);
}
} // namespace

TEST_F(ThreadClasses, ThreadsDisabledStopsTheOthers) {
    object *m = new_object("mutex");
    object *c = new_object("condition");
    object *key = call_object(m, "lock");
    object *t = nullptr;
    runs_while_disabled = 0;
    object *m2 = new_object("mutex");
    {
        object *section = debug_clone_object(module_class("threads_disabled"), 0);
        EXPECT_EQ(threads_disabled, 1);
        t = start_thread(count_once);
        // Ten turns are offered so that the new thread would have run its function if the section
        // did not hold it back.
        for (int i = 0; i < 10; i++) yield_to_others();
        EXPECT_EQ(runs_while_disabled, 0);
        EXPECT_EQ(error_of([&] { call(t, "wait"); }), "Cannot wait for threads when threads are disabled!\n");
        // This thread already holds the mutex, and the recursion is reported before the disabled
        // threads are considered.
        EXPECT_EQ(error_of([&] { call(m, "lock"); }), "Recursive mutex locks!\n");
        object *key2 = call_object(m2, "lock"); // free: no wait is needed
        EXPECT_NE(key2, nullptr);
        // Style 1 gets past the recursion error, so the call would really have to wait, and that
        // is what is refused.
        EXPECT_EQ(error_of([&] {
                      push_int(1);
                      call(m2, "lock", 1);
                  }),
                  "Cannot wait for mutexes when threads are disabled!\n");
        do_free_object(key2);
        EXPECT_EQ(error_of([&] {
                      key->refs++;
                      *Vesk_sp()++ = object_value(key);
                      call(c, "wait", 1);
                  }),
                  "Cannot wait for conditions when threads are disabled!\n");
        do_free_object(section); // the section ends with its object
    }
    EXPECT_EQ(threads_disabled, 0);
    call_int(t, "wait");
    EXPECT_EQ(runs_while_disabled, 1);
    do_free_object(t);
    do_free_object(key);
    do_free_object(c);
    do_free_object(m);
    do_free_object(m2);
}

namespace {
object *shared_local;
// Answers what the shared thread_local holds in this thread, then sets it.
void read_then_set_local(int args) {
    pop_n_elems(args);
    call(shared_local, "get");
    // Moved off the stack together with its reference and pushed back at the end as the function's
    // result.
    svalue seen = *--Vesk_sp();
    push_int(20);
    call(shared_local, "set", 1);
    pop_stack();
    call(shared_local, "get");
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 20);
    pop_stack();
    *Vesk_sp()++ = seen;
}
} // namespace

TEST_F(ThreadClasses, ThreadLocalValuesArePerThread) {
    shared_local = new_object("thread_local");
    push_int(10);
    call(shared_local, "set", 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 10);
    pop_stack();
    object *t = start_thread(read_then_set_local);
    // The result is left on the stack instead of going through call_int, because the check needs
    // its subtype to tell an unset value from a stored 0.
    call(t, "wait");
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    EXPECT_EQ(Vesk_sp()[-1].subtype, UNDEFINED); // the thread never set it before
    pop_stack();
    call(shared_local, "get");
    // The thread stored 20 in the same object, and the main thread's 10 is untouched.
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 10);
    pop_stack();
    EXPECT_EQ(error_of([&] { call(shared_local, "set"); }).substr(0, 30), "Too few arguments to Thread.Lo");
    do_free_object(t);
    do_free_object(shared_local);
}

TEST_F(ThreadClasses, AllThreadsListsTheRunningThreads) {
    // A thread that spins until it is killed is sure to be alive when the list is made.
    object *t = start_thread(spin_until_killed);
    f_all_threads(0);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    array *a = Vesk_sp()[-1].u.array;
    ASSERT_EQ(a->size, 2);
    bool has_main = false, has_t = false;
    // The order of the list is left open; each object only has to appear.
    for (int i = 0; i < 2; i++) {
        has_main |= a->item[i].u.object == main_thread_obj;
        has_t |= a->item[i].u.object == t;
    }
    EXPECT_TRUE(has_main && has_t);
    pop_stack();
    call_int(t, "kill");
    EXPECT_TRUE(throws([&] { call(t, "wait"); }));
    drop_throw();
    do_free_object(t);
}

TEST_F(ThreadClasses, ManyShortThreadsComeAndGo) {
    for (int i = 0; i < 200; i++) {
        object *t = start_thread(answer_the_sum);
        EXPECT_EQ(call_int(t, "wait"), 0);
        do_free_object(t);
        // Clears the objects awaiting destruction in each round, so they do not pile up over the
        // 200 threads.
        destruct_objects_to_destruct();
    }
    EXPECT_EQ(count_vesk_threads(), 1);
    EXPECT_EQ(num_threads, 1);
}

namespace {
size_t listed_arrays() {
    size_t n = 0;
    for (array *a = first_array; a; a = a->next) n++;
    return n;
}

// Makes garbage rings and runs the collector between turns of the others.
void collect_between_turns(int args) {
    pop_n_elems(args);
    for (int i = 0; i < 3; i++) {
        // The array's only element is the array itself. Its count goes from 1 to 2 for that
        // element and back to 1 when the local reference is freed, so counting alone never frees
        // it and the collector has to.
        array *a = allocate_array(1);
        a->item[0] = {T_ARRAY, 0, {.array = a}};
        a->refs++;
        free_array(a);
        // The yield lies between making the ring and collecting, so other threads can run, and
        // collect, while it is still garbage.
        yield_to_others();
        run_collector(1);
    }
    push_int(7);
}
} // namespace

TEST_F(ThreadClasses, ManyShortThreadsWithTheCollectorRunning) {
    // Older garbage is collected first, so that the starting count holds only arrays that are
    // still in use.
    run_collector(1);
    size_t arrays_before = listed_arrays();
    constexpr int rounds = 10, per_round = 20;
    for (int r = 0; r < rounds; r++) {
        object *t[per_round];
        for (object *&each : t) each = start_thread(collect_between_turns);
        // Collects from the main thread while the new threads may be anywhere in their own rounds.
        run_collector(1);
        for (object *each : t) {
            EXPECT_EQ(call_int(each, "wait"), 7);
            EXPECT_EQ(call_int(each, "status"), THREAD_EXITED);
            do_free_object(each);
        }
        destruct_objects_to_destruct();
    }
    EXPECT_EQ(count_vesk_threads(), 1);
    EXPECT_EQ(num_threads, 1);
    // The 10 rounds of 20 threads made 600 rings, 3 in each thread. After a last collection the
    // count must be back where it started.
    run_collector(1);
    EXPECT_EQ(listed_arrays(), arrays_before);
}
