/*
 * Checks the guards by which a recursive operation notices that it has come back to something it
 * is already working on. begin_cyclic links a record owned by the caller under a key of operation,
 * thread and two pointers, and returns null if no active record has that key. Otherwise it returns
 * the innermost such record's value, which is the pointer 1 until the owner changes it. Records
 * are linked by address, so each must leave the table, through unlink_cyclic or its own cleanup
 * function, before its storage ends.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "values/cyclic.h"

using ::testing::ExitedWithCode;

namespace {
// The addresses are the keys, not the contents: two objects with equal values still name two
// operations.
const char copy_operation = 0;
const char print_operation = 0;

// Numbers made into pointers serve as keys and are compared, not followed.
const void *word(uintptr_t n) { return reinterpret_cast<const void *>(n); }
void *one() { return reinterpret_cast<void *>(1); }
} // namespace

TEST(Cyclic, NestedGuardSeesTheOwnersValue) {
    uintptr_t self = current_thread_id();
    int thing, other;
    cyclic_record outer, inner, innermost, unrelated;
    EXPECT_EQ(begin_cyclic(&outer, &copy_operation, self, &thing, nullptr), nullptr);
    // The record is linked even though an active guard was found, so inner needs its own
    // unlink_cyclic too.
    EXPECT_EQ(begin_cyclic(&inner, &copy_operation, self, &thing, nullptr), one());
    // The innermost record with the key answers, and a changed value is handed on.
    int copy;
    inner.value = &copy;
    EXPECT_EQ(begin_cyclic(&innermost, &copy_operation, self, &thing, nullptr), &copy);
    EXPECT_EQ(innermost.value, &copy);
    // Any difference in the key is another guard.
    EXPECT_EQ(begin_cyclic(&unrelated, &print_operation, self, &thing, nullptr), nullptr);
    unlink_cyclic(&unrelated);
    EXPECT_EQ(begin_cyclic(&unrelated, &copy_operation, self, &thing, &other), nullptr);
    unlink_cyclic(&unrelated);
    EXPECT_EQ(begin_cyclic(&unrelated, &copy_operation, self, &other, nullptr), nullptr);
    unlink_cyclic(&unrelated);
    unlink_cyclic(&innermost);
    unlink_cyclic(&inner);
    unlink_cyclic(&outer);
    EXPECT_EQ(begin_cyclic(&outer, &copy_operation, self, &thing, nullptr), nullptr);
    unlink_cyclic(&outer);
}

TEST(Cyclic, ThreadsDoNotShareGuards) {
    int thing;
    cyclic_record mine, theirs;
    uintptr_t self = current_thread_id();
    EXPECT_EQ(current_thread_id(), self);
    EXPECT_EQ(begin_cyclic(&mine, &copy_operation, self, &thing, nullptr), nullptr);
    // Starts as a non-null value, so that a null afterwards can only have come from the other
    // thread's call.
    void *seen = one();
    std::thread([&] {
        EXPECT_NE(current_thread_id(), self);
        seen = begin_cyclic(&theirs, &copy_operation, current_thread_id(), &thing, nullptr);
        unlink_cyclic(&theirs);
    }).join();
    EXPECT_EQ(seen, nullptr);
    unlink_cyclic(&mine);
}

TEST(Cyclic, ManyActiveKeysShareBuckets) {
    // 20000 keys in 4096 buckets: chains hold several records each, and
    // records are removed from the middle of chains.
    constexpr uintptr_t n = 20000;
    // The vectors get their full size at once, because growing them would move records that are
    // already linked.
    std::vector<cyclic_record> outer(n), inner(n);
    for (uintptr_t i = 0; i < n; i++)
        ASSERT_EQ(begin_cyclic(&outer[i], &copy_operation, 7, word(i), word(i % 3)), nullptr);
    for (uintptr_t i = 0; i < n; i += 2) {
        ASSERT_EQ(begin_cyclic(&inner[i], &copy_operation, 7, word(i), word(i % 3)), one());
        unlink_cyclic(&inner[i]);
    }
    for (uintptr_t i = 0; i < n; i += 2) unlink_cyclic(&outer[i]);
    for (uintptr_t i = 0; i < n; i++) {
        cyclic_record probe;
        // Odd keys are still guarded and even ones are free again. Each probe is unlinked at once,
        // so it does not answer for a later key.
        ASSERT_EQ(begin_cyclic(&probe, &copy_operation, 7, word(i), word(i % 3)),
                  i % 2 ? one() : nullptr);
        unlink_cyclic(&probe);
    }
    // n is even, so n - i runs over the odd indexes from 19999 down to 1, which are the records
    // still linked.
    for (uintptr_t i = 1; i < n; i += 2) unlink_cyclic(&outer[n - i]);
}

TEST(Cyclic, ErrorCleanupRemovesTheGuard) {
    // What error recovery does when it unwinds past an active guard.
    int thing;
    cyclic_record guard, again;
    begin_cyclic(&guard, &copy_operation, current_thread_id(), &thing, nullptr);
    // The record is its own cleanup argument, so error recovery can unlink it without knowing its
    // type.
    EXPECT_EQ(guard.argument, &guard);
    guard.cleanup(guard.argument);
    EXPECT_EQ(begin_cyclic(&again, &copy_operation, current_thread_id(), &thing, nullptr), nullptr);
    unlink_cyclic(&again);
}

TEST(CyclicDeathTest, UnlinkingALostRecordIsFatal) {
    auto twice = [] {
        int thing;
        cyclic_record guard;
        begin_cyclic(&guard, &copy_operation, current_thread_id(), &thing, nullptr);
        unlink_cyclic(&guard);
        unlink_cyclic(&guard);
    };
    // The lambda runs in a child process, so the fatal exit does not end the test program.
    EXPECT_EXIT(twice(), ExitedWithCode(250),
                "cyclic.cpp:[0-9]+: Fatal error:\nUnlink cyclic on lost cyclic struct.\n");
}
