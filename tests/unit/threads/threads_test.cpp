#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "platform/clocks.h"
#include "support/interpreter_support.h"
#include "support/latch_support.h"
#include "threads/compiler_lock.h"
#include "threads/os_threads.h"
#include "threads/thread_table.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"

namespace {
// The test's main thread is the interpreter's main thread and holds the lock
// whenever a test starts; its state has the interpreter's stacks.
thread_state main_ts;
Vesk_interpreter *const me = &main_ts.state;

class LockEnvironment : public ::testing::Environment {
    void SetUp() override {
        init_real_time_clock();
        init_thread_system();
        init_shared_string_table();
        init_interpreter();
        main_ts.state = *Vesk_interpreter_pointer;
        main_ts.state.owning_thread = &main_ts;
        main_ts.id = gettid();
        vesk_swap_in_thread(&main_ts);
    }
};
::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new LockEnvironment);

int queued(condition_variable *cond) {
    mt_lock(&cond->lock);
    int n = 0;
    for (cond_waiter *w = cond->head; w; w = w->next) n++;
    mt_unlock(&cond->lock);
    return n;
}

// Yields the processor until the condition holds (another thread's progress
// that the test can only observe, not be told of). Gives up after half a
// minute, so that a fault fails the test rather than hanging it: whether the
// condition held.
bool spin_until(const std::function<bool()> &condition) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition())
        if (std::chrono::steady_clock::now() > limit)
            return false;
        else
            std::this_thread::yield();
    return true;
}

int gate_takers() { return gate_takers(&interpreter_lock_wanted); }

// A native thread taking part in the interpreter, as a thread created by the
// interpreter would: counted in num_threads from its start (by the creator,
// which holds the lock), it takes the lock, runs its body as the running
// thread and leaves with the lock released.
class InterpreterThread {
  public:
    explicit InterpreterThread(std::function<void(thread_state *)> body) {
        num_threads++;
        thread = std::thread([this, body] {
            ts.state.owning_thread = &ts;
            ts.id = gettid();
            vesk_lock_interpreter();
            vesk_swap_in_thread(&ts);
            body(&ts);
            num_threads--;
            Vesk_interpreter_pointer = nullptr;
            vesk_unlock_interpreter();
        });
    }
    // Called by the main thread with the lock held.
    void join() {
        vesk_threads_allow(me);
        thread.join();
        vesk_threads_disallow(me);
    }

  private:
    thread_state ts{};
    std::thread thread;
};

// Counts threads that reached a point outside the interpreter.
class Counter {
  public:
    void arrive() {
        std::lock_guard<std::mutex> hold(mutex);
        count++;
        changed.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this, n] { return count >= n; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};
} // namespace

TEST(InterpreterLock, ThreadsTakeTurnsAroundBlockingWork) {
    constexpr int threads = 4, rounds = 300;
    int inside = 0, total = 0;
    bool overlapped = false, wrong_state = false;
    std::vector<std::unique_ptr<InterpreterThread>> workers;
    for (int i = 0; i < threads; i++)
        workers.push_back(std::make_unique<InterpreterThread>([&](thread_state *ts) {
            for (int r = 0; r < rounds; r++) {
                if (inside++ != 0) overlapped = true;
                if (Vesk_interpreter_pointer != &ts->state || ts->swapped) wrong_state = true;
                total++;
                inside--;
                vesk_threads_allow(&ts->state);
                if (!ts->swapped) wrong_state = true;
                std::this_thread::yield();
                vesk_threads_disallow(&ts->state);
                if (r % 50 == 0) vesk_thread_yield();
            }
        }));
    for (auto &w : workers) w->join();
    EXPECT_EQ(total, threads * rounds);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(wrong_state);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    EXPECT_EQ(num_threads, 1);
}

TEST(InterpreterLock, ThreadWaitingOnTheLockGoesBeforeOneThatYields) {
    bool other_ran = false;
    InterpreterThread other([&](thread_state *) { other_ran = true; });
    // The other thread has passed the gate and waits on the lock itself.
    ASSERT_TRUE(spin_until([] { return gate_takers() == 1; }));
    vesk_thread_yield();
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    EXPECT_FALSE(main_ts.swapped);
    other.join();
}

