// The thread table, thread states, the start of operating-system threads,
// and raising from a thread that has released the interpreter lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/clocks.h"
#include "support/interpreter_support.h"
#include "support/latch_support.h"
#include "threads/os_threads.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"

namespace {
// The test's main thread is the interpreter's main thread; its state is in
// the table and it holds the lock whenever a test starts.
thread_state main_ts;
Vesk_interpreter *const me = &main_ts.state;

class TableEnvironment : public ::testing::Environment {
    void SetUp() override {
        init_real_time_clock();
        init_thread_system();
        init_shared_string_table();
        init_interpreter();
        vesk_init_thread_state(&main_ts);
        thread_table_insert(&main_ts);
    }
};
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new TableEnvironment);

// States of made-up ids, for tests of the table alone.
struct fake_states {
    std::vector<thread_state> states;
    explicit fake_states(const std::vector<pid_t> &ids) : states(ids.size()) {
        for (size_t i = 0; i < ids.size(); i++) states[i].id = ids[i];
    }
    thread_state *operator[](size_t i) { return &states[i]; }
};

// The ids of the chain of one bucket, from its head.
std::vector<pid_t> chain_of(int bucket) {
    std::vector<pid_t> ids;
    thread_state *cursor = nullptr;
    int index = next_thread_state(0, &cursor);
    while (cursor) {
        if (index == bucket) ids.push_back(cursor->id);
        index = next_thread_state(index, &cursor);
    }
    return ids;
}

// An id far from real thread ids, in bucket `bucket`, the n-th of them.
pid_t fake_id(int bucket, int n) {
    return pid_t(INT_MAX - (INT_MAX % THREAD_TABLE_SIZE) - THREAD_TABLE_SIZE * (n + 1) + bucket);
}

// A bucket that, like the next one, holds no real thread's state: the main
// thread's state is in the table, in the bucket of its real id.
int bucket_apart_from_main() {
    int main_bucket = int(unsigned(main_ts.id) % THREAD_TABLE_SIZE);
    int bucket = 5;
    while (bucket == main_bucket || bucket + 1 == main_bucket) bucket++;
    return bucket;
}

} // namespace

TEST(ThreadTable, AStateInTheTableIsFoundByItsIdAndMovesToTheHeadOfItsBucket) {
    int before = count_vesk_threads();
    const int bucket = bucket_apart_from_main();
    fake_states s({fake_id(bucket, 0), fake_id(bucket, 1), fake_id(bucket, 2)});
    ASSERT_EQ(unsigned(s[0]->id) % THREAD_TABLE_SIZE, unsigned(bucket));
    for (int i = 0; i < 3; i++) thread_table_insert(s[i]);
    EXPECT_EQ(count_vesk_threads(), before + 3);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[2]->id, s[1]->id, s[0]->id}));

    // The unlocked search finds the same state and moves nothing.
    EXPECT_EQ(find_thread_state_unlocked(s[0]->id), s[0]);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[2]->id, s[1]->id, s[0]->id}));
    // The locked one moves what it finds to the head; the head stays.
    EXPECT_EQ(thread_state_for_id(s[0]->id), s[0]);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[0]->id, s[2]->id, s[1]->id}));
    EXPECT_EQ(thread_state_for_id(s[0]->id), s[0]);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[0]->id, s[2]->id, s[1]->id}));

    // Ids not in the table, in the same bucket and in an empty one.
    EXPECT_EQ(thread_state_for_id(fake_id(bucket, 3)), nullptr);
    EXPECT_EQ(thread_state_for_id(fake_id(bucket + 1, 0)), nullptr);
    EXPECT_EQ(find_thread_state_unlocked(fake_id(bucket, 3)), nullptr);
    EXPECT_EQ(thread_for_id(fake_id(bucket, 3)), nullptr);

    // Deleting from the middle, the head and the end keeps the chain whole.
    thread_table_delete(s[2]);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[0]->id, s[1]->id}));
    thread_table_delete(s[0]);
    EXPECT_EQ(chain_of(bucket), (std::vector<pid_t>{s[1]->id}));
    EXPECT_EQ(thread_state_for_id(s[0]->id), nullptr);
    EXPECT_EQ(thread_state_for_id(s[1]->id), s[1]);
    thread_table_delete(s[1]);
    EXPECT_EQ(chain_of(bucket), std::vector<pid_t>{});
    EXPECT_EQ(count_vesk_threads(), before);
}

