#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "threads/condition_variable.h"
#include "threads/os_threads.h"

using ::testing::ExitedWithCode;

namespace {
int queued(condition_variable *cond) {
    mt_lock(&cond->lock);
    int n = 0;
    for (cond_waiter *w = cond->head; w; w = w->next) n++;
    mt_unlock(&cond->lock);
    return n;
}

// Waiters that queue on `cond` one after the other, in the order of their
// numbers, and record the order in which they wake. Everything is guarded by
// `mutex`; `progress` tells the test that a waiter arrived or woke.
struct Waiters {
    pthread_mutex_t mutex;
    condition_variable cond, progress;
    int arrived = 0;
    std::vector<int> woken;
    std::vector<std::thread> threads;

    Waiters() {
        mt_init(&mutex);
        co_init(&cond);
        co_init(&progress);
    }
    ~Waiters() {
        for (auto &t : threads) t.join();
        EXPECT_EQ(co_destroy(&cond), 0);
        EXPECT_EQ(co_destroy(&progress), 0);
        mt_destroy(&mutex);
    }

    // Starts waiter `number` (waiting with the limit, or without one when
    // seconds is negative) and returns once it is queued. Called with the
    // mutex held.
    void start(int number, long seconds = -1, long nanoseconds = 0) {
        threads.emplace_back([this, number, seconds, nanoseconds] {
            mt_lock(&mutex);
            arrived++;
            co_signal(&progress);
            // The waiter is queued before co_wait releases the mutex.
            if (seconds < 0)
                co_wait(&cond, &mutex);
            else
                co_wait_timeout(&cond, &mutex, seconds, nanoseconds);
            woken.push_back(number);
            co_signal(&progress);
            mt_unlock(&mutex);
        });
        int expected = arrived + 1;
        while (arrived < expected) co_wait(&progress, &mutex);
    }

    // Wakes one waiter and returns once it has recorded itself.
    int signal_one() {
        size_t before = woken.size();
        co_signal(&cond);
        while (woken.size() == before) co_wait(&progress, &mutex);
        return woken.back();
    }
};
} // namespace

TEST(ConditionVariable, SignalWakesWaitersInArrivalOrder) {
    Waiters w;
    mt_lock(&w.mutex);
    for (int i = 0; i < 5; i++) w.start(i);
    EXPECT_EQ(queued(&w.cond), 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(w.signal_one(), i);
    EXPECT_EQ(queued(&w.cond), 0);
    // With nobody waiting a signal does nothing.
    co_signal(&w.cond);
    EXPECT_EQ(queued(&w.cond), 0);
    mt_unlock(&w.mutex);
}

TEST(ConditionVariable, BroadcastWakesEveryWaiter) {
    Waiters w;
    mt_lock(&w.mutex);
    for (int i = 0; i < 4; i++) w.start(i);
    EXPECT_EQ(co_broadcast(&w.cond), 0);
    EXPECT_EQ(queued(&w.cond), 0);
    while (w.woken.size() < 4) co_wait(&w.progress, &w.mutex);
    mt_unlock(&w.mutex);
}

TEST(ConditionVariable, DestroyIsRefusedWhileAWaiterIsQueued) {
    Waiters w;
    mt_lock(&w.mutex);
    w.start(0);
    EXPECT_EQ(co_destroy(&w.cond), -1);
    // The condition stays usable.
    EXPECT_EQ(w.signal_one(), 0);
    mt_unlock(&w.mutex);
}

TEST(ConditionVariable, TimedOutWaiterLeavesTheQueueAsItWas) {
    Waiters w;
    mt_lock(&w.mutex);
    w.start(0);
    w.start(1, 0, 1); // 1 ms
    w.start(2);
    // Waiter 1 times out on its own; the others stay queued in their order.
    while (w.woken.size() < 1) co_wait(&w.progress, &w.mutex);
    EXPECT_EQ(w.woken[0], 1);
    EXPECT_EQ(queued(&w.cond), 2);
    EXPECT_EQ(w.signal_one(), 0);
    EXPECT_EQ(w.signal_one(), 2);
    mt_unlock(&w.mutex);
}

TEST(ConditionVariable, UnlimitedWaitsEndOnlyBySignal) {
    // (0, 0) and 4294967 seconds or more wait without limit; 1000 seconds is
    // a limit long enough to be woken first.
    const long limits[][2] = {{0, 0}, {4294967, 0}, {4294968, 5}, {1000, 0}};
    Waiters w;
    mt_lock(&w.mutex);
    for (int i = 0; i < 4; i++) w.start(i, limits[i][0], limits[i][1]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(w.signal_one(), i);
    mt_unlock(&w.mutex);
}

// The wait that leaves the mutex to its caller: woken or timed out, it
// returns with the mutex free and its record gone from the queue.
TEST(ConditionVariable, UnlockedWaitReturnsWithTheMutexFree) {
    struct {
        const char *how;
        long nanoseconds; // 0: no limit, ended by a signal
    } rows[] = {{"signalled", 0}, {"timed out", 1000000}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.how);
        pthread_mutex_t mutex;
        condition_variable cond;
        mt_init(&mutex);
        co_init(&cond);
        std::thread signaller;
        if (!row.nanoseconds)
            signaller = std::thread([&] {
                while (queued(&cond) == 0) std::this_thread::yield();
                mt_lock(&mutex); // released by the waiter
                co_signal(&cond);
                mt_unlock(&mutex);
            });
        mt_lock(&mutex);
        co_wait_unlocked(&cond, &mutex, 0, row.nanoseconds);
        if (signaller.joinable()) signaller.join();
        bool free = false; // seen from another thread: the mutex is recursive
        std::thread([&] {
            free = pthread_mutex_trylock(&mutex) == 0;
            if (free) mt_unlock(&mutex);
        }).join();
        EXPECT_TRUE(free);
        if (!free) mt_unlock(&mutex);
        EXPECT_EQ(queued(&cond), 0);
        EXPECT_EQ(co_destroy(&cond), 0);
        mt_destroy(&mutex);
    }
}

TEST(ConditionVariable, SignalsRacingWithTimeOutsLeaveNoRecordBehind) {
    pthread_mutex_t mutex;
    condition_variable cond;
    mt_init(&mutex);
    co_init(&cond);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        for (int i = 0; i < 200; i++) {
            mt_lock(&mutex);
            co_wait_timeout(&cond, &mutex, 0, 1);
            mt_unlock(&mutex);
        }
        done = true;
    });
    while (!done) {
        co_signal(&cond);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(queued(&cond), 0);
    EXPECT_EQ(co_destroy(&cond), 0);
    mt_destroy(&mutex);
}

namespace {
void release_unowned_mutex() {
    pthread_mutex_t mutex;
    mt_init(&mutex);
    mt_unlock(&mutex);
}
} // namespace

TEST(ConditionVariableDeathTest, FailingMutexCallIsFatal) {
    EXPECT_EXIT(release_unowned_mutex(), ExitedWithCode(250),
                "condition_variable_test.cpp:[0-9]+: Fatal error: "
                "pthread_mutex_unlock\\(&mutex\\)\nUnexpected error from thread function: 1\n");
}
