// Shared by the tests of the string builder and the formatter: a started
// string table and readers of finished strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/stralloc.h"

class StringBuilderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { init_shared_string_table(); }
};

// The characters of a string, widened.
inline std::vector<INT_TYPE> chars(const vesk_string *s) {
    std::vector<INT_TYPE> out;
    for (ptrdiff_t i = 0; i < s->len; i++) out.push_back(index_shared_string(s, i));
    return out;
}

// The bytes of an 8-bit string, whose reference it takes over.
inline std::string text(vesk_string *s) {
    std::string out(s->str, size_t(s->len));
    free_string(s);
    return out;
}