TEST(ThreadTable, TheThreadOfAnIdIsItsStatesObject) {
    object thread_object{};
    fake_states s({fake_id(9, 0), fake_id(9, 1)});
    s[0]->thread_obj = &thread_object;
    thread_table_insert(s[0]);
    thread_table_insert(s[1]);
    EXPECT_EQ(thread_for_id(s[0]->id), &thread_object);
    EXPECT_EQ(thread_for_id(s[1]->id), nullptr);
    thread_table_delete(s[0]);
    thread_table_delete(s[1]);
}

TEST(ThreadTable, TheWalkVisitsEveryStateOnceInBucketOrder) {
    // Buckets out of order, two states in one bucket, and the first and the
    // last bucket.
    fake_states s({fake_id(100, 0), fake_id(3, 0), fake_id(126, 0), fake_id(3, 1), fake_id(0, 0)});
    for (thread_state &ts : s.states) thread_table_insert(&ts);
    std::vector<std::pair<int, pid_t>> walked;
    thread_state *cursor = nullptr;
    int index = next_thread_state(0, &cursor);
    while (cursor) {
        walked.push_back({index, cursor->id});
        EXPECT_EQ(unsigned(cursor->id) % THREAD_TABLE_SIZE, unsigned(index));
        index = next_thread_state(index, &cursor);
    }
    EXPECT_EQ(index, 0);
    EXPECT_EQ(int(walked.size()), count_vesk_threads());
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(),
                               [](auto &a, auto &b) { return a.first < b.first; }));
    for (thread_state *expected : {&main_ts, s[0], s[1], s[2], s[3], s[4]})
        EXPECT_EQ(std::count(walked.begin(), walked.end(),
                             std::make_pair(int(unsigned(expected->id) % THREAD_TABLE_SIZE), expected->id)),
                  1);
    for (thread_state &ts : s.states) thread_table_delete(&ts);
}

TEST(ThreadTable, ThreadsWithoutTheInterpreterLockFindTheirOwnStates) {
    constexpr int threads = 6, rounds = 200;
    std::vector<thread_state> states(threads);
    std::vector<int> found(threads, 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++)
        workers.emplace_back([&, i] {
            thread_state *ts = &states[size_t(i)];
            ts->id = gettid();
            thread_table_insert(ts);
            for (int r = 0; r < rounds; r++)
                if (thread_state_for_id(gettid()) == ts) found[size_t(i)]++;
            thread_table_delete(ts);
        });
    for (std::thread &w : workers) w.join();
    for (int i = 0; i < threads; i++) EXPECT_EQ(found[size_t(i)], rounds) << "thread " << i;
    EXPECT_EQ(count_vesk_threads(), 1);
    EXPECT_EQ(thread_state_for_id(gettid()), &main_ts);
}

TEST(ThreadState, InitMakesTheStateTheRunningOne) {
    Vesk_interpreter *old = Vesk_interpreter_pointer;
    Vesk_interpreter saved = *old;
    thread_state ts{};
    ts.busy_prev = ts.busy_next = &ts;
    ts.status = THREAD_NOT_STARTED;
    ts.swapped = 1;
    last_thread_id = 0;
    slice_start_clock = 5;
    tsc_last_sample = 5;
    INT64 before = get_real_time();
    vesk_init_thread_state(&ts);
    EXPECT_EQ(Vesk_interpreter_pointer, &ts.state);
    EXPECT_EQ(old->owning_thread, &ts);
    EXPECT_EQ(ts.state.owning_thread, &ts);
    EXPECT_EQ(ts.state.evaluator_stack, saved.evaluator_stack);
    EXPECT_EQ(ts.state.stack_pointer, saved.stack_pointer);
    EXPECT_EQ(ts.state.c_stack_limit, saved.c_stack_limit);
    EXPECT_EQ(ts.id, gettid());
    EXPECT_EQ(ts.busy_prev, nullptr);
    EXPECT_EQ(ts.busy_next, nullptr);
    EXPECT_EQ(ts.status, THREAD_RUNNING);
    EXPECT_EQ(ts.swapped, 0);
    EXPECT_GE(ts.interval_start, before);
    EXPECT_EQ(slice_start_clock, 0);
    EXPECT_EQ(tsc_last_sample, 0);
    EXPECT_EQ(last_thread_id, ts.id);
    // Back to the test's own state.
    *old = saved;
    Vesk_interpreter_pointer = old;
}