// Three threads want the lock while this one runs: one at the gate, one
// woken from a condition wait, one more at the gate. When this one yields,
// all three run, in the order they came, before it gets the lock back.
TEST(InterpreterLock, TakersAreServedInTheirOrderBeforeTheThreadThatYields) {
    std::string order;
    condition_variable woken;
    co_init(&woken);
    InterpreterThread waiter([&](thread_state *ts) {
        vesk_swap_out_thread(ts);
        vesk_low_wait_interpreter(&woken);
        vesk_swap_in_thread(ts);
        order += 'B';
    });
    vesk_threads_allow(me);
    ASSERT_TRUE(spin_until([&] { return queued(&woken) == 1; }));
    vesk_threads_disallow(me);
    InterpreterThread first([&](thread_state *) { order += 'A'; });
    ASSERT_TRUE(spin_until([] { return gate_takers() == 1; }));
    co_signal(&woken);
    ASSERT_TRUE(spin_until([] { return gate_takers() == 2; }));
    InterpreterThread last([&](thread_state *) { order += 'C'; });
    ASSERT_TRUE(spin_until([] { return gate_takers() == 3; }));
    vesk_thread_yield();
    order += 'M';
    EXPECT_EQ(order, "ABCM");
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    first.join();
    waiter.join();
    last.join();
    EXPECT_EQ(co_destroy(&woken), 0);
}

TEST(InterpreterLock, SwappingInAnotherThreadRestartsTheSlice) {
    thread_state other{};
    other.state.owning_thread = &other;
    other.id = main_ts.id + 1;
    last_thread_id = main_ts.id;
    slice_start_clock = -777;
    vesk_swap_out_thread(&main_ts);
    EXPECT_EQ(Vesk_interpreter_pointer, nullptr);
    vesk_swap_in_thread(&main_ts);
    EXPECT_EQ(slice_start_clock, -777); // the same thread keeps its slice
    vesk_swap_in_thread(&other);
    EXPECT_EQ(Vesk_interpreter_pointer, &other.state);
    EXPECT_GE(slice_start_clock, 0);
    EXPECT_EQ(last_thread_id, other.id);
    vesk_swap_in_thread(&main_ts);
    EXPECT_EQ(last_thread_id, main_ts.id);
}

namespace {
// The master's side of the quantum report: notes the two arguments and
// answers a value, as a call of the master would.
int reports;
INT64 reported_elapsed;
object *reported_object;
int32_t reported_object_refs;
void note_report() {
    reports++;
    reported_object = Vesk_sp()[-2].u.object;
    reported_object_refs = reported_object->refs;
    reported_elapsed = INT64(Vesk_sp()[-1].u.integer);
    pop_n_elems(2);
    push_int(17);
}
} // namespace

TEST(InterpreterLock, AloneTheThreadKeepsTheLockAndReportsItsQuantum) {
    struct Case {
        INT64 quanta;
        INT64 running_ns; // since the quantum began
        bool has_object;
        bool reported;
    };
    const Case cases[] = {
        {0, 1000000000, true, false},          // off
        {-5, 1000000000, true, false},         // not positive: off
        {1000, 1000000, true, true},           // used up
        {1000, 1000000, false, false},         // no thread object
        {3600000000000, 1000000, true, false}, // not used up
    };
    // Only the count of the thread object is touched.
    object thread_object{};
    thread_object.refs = 1;
    thread_quanta_exceeded_hook = note_report;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "quanta " << c.quanta << ", object " << c.has_object);
        reports = 0;
        thread_quanta = c.quanta;
        main_ts.thread_obj = c.has_object ? &thread_object : nullptr;
        INT64 begun = get_real_time() - c.running_ns;
        main_ts.interval_start = begun;
        vesk_threads_allow(me);
        EXPECT_FALSE(main_ts.swapped);
        EXPECT_EQ(Vesk_interpreter_pointer, me);
        EXPECT_EQ(reports, c.reported ? 1 : 0);
        EXPECT_EQ(vesk_stack_depth(), 0); // the answer is dropped
        EXPECT_EQ(thread_object.refs, 1);
        if (c.reported) {
            // The object is passed with a reference of its own.
            EXPECT_EQ(reported_object, &thread_object);
            EXPECT_EQ(reported_object_refs, 2);
            EXPECT_GE(reported_elapsed, c.running_ns);
            // The report begins a new quantum.
            EXPECT_EQ(main_ts.interval_start, begun + reported_elapsed);
        }
        main_ts.interval_start = begun;
        vesk_threads_disallow(me);
        // Taking the lock back begins a new quantum while the quantum is on.
        if (c.quanta)
            EXPECT_GT(main_ts.interval_start, begun);
        else
            EXPECT_EQ(main_ts.interval_start, begun);
        vesk_threads_allow_ext(me);
        EXPECT_EQ(live_threads, 0);
        vesk_threads_disallow_ext(me);
    }
    thread_quanta = 0;
    main_ts.thread_obj = nullptr;
    thread_quanta_exceeded_hook = nullptr;
}

