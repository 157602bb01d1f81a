/*
 * Exercises the platform layer: float printing, time of day, the random generator, sleeping,
 * case-insensitive comparison and raw output to standard error. Most tests are tables of input and
 * expected result. The generator's state belongs to the whole process, so its tests seed it first,
 * and the one that needs it unseeded runs in a fresh process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/port.h"
#include "support/wall_clock_support.h"

using ::testing::ExitedWithCode;

namespace {
std::string float_text(float x) {
    char buf[VESK_FLOAT_TEXT_SIZE];
    format_vesk_float(buf, x);
    return buf;
}

std::string tidied(std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    // Room for an added ".0" and the terminator: "12" becomes "12.0", five bytes with its zero.
    // The bytes added by resize are zero, so the text is terminated on entry.
    buf.resize(text.size() + 3);
    port::tidy_float_text(buf.data());
    return buf.data();
}

// Takes the next n numbers from the shared generator and so moves it on for later callers.
std::vector<uint32_t> draws(int n) {
    std::vector<uint32_t> out(n);
    for (auto &x : out) x = my_rand();
    return out;
}

// Runs checks in a fresh copy of the test binary, where nothing has touched
// the process-wide state yet; the child exits 0 when they hold.
template <typename F> void in_fresh_process(F checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(checks() ? 0 : 1), ExitedWithCode(0), "");
}
} // namespace

// Six significant digits are kept. 123456 prints as an integer and gains ".0"; 1234567 rounds to
// 1.23457e+06. A text with an exponent gains nothing, as 1e+20 shows, and neither do inf and nan.
// A nan loses its sign, while -0.0 keeps it.
TEST(FloatText, Forms) {
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float x;
        const char *text;
    } cases[] = {
        {1.0f, "1.0"},
        {-3.0f, "-3.0"},
        {0.5f, "0.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {123456.0f, "123456.0"},
        {1234567.0f, "1.23457e+06"}, // seven integral digits: exponent form as printed
        {1e20f, "1e+20"},
        {-2.5e-7f, "-2.5e-07"},
        {std::numeric_limits<float>::max(), "3.40282e+38"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nanf(""), "nan"},
        {-std::nanf(""), "nan"},
    };
    for (auto &c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.x;
}

// Texts as other locales print them become the system's own form.
TEST(FloatText, LocaleSeparatorsBecomePoints) {
    // The literals are split after \xab because a hex escape runs on through every hex digit, so a
    // following 5 would become part of it.
    struct {
        const char *printed, *text;
    } cases[] = {
        {"12", "12.0"},
        {"-3", "-3.0"},
        {"1.5", "1.5"},
        {"1e+20", "1e+20"},
        {"1,5", "1.5"},
        {"-1,25e-07", "-1.25e-07"},
        {"1\xd9\xab" "5", "1.5"},        // a two-byte separator
        {"1\xd9\xab" "5e+06", "1.5e+06"}, // the same before an exponent
        {"1\xd9\xab", "1."},             // nothing after the separator
    };
    for (auto &c : cases) EXPECT_EQ(tidied(c.printed), c.text) << c.printed;
}

TEST(TimeOfDay, MatchesTheWallClock) {
    // A reading on each side lets the second change during the test without failing it.
    time_t before = wall_seconds();
    vesk_timeval now;
    GETTIMEOFDAY(&now);
    time_t after = wall_seconds();
    EXPECT_GE(now.tv_sec, int32_t(before));
    EXPECT_LE(now.tv_sec, int32_t(after));
    EXPECT_GE(now.tv_usec, 0);
    EXPECT_LT(now.tv_usec, 1000000);
}

// Reference values computed independently from the generator's definition.
TEST(Random, KnownSequences) {
    struct {
        INT_TYPE seed;
        uint32_t first[4], at250, at251, at1000;
    } cases[] = {
        {0, {0xaace9219, 0x9de12e5b, 0x8c7c1755, 0x728eab38}, 0xf3e520e1, 0xdfd33aff, 0x81315729},
        {1, {0x58be4a07, 0x8e702ed9, 0x68e9a0fa, 0xec804b94}, 0x466747b6, 0xd6182272, 0x1e5dd7a9},
        {-5, {0xceec0614, 0x2b044443, 0x71964a2f, 0x7669b081}, 0xacd8fce3, 0x77a2c2bd, 0xfa1f8095},
        {2147483647,
         {0x52d9115c, 0x34ad95e9, 0x29232f26, 0x266d38a9},
         0xd667667c,
         0x6b975e98,
         0xea651297},
    };
    for (auto &c : cases) {
        my_srand(c.seed);
        auto d = draws(1000);
        for (int i = 0; i < 4; i++) EXPECT_EQ(d[i], c.first[i]) << c.seed << " draw " << i + 1;
        EXPECT_EQ(d[249], c.at250) << c.seed;
        // Draw 251 is the first made from earlier draws alone: draw 1 plus draw 104, modulo 2^32.
        EXPECT_EQ(d[250], c.at251) << c.seed;
        EXPECT_EQ(d[999], c.at1000) << c.seed;
    }
}

TEST(Random, ReseedingRepeatsAndLagsHold) {
    my_srand(42);
    auto first = draws(2000);
    my_srand(7);
    // Leaves the generator with other contents and partway round its ring, so the second
    // my_srand(42) has to reset both the numbers and the position.
    draws(13);
    my_srand(42);
    EXPECT_EQ(draws(2000), first);
    // x(n) = x(n-250) + x(n-147) mod 2^32 across the ring's wrap-arounds.
    for (size_t n = 250; n < first.size(); n++)
        ASSERT_EQ(first[n], uint32_t(first[n - 250] + first[n - 147])) << n;
}

TEST(RandomDeathTest, UnseededGivesZeros) {
    in_fresh_process([] {
        // Sums of zeros stay zero, and 600 draws pass the lag of 250 twice, so numbers computed
        // from earlier draws are covered too.
        for (uint32_t x : draws(600))
            if (x) return false;
        return true;
    });
}

// Seconds become the nearest whole millisecond: 0.0006 s is 0.6 ms and gives 1, while 0.0004 s
// gives 0. Negative times and nan give 0, and anything too long, infinity included, is held at
// longest_sleep_ms.
TEST(Sleep, MillisecondsAreRoundedAndBounded) {
    struct {
        double seconds;
        int64_t ms;
    } cases[] = {
        {0.0, 0},
        {0.0004, 0},
        {0.0006, 1},
        {1.5, 1500},
        {2.0004, 2000},
        {-1.0, 0},
        {-0.0004, 0},
        {std::nan(""), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {1e30, port::longest_sleep_ms},
        {std::numeric_limits<double>::infinity(), port::longest_sleep_ms},
    };
    for (auto &c : cases) EXPECT_EQ(port::sleep_milliseconds(c.seconds), c.ms) << c.seconds;
}

TEST(Sleep, SleepsAtLeastTheRoundedTime) {
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    sysleep(0.0006);
    clock_gettime(CLOCK_MONOTONIC, &end);
    int64_t ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    // The 0.6 ms asked for is rounded up to 1 ms, so a full 1000000 ns must pass and not just
    // 600000.
    EXPECT_GE(ns, 1000000);
    // Durations that round to nothing return.
    sysleep(0.0004);
    sysleep(-5.0);
    sysleep(std::nan(""));
}

// The result is the difference of the first two characters that differ, with the end of a text
// counting as 0: "ab" against "abc" gives 0 - 'c'. The mapping to lower case matters for '[', code
// 91, which lies between the two cases: against "A" it gives 91 - 97 = -6, where upper case would
// give 26.
TEST(CaseInsensitiveCompare, Results) {
    struct {
        const char *a, *b;
        int result;
    } cases[] = {
        {"ABC", "abc", 0},
        {"", "", 0},
        {"Hello World", "hELLO wORLD", 0},
        {"a", "b", 'a' - 'b'},
        {"B", "a", 'b' - 'a'},
        {"ab", "abc", -'c'},
        {"abc", "AB", 'c'},
        {"[", "A", '[' - 'a'},            // letters compare as lower case
        {"\xe9", "a", -23 - 'a'},         // bytes above 127 are negative
        {"\xc9", "\xe9", -55 - -23},      // only ASCII letters are mapped
    };
    for (auto &c : cases) EXPECT_EQ(STRCASECMP(c.a, c.b), c.result) << c.a << " / " << c.b;
}

TEST(RawWrites, BytesReachStandardErrorUnchanged) {
    ::testing::internal::CaptureStderr();
    // The length is passed because the text holds a zero byte: 3 + 1 + 5 + 1 = 10 bytes.
    EXPECT_EQ(write_to_stderr("raw\0bytes\n", 10), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("raw\0bytes\n", 10));
}
