/*
 * Steps the evaluator's check counter by calls and branches and watches when a registered callback
 * runs, then fills and drains the cache of catch records. The fixture first zeroes runs and the
 * shared fast_check_threads_counter, since a count left by earlier code would shift each
 * threshold.
 */
#include <gtest/gtest.h>

#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"

namespace {
int runs;
void count_run(callback *, void *, void *) { runs++; }

class EvaluatorCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        runs = 0;
        fast_check_threads_counter = 0;
    }
};
} // namespace

TEST_F(EvaluatorCallbacks, CallsRunTheListAt64AndBranchesAt256OnOneCounter) {
    callback *cb = debug_add_to_callback(&evaluator_callbacks, count_run, nullptr, nullptr);
    for (int i = 0; i < 63; i++) check_threads_on_call();
    EXPECT_EQ(runs, 0);
    check_threads_on_call();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(fast_check_threads_counter, 0);

    for (int i = 0; i < 255; i++) check_threads_on_branch();
    EXPECT_EQ(runs, 1);
    check_threads_on_branch();
    EXPECT_EQ(runs, 2);

    // Branches advance the counter that calls test.
    for (int i = 0; i < 100; i++) check_threads_on_branch();
    // The counter stands at 100 here, already past the 64 a call tests for, so one call is enough
    // to run the list.
    check_threads_on_call();
    EXPECT_EQ(runs, 3);
    remove_callback(cb);
    free_callback_list(&evaluator_callbacks);
}

TEST_F(EvaluatorCallbacks, AnEmptyListOnlyResetsTheCounter) {
    for (int i = 0; i < 64; i++) check_threads_on_call();
    EXPECT_EQ(fast_check_threads_counter, 0);
    EXPECT_EQ(runs, 0);
}

TEST_F(EvaluatorCallbacks, TheCatchCacheKeepsAtMost101FreeRecords) {
    size_t num, bytes;
    count_memory_in_catch_contexts(&num, &bytes);
    ASSERT_EQ(num, 0u);
    ASSERT_EQ(bytes, 0u);
    catch_context *records[200];
    for (auto &r : records) r = alloc_catch_context();
    count_memory_in_catch_contexts(&num, &bytes);
    EXPECT_EQ(num, 200u);
    EXPECT_EQ(bytes, 200 * sizeof(catch_context));
    for (auto &r : records) really_free_catch_context(r);
    count_memory_in_catch_contexts(&num, &bytes);
    // num counts the records in use, while bytes still includes the 101 kept free.
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(bytes, 101 * sizeof(catch_context));
    // Taken again from the cache, newest first.
    catch_context *again = alloc_catch_context();
    // Records 0 to 100 filled the cache and the later ones found it full, so the newest one kept
    // is records[100].
    EXPECT_EQ(again, records[100]);
    count_memory_in_catch_contexts(&num, &bytes);
    EXPECT_EQ(num, 1u);
    really_free_catch_context(again);
}