TEST(InterpreterLock, QuantumUsedUpWithoutAMasterIsNotReported) {
    object thread_object{};
    thread_object.refs = 1;
    main_ts.thread_obj = &thread_object;
    thread_quanta = 1000;
    INT64 begun = get_real_time() - 1000000;
    main_ts.interval_start = begun;
    vesk_threads_allow(me);
    EXPECT_EQ(vesk_stack_depth(), 0);
    EXPECT_EQ(thread_object.refs, 1);
    vesk_threads_disallow(me);
    thread_quanta = 0;
    main_ts.thread_obj = nullptr;
}

namespace {
INT64 stack_top_int64() {
    return INT64(Vesk_sp()[-1].u.integer);
}
} // namespace

TEST(ThreadQuanta, SetAnswersThePreviousQuantumAndStoresOnlyPositiveOnes) {
    struct Case {
        INT_TYPE given;
        INT64 stored;
    };
    const Case cases[] = {{250000, 250000}, {-5, 0}, {0, 0}, {7, 7}};
    INT64 previous = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        main_ts.interval_start = 0;
        push_int(c.given);
        f_set_thread_quanta(1);
        EXPECT_EQ(stack_top_int64(), previous);
        pop_stack();
        EXPECT_EQ(thread_quanta, c.stored);
        EXPECT_GT(main_ts.interval_start, 0); // the running thread's quantum restarts
        push_int(99);                         // arguments are dropped
        f_get_thread_quanta(1);
        EXPECT_EQ(vesk_stack_depth(), 1);
        EXPECT_EQ(stack_top_int64(), c.stored);
        pop_stack();
        previous = c.stored;
    }
    thread_quanta = 0;
}

TEST(ThreadQuanta, SetRefusesANonInteger) {
    thread_quanta = 5;
    EXPECT_TRUE(throws([] {
        push_float(1.5f);
        f_set_thread_quanta(1);
    }));
    EXPECT_NE(thrown_message().find("Bad argument 1 to set_thread_quanta()"), std::string::npos)
        << thrown_message();
    drop_throw();
    EXPECT_EQ(vesk_stack_depth(), 0);
    EXPECT_EQ(thread_quanta, 5);
    thread_quanta = 0;
}

TEST(InterpreterLock, NullStateOrStateWithoutThreadDoesNothing) {
    Vesk_interpreter startup_state{};
    enable_external_threads(); // the lock would be released for a thread
    vesk_threads_allow(nullptr);
    vesk_threads_allow(&startup_state);
    vesk_threads_allow_ext(&startup_state);
    EXPECT_EQ(live_threads, 0);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    // Still held: the same thread can take it again.
    EXPECT_EQ(pthread_mutex_trylock(&interpreter_lock), 0);
    mt_unlock(&interpreter_lock);
    vesk_threads_disallow(&startup_state);
    vesk_threads_disallow_ext(nullptr);
    disable_external_threads();
    EXPECT_EQ(num_threads, 1);
}

namespace {
// Whether some other thread holds the mutex.
bool held_elsewhere(pthread_mutex_t *m) {
    bool held = false;
    std::thread probe([&] {
        held = pthread_mutex_trylock(m) != 0;
        if (!held) pthread_mutex_unlock(m);
    });
    probe.join();
    return held;
}
} // namespace

