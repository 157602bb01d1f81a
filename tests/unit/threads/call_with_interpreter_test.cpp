// Entering the interpreter from any thread: one that holds the lock, one
// that has released it, and one the interpreter never saw.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <unistd.h>

#include "threads/call_with_interpreter.h"
#include "platform/clocks.h"
#include "support/interpreter_support.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "program/builtin_constants.h"
#include "program/lfuns.h"
#include "types/literal_types.h"

namespace {
// The test's main thread is the interpreter's main thread; its state is in
// the table and it holds the lock whenever a test starts.
thread_state main_ts;
Vesk_interpreter *const me = &main_ts.state;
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
        // The thread_id class, whose objects hold the states of threads the
        // interpreter never saw.
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_thread_id_class();
        module = debug_end_program();
        thread_state_init(&main_ts, nullptr);
        vesk_init_thread_state(&main_ts);
        thread_table_insert(&main_ts);
    }
};
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// What the called function saw.
struct seen {
    bool ran = false;
    thread_state *state = nullptr;  // the running state's thread
    bool found_by_id = false;       // that state is the calling thread's in the table
    bool lock_usable = false;       // the lock is not held by another thread
    int table_count = 0;
    int threads = 0;
    bool stack_usable = false;
    bool thread_object = false; // the state is the storage of a thread_id object
    bool this_thread = false;   // this_thread() answers that object
};

void look(void *argument) {
    seen *s = static_cast<seen *>(argument);
    s->ran = true;
    s->state = Vesk_interpreter_pointer ? Vesk_interpreter_pointer->owning_thread : nullptr;
    s->found_by_id = s->state && find_thread_state_unlocked(gettid()) == s->state;
    if (pthread_mutex_trylock(&interpreter_lock) == 0) {
        s->lock_usable = true;
        pthread_mutex_unlock(&interpreter_lock);
    }
    s->table_count = count_vesk_threads();
    s->threads = num_threads;
    if (s->state) {
        ptrdiff_t depth = vesk_stack_depth();
        push_int(1);
        pop_stack();
        s->stack_usable = vesk_stack_depth() == depth;
        object *o = s->state->thread_obj;
        s->thread_object = o && o->prog == thread_id_prog &&
                           reinterpret_cast<thread_state *>(o->storage + thread_storage_offset) == s->state;
        f_this_thread(0);
        s->this_thread = o && Vesk_sp()[-1].type == T_OBJECT && Vesk_sp()[-1].u.object == o;
        pop_stack();
    }
}

void raise_error(void *) { Vesk_error("Failed in the call.\n"); }
void raise_kill(void *) {
    throw_value = int_value(-1);
    throw_severity = THROW_THREAD_EXIT;
    vesk_throw();
}

// Runs body on a native thread while the main thread has the lock released.
// With_state: the thread has a state of its own in the table and released
// the lock (as around blocking work) before the body.
void on_other_thread(bool with_state, const std::function<void()> &body) {
    thread_state ts{};
    num_threads++;
    std::thread other([&] {
        if (with_state) {
            vesk_lock_interpreter();
            thread_state_init(&ts, nullptr);
            if (low_init_interpreter(&ts.state)) ADD_FAILURE() << "no interpreter stacks";
            init_c_stack_limit(&ts.state);
            ts.state.owning_thread = &ts;
            ts.id = gettid();
            ts.status = THREAD_RUNNING;
            thread_table_insert(&ts);
            vesk_swap_in_thread(&ts);
            vesk_threads_allow(&ts.state);
            EXPECT_TRUE(ts.swapped);
        }
        body();
        if (with_state) {
            EXPECT_TRUE(ts.swapped); // released again after the call
            vesk_threads_disallow(&ts.state);
            low_cleanup_interpret(&ts.state);
            thread_table_delete(&ts);
            num_threads--;
            Vesk_interpreter_pointer = nullptr;
            vesk_unlock_interpreter();
        }
    });
    vesk_threads_allow(me);
    other.join();
    vesk_threads_disallow(me);
    if (!with_state) num_threads--;
}
} // namespace

TEST(CallWithInterpreter, TheRunningThreadCallsDirectly) {
    seen s;
    call_with_interpreter(look, &s);
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(s.state, &main_ts);
    EXPECT_TRUE(s.found_by_id);
    EXPECT_EQ(s.table_count, 1);
    EXPECT_TRUE(s.stack_usable);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    EXPECT_FALSE(main_ts.swapped);
}

TEST(CallWithInterpreter, AThreadOutsideTheInterpreterTakesTheLockForTheCall) {
    seen s;
    on_other_thread(true, [&] { call_with_interpreter(look, &s); });
    EXPECT_TRUE(s.ran);
    ASSERT_NE(s.state, nullptr);
    EXPECT_NE(s.state, &main_ts);
    EXPECT_TRUE(s.found_by_id);
    EXPECT_TRUE(s.lock_usable);
    EXPECT_EQ(s.table_count, 2);
    EXPECT_TRUE(s.stack_usable);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
}

TEST(CallWithInterpreter, AnUnknownThreadGetsAStateForTheCallOnly) {
    seen s;
    int threads_before = num_threads + 1; // the caller counts its own thread
    on_other_thread(false, [&] { call_with_interpreter(look, &s); });
    EXPECT_TRUE(s.ran);
    ASSERT_NE(s.state, nullptr);
    EXPECT_NE(s.state, &main_ts);
    EXPECT_TRUE(s.found_by_id);
    EXPECT_TRUE(s.lock_usable);
    EXPECT_EQ(s.table_count, 2);
    EXPECT_EQ(s.threads, threads_before + 1);
    EXPECT_TRUE(s.stack_usable);
    EXPECT_TRUE(s.thread_object);
    EXPECT_TRUE(s.this_thread);
    // The object goes with the call.
    destruct_objects_to_destruct();
    EXPECT_EQ(first_object, nullptr);
    EXPECT_EQ(count_vesk_threads(), 1);
    EXPECT_EQ(num_threads, 1);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
}

TEST(CallWithInterpreter, AThrowEndsOnlyTheCall) {
    struct Case {
        const char *name;
        void (*func)(void *);
        bool kept_as_result;
    };
    const Case cases[] = {
        {"error", raise_error, true},
        {"kill", raise_kill, false},
    };
    object thread_object{}; // only its address is kept
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        main_ts.thread_obj = &thread_object;
        call_with_interpreter(c.func, nullptr);
        main_ts.thread_obj = nullptr;
        EXPECT_EQ(throw_value.type, T_FREE);
        EXPECT_EQ(me->recoveries, nullptr);
        EXPECT_EQ(vesk_stack_depth(), 0);
        if (c.kept_as_result) {
            ASSERT_EQ(main_ts.result.type, T_ARRAY);
            EXPECT_EQ(text_of(main_ts.result.u.array->item[0].u.string), "Failed in the call.\n");
        } else {
            EXPECT_EQ(main_ts.result.type, T_INT);
        }
        free_svalue(&main_ts.result);
        main_ts.result = {T_INT, UNDEFINED, {.integer = 0}};
        // From threads other than the running one, too.
        for (bool with_state : {true, false}) {
            on_other_thread(with_state, [&] { call_with_interpreter(c.func, nullptr); });
            EXPECT_EQ(throw_value.type, T_FREE);
            EXPECT_EQ(count_vesk_threads(), 1);
            EXPECT_EQ(num_threads, 1);
        }
    }
}
