/*
 * Checks dynamic_buffer in two uses: buffers passed by address, and the global buffer that
 * my_strcat writes to. For the global one, init_buf saves the current state in the caller's record
 * and starts afresh, and a finishing call takes the bytes and puts that state back, so nested
 * users must finish in reverse order. Results are strings to release with free_string or blocks to
 * release with dlfree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/dynamic_buffer.h"
#include "base/heap.h"
#include "strings/stralloc.h"

namespace {
class DynamicBuffer : public ::testing::Test {
  protected:
    // Finishing a buffer as a vesk_string needs the string table, so it is set up before the first
    // test.
    static void SetUpTestSuite() { init_shared_string_table(); }
};
} // namespace

TEST_F(DynamicBuffer, GrowsByDoublingWhenFull) {
    dynamic_buffer buf;
    debug_initialize_buf(&buf);
    EXPECT_EQ(buf.allocated, BUFFER_INITIAL_SIZE);
    EXPECT_EQ(buf.data[0], 0);
    std::string bytes(BUFFER_INITIAL_SIZE, 'x');
    low_my_binary_strcat(bytes.data(), bytes.size(), &buf); // length + n equal to the size grows
    EXPECT_EQ(buf.allocated, 2 * BUFFER_INITIAL_SIZE);
    EXPECT_EQ(buf.length, BUFFER_INITIAL_SIZE);
    low_my_putchar('y', &buf);
    vesk_string *s = debug_low_free_buf(&buf);
    EXPECT_EQ(s->len, INT_TYPE(BUFFER_INITIAL_SIZE + 1));
    EXPECT_EQ(STR0(s)[BUFFER_INITIAL_SIZE], 'y');
    EXPECT_EQ(buf.data, nullptr);
    // The buffer was emptied above, so a second finish has nothing to return.
    EXPECT_EQ(debug_low_free_buf(&buf), nullptr);
    free_string(s);
}

TEST_F(DynamicBuffer, AdoptsABlockAtADoubledSize) {
    char *block = static_cast<char *>(dlmalloc(10000));
    memset(block, 'q', 10000);
    dynamic_buffer buf{nullptr, 0, 0};
    // The block now belongs to buf, so the test does not free it. Its 10000 bytes lead to two
    // doublings of the initial size.
    low_init_buf_with_string(block, 10000, &buf);
    EXPECT_EQ(buf.allocated, 4 * BUFFER_INITIAL_SIZE);
    EXPECT_EQ(buf.length, 10000u);
    EXPECT_EQ(buf.data[9999], 'q');
    low_reinit_buf(&buf);
    EXPECT_EQ(buf.length, 0u);
    EXPECT_EQ(buf.data[0], 0);
    toss_buffer(&buf);
    EXPECT_EQ(buf.data, nullptr);
}

TEST_F(DynamicBuffer, NestedUsersOfTheGlobalBufferSeeTheirOwnBytes) {
    dynamic_buffer outer, inner;
    init_buf(&outer);
    my_strcat("outer");
    init_buf(&inner);
    my_strcat("inner bytes");
    size_t length;
    char *text = complex_free_buf(&inner, &length);
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(text, "inner bytes"); // NUL-terminated at the length
    dlfree(text);
    EXPECT_EQ(vesk_global_buffer.length, 5u);
    char *outer_text = simple_free_buf(&outer);
    EXPECT_STREQ(outer_text, "outer");
    dlfree(outer_text);
}

TEST_F(DynamicBuffer, FinishingOperationsRestoreTheSavedState) {
    dynamic_buffer saved;
    init_buf(&saved);
    vesk_string *s = debug_free_buf(&saved);
    EXPECT_EQ(s, empty_vesk_string);
    free_string(s);

    dynamic_buffer before = vesk_global_buffer;
    init_buf(&saved);
    my_strcat("dropped");
    abandon_buf(&saved);
    EXPECT_EQ(vesk_global_buffer.data, before.data);

    save_buffer(&saved);
    EXPECT_EQ(vesk_global_buffer.data, nullptr); // detached until initialised again
    restore_buffer(&saved);
    EXPECT_EQ(vesk_global_buffer.data, before.data);
}