// The fatal path describes the backtrace (here a stand-in description) only
// for the thread that holds the interpreter lock; any other thread reports
// the message alone, touching neither the state of the thread that holds the
// lock nor the null pointer left while nobody holds it.
TEST(InterpreterLockDeathTest, OnlyTheLockHolderDescribesTheBacktraceOfAFatalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: its own thread holds the lock
    enum class who { lock_holder, other_while_held, other_while_free };
    struct {
        const char *name;
        who caller;
        const char *ending;
    } rows[] = {
        {"the thread that holds the lock", who::lock_holder, "described\n$"},
        {"another thread while the lock is held", who::other_while_held,
         "No stack - no backtrace.\n$"},
        {"another thread while nobody holds the lock", who::other_while_free,
         "No stack - no backtrace.\n$"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                fatal_backtrace_hook = [] { fputs("described\n", stderr); };
                auto fatal = [] { Vesk_fatal("Fatal here.\n"); };
                if (row.caller == who::lock_holder) fatal();
                if (row.caller == who::other_while_free) {
                    vesk_swap_out_thread(&main_ts);
                    vesk_unlock_interpreter();
                }
                std::thread(fatal).join();
            },
            ::testing::ExitedWithCode(250),
            std::string("^threads_test.cpp:[0-9]+: Fatal error:\nFatal here.\n") + row.ending);
    }
}

TEST(ThreadsDisabled, OtherThreadsAreHeldUntilTheOutermostLeave) {
    constexpr int threads = 3;
    Counter outside;
    Latch go;
    int returned = 0;
    std::vector<std::unique_ptr<InterpreterThread>> workers;
    for (int i = 0; i < threads; i++)
        workers.push_back(std::make_unique<InterpreterThread>([&](thread_state *ts) {
            vesk_threads_allow(&ts->state);
            outside.arrive();
            go.wait();
            vesk_threads_disallow(&ts->state);
            returned++;
        }));
    vesk_threads_allow(me);
    outside.wait_for(threads);
    vesk_threads_disallow(me);

    threads_disable_enter();
    threads_disable_enter();
    EXPECT_EQ(threads_disabled, 2);
    EXPECT_TRUE(held_elsewhere(&interleave_lock));
    // The disabling thread keeps the lock around blocking work.
    vesk_threads_allow(me);
    EXPECT_FALSE(main_ts.swapped);
    vesk_threads_disallow(me);

    // Let the others come back while the lock is free, as it is while the
    // disabling thread waits on a condition.
    go.open();
    vesk_unlock_interpreter();
    spin_until([] { return queued(&threads_disabled_change) == threads; });
    vesk_low_lock_interpreter();
    EXPECT_EQ(returned, 0);

    threads_disable_leave();
    EXPECT_EQ(threads_disabled, 1);
    EXPECT_EQ(queued(&threads_disabled_change), threads);
    EXPECT_TRUE(held_elsewhere(&interleave_lock));
    threads_disable_leave();
    EXPECT_EQ(threads_disabled, 0);
    EXPECT_FALSE(held_elsewhere(&interleave_lock));
    for (auto &w : workers) w->join();
    EXPECT_EQ(returned, threads);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
}

TEST(ThreadsDisabled, DisablingWaitsForThreadsOutsideTheInterpreter) {
    Counter outside;
    Latch go;
    bool returned = false;
    InterpreterThread worker([&](thread_state *ts) {
        vesk_threads_allow_ext(&ts->state);
        outside.arrive();
        go.wait();
        vesk_threads_disallow_ext(&ts->state);
        returned = true;
    });
    vesk_threads_allow(me);
    outside.wait_for(1);
    vesk_threads_disallow(me);
    EXPECT_EQ(live_threads, 1);

    // The worker comes back only once the disabling thread waits for it.
    std::thread releaser([&] {
        spin_until([] { return queued(&live_threads_change) == 1; });
        go.open();
    });
    init_threads_disable();
    EXPECT_EQ(live_threads, 0);
    EXPECT_EQ(threads_disabled, 1);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    EXPECT_FALSE(main_ts.swapped);
    // It is back in, held until the section ends.
    EXPECT_EQ(queued(&threads_disabled_change), 1);
    EXPECT_FALSE(returned);
    threads_disable_leave();
    releaser.join();
    worker.join();
    EXPECT_TRUE(returned);
}