namespace {
struct started_thread {
    Latch ran;
    pid_t id = 0;
    size_t stack_size = 0;
};

void note_start(void *argument) {
    started_thread *st = static_cast<started_thread *>(argument);
    st->id = gettid();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &st->stack_size);
        pthread_attr_destroy(&attributes);
    }
    st->ran.open();
}
} // namespace

TEST(OsThreads, AStartedThreadRunsItsEntryAndItsIdIsKnownAtOnce) {
    for (size_t stack_size : {size_t(65536), size_t(1048576)}) {
        SCOPED_TRACE(stack_size);
        started_thread st;
        pid_t id = -1;
        ASSERT_EQ(low_nt_create_thread(stack_size, note_start, &st, &id), 0);
        EXPECT_NE(id, gettid());
        EXPECT_GT(id, 0);
        st.ran.wait();
        EXPECT_EQ(st.id, id);
        EXPECT_GE(st.stack_size, stack_size);
    }
}

TEST(OsThreads, ASmallStackIsRaisedToTheSystemsMinimum) {
    started_thread st;
    pid_t id = -1;
    ASSERT_EQ(low_nt_create_thread(1, note_start, &st, &id), 0);
    st.ran.wait();
    EXPECT_GE(st.stack_size, size_t(PTHREAD_STACK_MIN));
    EXPECT_EQ(st.stack_size % size_t(sysconf(_SC_PAGESIZE)), 0u);
}

TEST(OsThreads, AThreadThatCannotStartGivesTheErrorNumber) {
    started_thread st;
    pid_t id = -1;
    // No address space holds a stack of 64 TiB.
    EXPECT_EQ(low_nt_create_thread(size_t(1) << 46, note_start, &st, &id), EAGAIN);
    EXPECT_EQ(id, -1);
}

namespace {
// A native thread with its own interpreter state in the table, counted in
// num_threads by the main thread, running its body with the lock held.
class InterpreterThread {
  public:
    explicit InterpreterThread(std::function<void(thread_state *)> body) {
        num_threads++;
        thread = std::thread([this, body] {
            vesk_lock_interpreter();
            if (low_init_interpreter(&ts.state)) ADD_FAILURE() << "no interpreter stacks";
            init_c_stack_limit(&ts.state);
            ts.state.owning_thread = &ts;
            ts.id = gettid();
            thread_table_insert(&ts);
            vesk_swap_in_thread(&ts);
            body(&ts);
            low_cleanup_interpret(&ts.state);
            thread_table_delete(&ts);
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
} // namespace

TEST(ThreadState, AThreadRaisingAfterReleasingTheLockTakesItBack) {
    struct Case {
        const char *name;
        void (*raise)();
    };
    const Case cases[] = {
        {"Vesk_error", [] { Vesk_error("Raised %s.\n", "outside"); }},
        {"low_error", [] { low_error("Raised outside.\n"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool released = false, held_again = false;
        std::string message;
        InterpreterThread raiser([&](thread_state *ts) {
            message = error_of([&] {
                vesk_threads_allow(&ts->state);
                released = ts->swapped && !Vesk_interpreter_pointer;
                c.raise();
            });
            held_again = !ts->swapped && Vesk_interpreter_pointer == &ts->state;
        });
        raiser.join();
        EXPECT_TRUE(released);
        EXPECT_TRUE(held_again);
        EXPECT_EQ(message, "Raised outside.\n");
        EXPECT_EQ(Vesk_interpreter_pointer, me);
        EXPECT_EQ(num_threads, 1);
    }
}
