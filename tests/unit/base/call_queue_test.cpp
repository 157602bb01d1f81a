/*
 * Checks that a call_queue stores entries in a chain of fixed-size blocks and calls them in the
 * order added, including those added by the calls themselves. The callbacks append their data, a
 * plain number, to calls, which the tests compare with the expected order. queue and calls are
 * shared by the tests, so the fixture resets both before a test and discards leftover entries
 * after it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/call_queue.h"

namespace {
call_queue queue;
std::vector<intptr_t> calls;

// The number is carried in the pointer itself; nothing lies at that address, so it must not be
// dereferenced.
void *as_data(intptr_t n) { return reinterpret_cast<void *>(n); }

void note(void *data) { calls.push_back(reinterpret_cast<intptr_t>(data)); }

// Each call queues the next number, up to 20000.
void note_and_queue_next(void *data) {
    // Just one entry waits at a time here, yet 20000 calls pass through the queue in a single run.
    note(data);
    intptr_t n = reinterpret_cast<intptr_t>(data);
    if (n < 20000) call_queue_add(&queue, note_and_queue_next, as_data(n + 1));
}

size_t blocks(const call_queue &q) {
    size_t n = 0;
    for (call_queue_block *b = q.head; b; b = b->next) n++;
    return n;
}

class CallQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the pointers without freeing blocks, so it relies on TearDown having discarded
        // them.
        queue = {};
        calls.clear();
    }
    void TearDown() override { call_queue_discard(&queue); }
};
} // namespace

TEST_F(CallQueue, BlocksHoldAFixedNumberOfEntries) {
    EXPECT_EQ(sizeof(call_queue_block),
              sizeof(call_queue_block *) + sizeof(size_t) +
                  CALL_QUEUE_BLOCK_ENTRIES * sizeof(call_queue_entry));
    for (size_t i = 0; i < CALL_QUEUE_BLOCK_ENTRIES; i++) call_queue_add(&queue, note, as_data(i));
    EXPECT_EQ(blocks(queue), 1u);
    EXPECT_EQ(queue.tail, queue.head);
    EXPECT_EQ(queue.tail->used, CALL_QUEUE_BLOCK_ENTRIES);
    // The full block stays as head, and this one entry opens a new tail.
    call_queue_add(&queue, note, as_data(-1));
    EXPECT_EQ(blocks(queue), 2u);
    EXPECT_EQ(queue.tail, queue.head->next);
    EXPECT_EQ(queue.tail->used, 1u);
}

TEST_F(CallQueue, RunCallsInOrderAndEmptiesTheQueue) {
    for (intptr_t i = 1; i <= 5; i++) call_queue_add(&queue, note, as_data(i));
    call_queue_run(&queue);
    EXPECT_EQ(calls, (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    call_queue_run(&queue); // an empty queue calls nothing
    EXPECT_EQ(calls.size(), 5u);
    call_queue_add(&queue, note, as_data(6)); // and takes new entries
    call_queue_run(&queue);
    EXPECT_EQ(calls.back(), 6);
}

TEST_F(CallQueue, EntriesAddedByCallsRunInTheSameRun) {
    call_queue_add(&queue, note_and_queue_next, as_data(1));
    call_queue_run(&queue);
    ASSERT_EQ(calls.size(), 20000u); // across three blocks
    for (size_t i = 0; i < calls.size(); i++) ASSERT_EQ(calls[i], intptr_t(i + 1));
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
}

TEST_F(CallQueue, DiscardCallsNothing) {
    for (intptr_t i = 0; i < 10000; i++) call_queue_add(&queue, note, as_data(i));
    call_queue_discard(&queue);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    call_queue_add(&queue, note, as_data(7));
    call_queue_run(&queue);
    EXPECT_EQ(calls, (std::vector<intptr_t>{7}));
}