TEST(ThreadsDisabled, NestedSectionsCountTheirTimeOnce) {
    threads_disable_leave(); // not disabled: nothing
    EXPECT_EQ(threads_disabled, 0);
    INT64 before = threads_disabled_acc_time;
    threads_disable_enter();
    threads_disabled_start -= 1000000; // began 1 ms earlier
    threads_disable_enter();
    threads_disable_leave();
    EXPECT_EQ(threads_disabled_acc_time, before);
    threads_disable_leave();
    EXPECT_GE(threads_disabled_acc_time, before + 1000000);
    INT64 after = threads_disabled_acc_time;
    threads_disable_leave();
    EXPECT_EQ(threads_disabled_acc_time, after);
    EXPECT_EQ(threads_disabled, 0);
}

TEST(ThreadsDisabled, SectionsHoldTheInterleaveMutexes) {
    interleave_mutex first, second;
    init_interleave_mutex(&first);
    init_interleave_mutex(&second);
    EXPECT_EQ(interleave_list, &second);
    EXPECT_FALSE(held_elsewhere(&first.lock));
    EXPECT_FALSE(held_elsewhere(&second.lock));

    threads_disable_enter();
    EXPECT_TRUE(held_elsewhere(&first.lock));
    EXPECT_TRUE(held_elsewhere(&second.lock));
    // Inside a section the mutex calls do nothing.
    vesk_lock_imutex(&first);
    threads_disable_leave();
    EXPECT_FALSE(held_elsewhere(&first.lock));

    vesk_lock_imutex(&first);
    EXPECT_TRUE(held_elsewhere(&first.lock));
    vesk_unlock_imutex(&first);
    EXPECT_FALSE(held_elsewhere(&first.lock));

    exit_interleave_mutex(&second);
    EXPECT_EQ(interleave_list, &first);
    EXPECT_EQ(first.previous, nullptr);
    threads_disable_enter();
    EXPECT_TRUE(held_elsewhere(&first.lock));
    EXPECT_FALSE(held_elsewhere(&second.lock));
    threads_disable_leave();
    exit_interleave_mutex(&first);
    EXPECT_EQ(interleave_list, nullptr);
    mt_destroy(&first.lock);
    mt_destroy(&second.lock);
}

TEST(ThreadsDisabled, WaitForAnInterleaveMutexReleasesTheInterpreterLock) {
    interleave_mutex im;
    init_interleave_mutex(&im);
    Counter about_to_lock;
    thread_state *worker_ts = nullptr;
    bool got_it = false;
    mt_lock(&im.lock); // held by this thread as by one outside the interpreter
    InterpreterThread worker([&](thread_state *ts) {
        worker_ts = ts;
        about_to_lock.arrive();
        vesk_lock_imutex(&im);
        got_it = Vesk_interpreter_pointer == &ts->state;
        vesk_unlock_imutex(&im);
    });
    vesk_threads_allow(me);
    about_to_lock.wait_for(1);
    // The worker holds the interpreter lock until it waits for the mutex;
    // were it kept across that wait, this would fail rather than hang.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    ASSERT_EQ(pthread_mutex_timedlock(&interpreter_lock, &deadline), 0);
    vesk_swap_in_thread(&main_ts);
    EXPECT_TRUE(worker_ts->swapped);
    mt_unlock(&im.lock);
    worker.join();
    EXPECT_TRUE(got_it);
    EXPECT_FALSE(held_elsewhere(&im.lock));
    exit_interleave_mutex(&im);
    mt_destroy(&im.lock);
}

