#include <gtest/gtest.h>

#include "io/backend.h"
#include "platform/clocks.h"
#include "support/wall_clock_support.h"

namespace {
TEST(Backend, UpdatesTheSharedTimeOfDay) {
    current_time = vesk_timeval{0, 0};
    time_t before = wall_seconds();
    update_current_time();
    EXPECT_GE(current_time.tv_sec, int32_t(before));
    EXPECT_LE(current_time.tv_sec, int32_t(wall_seconds()));
    EXPECT_GE(current_time.tv_usec, 0);
    EXPECT_LT(current_time.tv_usec, 1000000);
}
} // namespace
