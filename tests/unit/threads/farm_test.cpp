// The worker farm: jobs run on pool threads, idle farmers are reused, at
// most MAX_IDLE_FARMERS wait, and a job whose thread cannot be started runs
// on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <set>
#include <unistd.h>

#include "support/latch_support.h"
#include "threads/farm.h"
#include "threads/threads.h"

namespace {
class Environment : public ::testing::Environment {
    void SetUp() override { init_thread_system(); }
};
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct job {
    Latch go;   // opened by the test when the job may end
    Latch done;
    pid_t ran_on = 0;
    bool wait_for_go = false;
};

void run_job(void *argument) {
    job *j = static_cast<job *>(argument);
    j->ran_on = gettid();
    if (j->wait_for_go) j->go.wait();
    j->done.open();
}

// Gives the farmers the processor until n of them wait for work.
void await_idle(int n) {
    while (num_idle_farmers() != n) sched_yield();
}

// Waits until exactly n of the threads still exist, so that no farmer is
// left between its job and its decision to wait or end.
void await_live(const std::set<pid_t> &threads, size_t n) {
    for (;;) {
        size_t live = 0;
        for (pid_t id : threads) {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/task/%d", int(id));
            if (access(path, F_OK) == 0) live++;
        }
        if (live == n) return;
        sched_yield();
    }
}

int refuse_to_start(size_t, void (*)(void *), void *, pid_t *) { return EAGAIN; }
} // namespace

TEST(Farm, AJobRunsOnAFarmThreadAndItsFarmerIsReused) {
    int idle = num_idle_farmers();
    job first;
    farmer *f = th_farm(run_job, &first);
    ASSERT_NE(f, nullptr);
    first.done.wait();
    EXPECT_NE(first.ran_on, gettid());
    EXPECT_EQ(first.ran_on, f->id);
    await_idle(idle + 1);
    // Two jobs in quick succession: the idle farmer takes the first, a new
    // one the second.
    job a, b;
    a.wait_for_go = b.wait_for_go = true;
    farmer *fa = th_farm(run_job, &a);
    farmer *fb = th_farm(run_job, &b);
    EXPECT_EQ(fa, f);
    EXPECT_NE(fb, f);
    a.go.open();
    b.go.open();
    a.done.wait();
    b.done.wait();
    EXPECT_EQ(a.ran_on, f->id);
    await_idle(idle + 2);
}

TEST(Farm, AtMostSixteenFarmersWait) {
    constexpr int JOBS = MAX_IDLE_FARMERS + 3;
    job jobs[JOBS];
    for (job &j : jobs) {
        j.wait_for_go = true;
        ASSERT_NE(th_farm(run_job, &j), nullptr);
    }
    std::set<pid_t> threads;
    for (job &j : jobs) j.go.open();
    for (job &j : jobs) {
        j.done.wait();
        threads.insert(j.ran_on);
    }
    EXPECT_EQ(threads.size(), size_t(JOBS)); // every job had a thread of its own
    await_live(threads, MAX_IDLE_FARMERS);
    await_idle(MAX_IDLE_FARMERS);
    // The surplus farmers ended: sixteen jobs reuse the waiting ones, the
    // next needs a new thread.
    std::set<farmer *> reused;
    job more[MAX_IDLE_FARMERS];
    for (job &j : more) {
        j.wait_for_go = true;
        reused.insert(th_farm(run_job, &j));
    }
    EXPECT_EQ(num_idle_farmers(), 0);
    EXPECT_EQ(reused.size(), size_t(MAX_IDLE_FARMERS));
    for (job &j : more) j.go.open();
    for (job &j : more) j.done.wait();
    await_idle(MAX_IDLE_FARMERS);
}

TEST(Farm, AJobWhoseThreadCannotStartRunsOnTheCaller) {
    // No farmer may be idle, so that a new one is needed.
    job holders[MAX_IDLE_FARMERS + 1];
    int idle = num_idle_farmers();
    for (int i = 0; i < idle; i++) {
        holders[i].wait_for_go = true;
        th_farm(run_job, &holders[i]);
    }
    EXPECT_EQ(num_idle_farmers(), 0);
    job j;
    EXPECT_EQ(low_th_farm(run_job, &j, refuse_to_start), nullptr);
    EXPECT_EQ(j.ran_on, gettid()); // already run when the answer came
    for (int i = 0; i < idle; i++) holders[i].go.open();
    for (int i = 0; i < idle; i++) holders[i].done.wait();
}