namespace {
int clock_value, clock_reads;
int fake_clock() {
    clock_reads++;
    return clock_value;
}

struct SliceCase {
    const char *what;
    int use_counter;
    // State before the run.
    INT64 last_sample, interval;
    int clock_at_sample, slice_start;
    // The run.
    INT64 now;
    int clock;
    // Expected.
    bool over;
    int reads;
    INT64 last_sample_after, interval_after;
    int clock_at_sample_after, slice_start_after;
};

const SliceCase slice_cases[] = {
    {"clock only, slice not over", 0, 7, 5, 7, 100, 0, 149, false, 1, 7, 5, 7, 100},
    {"clock only, slice over", 0, 7, 5, 7, 100, 0, 150, true, 1, 7, 5, 7, 100},
    {"clock went back", 0, 7, 5, 7, 100, 0, 99, true, 1, 7, 5, 7, 0},
    {"first check after start", 0, 0, 5, 0, 0, 0, 50, true, 1, 0, 5, 0, 0},
    {"counter says not yet", 1, 1000, 100000, 10, 0, 100999, 500, false, 0, 1000, 100000, 10, 0},
    {"counter went back", 1, 1000, 5000, 10, 0, 999, 20, false, 1, 999, 100000, 10, 0},
    {"no sample yet", 1, 0, 100000, 10, 0, 200000, 20, false, 1, 200000, 100000, 10, 0},
    {"interval learned", 1, 1000, 100000, 10, 0, 301000, 13, false, 1, 301000, 200000, 13, 0},
    {"growth capped", 1, 1000, 100000, 10, 0, 10001000, 11, false, 1, 10001000, 400001, 11, 0},
    {"clock did not move", 1, 1000, 100000, 10, 0, 301000, 10, false, 1, 1000, 400000, 10, 0},
    {"clock behind the sample", 1, 1000, 100000, 10, 0, 301000, 5, false, 1, 301000, 400000, 5, 0},
    {"counter then slice over", 1, 1000, 100000, 10, 0, 301000, 60, true, 1, 301000, 12000, 60, 0},
};
} // namespace

TEST(TimeSlice, CheckReadsTheClockOnlyWhenTheCounterSaysSo) {
    int saved_use_tsc = use_tsc;
    for (const SliceCase &c : slice_cases) {
        SCOPED_TRACE(c.what);
        use_tsc = c.use_counter;
        tsc_last_sample = c.last_sample;
        tsc_sample_interval = c.interval;
        clock_at_last_sample = c.clock_at_sample;
        slice_start_clock = c.slice_start;
        clock_value = c.clock;
        clock_reads = 0;
        EXPECT_EQ(time_slice_over(c.now, fake_clock), c.over);
        EXPECT_EQ(clock_reads, c.reads);
        EXPECT_EQ(tsc_last_sample, c.last_sample_after);
        EXPECT_EQ(tsc_sample_interval, c.interval_after);
        EXPECT_EQ(clock_at_last_sample, c.clock_at_sample_after);
        EXPECT_EQ(slice_start_clock, c.slice_start_after);
    }
    use_tsc = saved_use_tsc;
    tsc_sample_interval = INITIAL_TSC_SAMPLE_INTERVAL;
}

TEST(TimeSlice, CallbackYieldsAndStartsANewSlice) {
    int saved_use_tsc = use_tsc;
    use_tsc = 0;
    slice_start_clock = INT_MAX; // the clock went back: the slice is over
    int before = slice_clock();
    check_thread_time_slice(nullptr, nullptr, nullptr);
    EXPECT_GE(slice_start_clock, before);
    EXPECT_LE(slice_start_clock, slice_clock());
    EXPECT_EQ(clock_at_last_sample, slice_start_clock);
    EXPECT_EQ(Vesk_interpreter_pointer, me);
    use_tsc = saved_use_tsc;
}

namespace {
// In a child made by fork while this thread holds the interpreter lock and
// the compiler lock: both are usable by the child's only thread. The child
// ends with 0 when all went well, with the step that failed otherwise, and
// by its alarm when a lock waits forever.
int use_locks_in_child() {
    alarm(10);
    unlock_vesk_compiler();
    lock_vesk_compiler(); // another owner would make this wait
    if (compiler_lock_owner != gettid()) return 1;
    unlock_vesk_compiler();
    vesk_unlock_interpreter(); // fatal when the parent's thread owned the lock
    vesk_lock_interpreter();
    if (thread_state_for_id(gettid()) != &main_ts) return 2;
    return 0;
}
} // namespace

TEST(Fork, AChildCanUseTheLocksItsThreadHeld) {
    init_compiler_lock();
    thread_table_insert(&main_ts);
    lock_vesk_compiler();
    pid_t child = fork();
    if (child == 0) _exit(use_locks_in_child());
    unlock_vesk_compiler();
    thread_table_delete(&main_ts);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
