// Starts the shared string table once for a test binary, with the time of
// day read first as the process's start-up does.
#pragma once

#include <gtest/gtest.h>

#include "io/backend.h"
#include "strings/stralloc.h"

namespace {
class StringTableEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        update_current_time();
        init_shared_string_table();
    }
};
const auto *const string_table_environment =
    ::testing::AddGlobalTestEnvironment(new StringTableEnvironment);
} // namespace
