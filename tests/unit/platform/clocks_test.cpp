/*
 * Checks the clock functions against direct clock_gettime readings. Most comparisons bracket a
 * value between a reading before and one after, because no exact time can be expected. Processor
 * time and the usage record need no preparation, while real time reads -1 until
 * init_real_time_clock has run, so its tests use the RealTime fixture and the case before start-up
 * runs in a process of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/clocks.h"

using ::testing::ExitedWithCode;

namespace {
int64_t clock_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Spins until the process has used at least ms more milliseconds of
// processor time.
void burn_cpu(int ms) {
    int64_t until = clock_ns(CLOCK_PROCESS_CPUTIME_ID) + ms * 1000000LL;
    // Volatile, so that the loop cannot be optimised away.
    volatile uint64_t sink = 0;
    while (clock_ns(CLOCK_PROCESS_CPUTIME_ID) < until)
        for (int i = 0; i < 10000; i++) sink = sink + i;
}

class RealTime : public ::testing::Test {
  protected:
    void SetUp() override { init_real_time_clock(); }
};
} // namespace

TEST(Clocks, Descriptions) {
    EXPECT_STREQ(get_cpu_time_impl, "clock_gettime(CLOCK_THREAD_CPUTIME_ID)");
    EXPECT_STREQ(get_real_time_impl, "clock_gettime(CLOCK_MONOTONIC)");
    EXPECT_EQ(real_time_is_monotonic, 1);
}

TEST(Clocks, CpuTimeIsThreadTimeInWholeUnits) {
    EXPECT_EQ(get_cpu_time_res(), 100);
    int64_t before = get_cpu_time();
    ASSERT_GE(before, 0);
    burn_cpu(20);
    int64_t after = get_cpu_time();
    // Readings are cut to multiples of 100 ns, so the later one can lose up to 99 ns and the
    // difference can fall just short of 20 ms.
    EXPECT_GE(after - before, 20 * 1000000LL - 100); // nanoseconds
    EXPECT_LE(after, clock_ns(CLOCK_THREAD_CPUTIME_ID));
    EXPECT_EQ(after % 100, 0);
    for (int i = 0; i < 1000; i++) {
        int64_t next = get_cpu_time();
        ASSERT_GE(next, after);
        after = next;
    }
}

TEST(ClocksDeathTest, RealTimeIsMissingBeforeStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process
    // The child reports through its exit code: 0 if both calls gave -1.
    EXPECT_EXIT(exit(get_real_time() == -1 && get_real_time_res() == -1 ? 0 : 1),
                ExitedWithCode(0), "");
}

TEST_F(RealTime, IsMonotonicNanoseconds) {
    int64_t res = get_real_time_res();
    EXPECT_GE(res, 1);
    EXPECT_LE(res, 1000000); // a millisecond at worst
    int64_t before = clock_ns(CLOCK_MONOTONIC);
    int64_t t = get_real_time();
    int64_t after = clock_ns(CLOCK_MONOTONIC);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    for (int i = 0; i < 10000; i++) {
        int64_t next = get_real_time();
        ASSERT_GE(next, t);
        t = next;
    }
}

TEST(Rusage, ProcessTimesInMilliseconds) {
    burn_cpu(50);
    rusage_record r;
    // A value the call would not produce, so that a field it leaves unwritten fails the checks
    // below.
    for (auto &field : r) field = -7;
    int64_t before = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    ASSERT_EQ(vesk_get_rusage(r), 1);
    int64_t after = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    EXPECT_GE(r[0], 0);
    EXPECT_GE(r[1], 0);
    // Each field is truncated to whole milliseconds.
    EXPECT_GE(r[0] + r[1], before / 1000000 - 2);
    // Times of 30.9 ms and 19.9 ms total 50.8 but are reported as 30 and 19, a sum of 49. That
    // loss is why the lower bound allows 2 ms.
    EXPECT_LE(r[0] + r[1], after / 1000000 + 1);
    EXPECT_EQ(sizeof r / sizeof r[0], 29u);
    // A running process has a resident size; the fields Linux does not keep
    // are 0.
    EXPECT_GT(r[2], 0);
    // The fields in kept may hold any count and are not checked.
    for (size_t i = 3; i < sizeof r / sizeof r[0]; i++) {
        bool kept = i == 6 || i == 7 || i == 9 || i == 10 || i == 14 || i == 15;
        if (!kept) {
            EXPECT_EQ(r[i], 0) << i;
        }
    }
}
