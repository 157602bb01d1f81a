// The compiler lock: recursive for its owner, taken by threads-disabled
// sections, and waited for (with the interpreter lock released) by a thread
// that clones a program another thread is still compiling.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/clocks.h"
#include "threads/compiler_lock.h"
#include "support/interpreter_support.h"
#include "types/literal_types.h"
#include "threads/os_threads.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "types/vesk_types.h"

namespace {
// The test's main thread is an interpreter thread that holds the lock
// whenever a test starts.
thread_state main_ts;
Vesk_interpreter *const me = &main_ts.state;

void start_thread_state(thread_state *ts) {
    ts->state.owning_thread = ts;
    ts->id = gettid();
    if (low_init_interpreter(&ts->state)) FAIL() << "no interpreter stacks";
    init_c_stack_limit(&ts->state);
}

class LockEnvironment : public ::testing::Environment {
    void SetUp() override {
        init_real_time_clock();
        init_thread_system();
        init_shared_string_table();
        start_thread_state(&main_ts);
        vesk_swap_in_thread(&main_ts);
        init_literal_types();
        init_program_support();
    }
};
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new LockEnvironment);

int queued(condition_variable *cond) {
    mt_lock(&cond->lock);
    int n = 0;
    for (cond_waiter *w = cond->head; w; w = w->next) n++;
    mt_unlock(&cond->lock);
    return n;
}

// Lets other interpreter threads run until the condition holds; the
// condition is read with the interpreter lock held.
void run_others_until(const std::function<bool()> &condition) {
    while (!condition()) {
        vesk_threads_allow(me);
        std::this_thread::yield();
        vesk_threads_disallow(me);
    }
}

// A native thread taking part in the interpreter with its own state.
class InterpreterThread {
  public:
    explicit InterpreterThread(std::function<void()> body) {
        num_threads++;
        thread = std::thread([this, body] {
            start_thread_state(&ts);
            vesk_lock_interpreter();
            vesk_swap_in_thread(&ts);
            body();
            low_cleanup_interpret(&ts.state);
            num_threads--;
            Vesk_interpreter_pointer = nullptr;
            vesk_unlock_interpreter();
        });
    }
    void join() {
        vesk_threads_allow(me);
        thread.join();
        vesk_threads_disallow(me);
    }

  private:
    thread_state ts{};
    std::thread thread;
};

// Begins a pass over a new program; that program, with a reference for the
// test.
program *begin_compiling() {
    int ref;
    drop_type_ref(begin_program_pass(nullptr, 1, nullptr, 0, &ref));
    program *p = Vesk_compiler->new_program;
    p->refs++;
    return p;
}

// The outcome of a clone by another thread while the test compiles p: ""
// and the clone's program, or the error message.
struct clone_outcome {
    bool waited = false;
    std::string error;
    program *cloned_from = nullptr;
};

clone_outcome clone_while_compiling(program *p, const std::function<void()> &finish) {
    clone_outcome out;
    bool done = false;
    InterpreterThread cloner([&] {
        out.error = error_of([&] {
            object *o = debug_clone_object(p, 0);
            out.cloned_from = o->prog;
            do_free_object(o);
        });
        done = true;
    });
    run_others_until([] { return queued(&Vesk_compiler_cond) == 1; });
    out.waited = !done;
    finish();
    cloner.join();
    return out;
}
} // namespace

TEST(CompilerLock, IsRecursiveForItsOwner) {
    EXPECT_EQ(compiler_lock_depth, 0);
    lock_vesk_compiler();
    lock_vesk_compiler();
    EXPECT_EQ(compiler_lock_depth, 2);
    EXPECT_EQ(compiler_lock_owner, gettid());
    unlock_vesk_compiler();
    unlock_vesk_compiler();
    EXPECT_EQ(compiler_lock_depth, 0);
}

TEST(CompilerLock, APassAndAThreadsDisabledSectionHoldIt) {
    program *p = begin_compiling();
    EXPECT_EQ(compiler_lock_depth, 1);
    threads_disable_enter();
    EXPECT_EQ(compiler_lock_depth, 2);
    threads_disable_leave();
    EXPECT_EQ(compiler_lock_depth, 1);
    program *done = finish_program_pass(FINISH_PROGRAM);
    EXPECT_EQ(compiler_lock_depth, 0);
    EXPECT_EQ(done, p);
    do_free_program(done);
    do_free_program(p);
}

TEST(CompilerLock, ACloneOfAProgramUnderCompilationWaitsForIt) {
    program *p = begin_compiling();
    program *finished = nullptr;
    clone_outcome out = clone_while_compiling(p, [&] { finished = finish_program_pass(FINISH_PROGRAM); });
    EXPECT_TRUE(out.waited);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.cloned_from, p);
    EXPECT_EQ(finished, p);
    EXPECT_EQ(compiler_lock_depth, 0);
    do_free_program(finished);
    do_free_program(p);
}

TEST(CompilerLock, ACloneOfAProgramWhoseCompilationFailsFails) {
    program *p = begin_compiling();
    add_integer_constant("twice", 1, 0);
    add_integer_constant("twice", 2, 0);
    program *finished = p;
    clone_outcome out = clone_while_compiling(p, [&] { finished = finish_program_pass(FINISH_PROGRAM); });
    EXPECT_TRUE(out.waited);
    EXPECT_EQ(out.error, "Attempting to clone an unfinished program\n");
    EXPECT_EQ(finished, nullptr);
    do_free_program(p);
}
