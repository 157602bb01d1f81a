/*
 * Checks the order and number of calls a callback_list makes while its records are added, removed
 * or freed, also from inside a running callback. The recording functions append texts such as
 * "call b x" to events; run clears that log, runs the list once and returns the log for
 * comparison. Callbacks that change or rerun the list reach it through active, which a test must
 * set first. Record counts are compared with an earlier count, since count_memory_in_callbacks is
 * not told which list to count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/callback.h"

namespace {
// What the callbacks of one test did, in order.
std::vector<std::string> events;

struct tag {
    const char *name;
};
// Arguments of the records; they outlive each test's list.
tag a{"a"}, b{"b"}, c{"c"}, f{"f"}, h{"h"}, r{"r"}, s{"s"};

void record_call(callback *, void *arg, void *data) {
    events.push_back(std::string("call ") + static_cast<tag *>(arg)->name + " " +
                     static_cast<const char *>(data));
}

// The suffix appears only for non-null data, so an expected text of plain "free b" also checks
// that data was null.
void record_free(callback *, void *arg, void *data) {
    events.push_back(std::string("free ") + static_cast<tag *>(arg)->name +
                     (data ? " with data" : ""));
}

void remove_self(callback *self, void *arg, void *data) {
    record_call(self, arg, data);
    remove_callback(self);
}

size_t records_in_use() {
    size_t num, bytes;
    count_memory_in_callbacks(&num, &bytes);
    return num;
}

class CallbackList : public ::testing::Test {
  protected:
    callback_list list = {};
    void SetUp() override { events.clear(); }
    void TearDown() override {
        free_callback_list(&list);
        EXPECT_EQ(list.callbacks, nullptr);
    }
    callback *add(tag *t, callback_func *call = record_call, callback_func *free = record_free) {
        return debug_add_to_callback(&list, call, t, free);
    }
    std::vector<std::string> run(const char *data) {
        events.clear();
        low_call_callback(&list, const_cast<char *>(data));
        return events;
    }
};

using texts = std::vector<std::string>;
} // namespace

TEST_F(CallbackList, NewRecordsGoFirst) {
    size_t before = records_in_use();
    callback *ra = add(&a);
    callback *rb = add(&b);
    EXPECT_EQ(records_in_use(), before + 2);
    EXPECT_EQ(list.callbacks, rb);
    EXPECT_EQ(rb->next, ra);
    EXPECT_EQ(ra->arg, &a);
    EXPECT_EQ(run("x"), (texts{"call b x", "call a x"}));
    EXPECT_EQ(run("y"), (texts{"call b y", "call a y"}));
    EXPECT_EQ(list.num_calls, 2u);
}

TEST_F(CallbackList, RemovedRecordsAreUnlinkedByTheNextRun) {
    add(&a);
    callback *rb = add(&b);
    add(&c);
    size_t before = records_in_use();
    // Removal answers the record's argument and clears both functions, but the record stays linked
    // until the next run drops it. This lets a callback remove itself while the run still stands
    // on its record.
    EXPECT_EQ(remove_callback(rb), &b);
    EXPECT_EQ(rb->call, nullptr);
    EXPECT_EQ(rb->free_func, nullptr);
    EXPECT_EQ(records_in_use(), before); // still linked
    EXPECT_EQ(run("x"), (texts{"call c x", "call a x"}));
    EXPECT_EQ(records_in_use(), before - 1);
    EXPECT_EQ(list.callbacks->next->arg, &a);
}

TEST_F(CallbackList, ClearedCallRunsTheFreeFunctionOnce) {
    add(&a);
    callback *rb = add(&b);
    rb->call = nullptr; // keeps its free function
    EXPECT_EQ(run("x"), (texts{"free b", "call a x"}));
    EXPECT_EQ(run("y"), (texts{"call a y"}));
}

TEST_F(CallbackList, SelfRemovalCallsOnceWithoutFreeFunction) {
    add(&a);
    // No "free s" is expected, because remove_callback clears the free function.
    add(&s, remove_self);
    size_t before = records_in_use();
    EXPECT_EQ(run("x"), (texts{"call s x", "call a x"}));
    EXPECT_EQ(records_in_use(), before - 1);
    EXPECT_EQ(run("y"), (texts{"call a y"}));
}

namespace {
// Callbacks that act on the list of the test that runs them.
callback_list *active;
tag added{"added"};

// The new record goes in front of the running one, so the current run does not reach it. Its null
// free function keeps it out of the log when the list is freed.
void add_one(callback *self, void *arg, void *data) {
    record_call(self, arg, data);
    debug_add_to_callback(active, record_call, &added, nullptr);
}

void add_one_and_remove_self(callback *self, void *arg, void *data) {
    add_one(self, arg, data);
    remove_callback(self);
}

// Reruns the list only for "outer"; the nested run passes "inner", which ends the recursion.
void run_again(callback *self, void *arg, void *data) {
    record_call(self, arg, data);
    if (std::string(static_cast<const char *>(data)) == "outer")
        low_call_callback(active, const_cast<char *>("inner"));
}

void free_list(callback *self, void *arg, void *data) {
    record_call(self, arg, data);
    free_callback_list(active);
}

void free_and_run(callback *self, void *arg, void *) {
    record_free(self, arg, nullptr);
    low_call_callback(active, const_cast<char *>("nested"));
}
} // namespace

TEST_F(CallbackList, RecordsAddedDuringARunWaitForTheNext) {
    active = &list;
    add(&a);
    add(&b, add_one);
    EXPECT_EQ(run("x"), (texts{"call b x", "call a x"}));
    EXPECT_EQ(run("y"), (texts{"call added y", "call b y", "call a y"}));
}

TEST_F(CallbackList, RecordAddedBeforeARemovedHeadIsKept) {
    active = &list;
    add(&a);
    add(&h, add_one_and_remove_self);
    EXPECT_EQ(run("x"), (texts{"call h x", "call a x"}));
    EXPECT_EQ(list.callbacks->arg, &added);
    EXPECT_EQ(list.callbacks->next->arg, &a);
    EXPECT_EQ(run("y"), (texts{"call added y", "call a y"}));
}

TEST_F(CallbackList, RunningTheListAgainStopsTheOuterRun) {
    active = &list;
    add(&a);
    add(&r, run_again);
    add(&c);
    // The nested run calls all three records, a among them; the outer run then stops, so a is not
    // called a second time with "outer".
    EXPECT_EQ(run("outer"), (texts{"call c outer", "call r outer", "call c inner", "call r inner",
                                   "call a inner"}));
    EXPECT_EQ(list.num_calls, 2u);
}

TEST_F(CallbackList, FreeingTheListDuringARunStopsIt) {
    active = &list;
    add(&a);
    add(&f, free_list);
    size_t before = records_in_use();
    // free_list frees both records, including the one being called, so the run must not touch
    // either after it returns.
    EXPECT_EQ(run("x"), (texts{"call f x", "free f", "free a"}));
    EXPECT_EQ(list.callbacks, nullptr);
    EXPECT_EQ(records_in_use(), before - 2);
}

TEST_F(CallbackList, FreeFunctionThatRunsTheListIsCalledOnce) {
    active = &list;
    add(&a);
    callback *rb = add(&b, record_call, free_and_run);
    add(&c);
    rb->call = nullptr;
    size_t before = records_in_use();
    // The nested run skips b, whose free function is already running, and calls c and a; the outer
    // run does not go on to a.
    EXPECT_EQ(run("x"), (texts{"call c x", "free b", "call c nested", "call a nested"}));
    EXPECT_EQ(records_in_use(), before - 1);
    EXPECT_EQ(run("y"), (texts{"call c y", "call a y"}));
}

TEST_F(CallbackList, FreeingCallsEachFreeFunctionWithoutData) {
    active = &list;
    add(&a);
    add(&b, record_call, nullptr);
    add(&c, record_call, free_and_run); // runs the list while it is freed
    size_t before = records_in_use();
    events.clear();
    free_callback_list(&list);
    // c is still linked while its free function runs, so the nested run calls it too. b has no
    // free function and leaves no free event.
    EXPECT_EQ(events, (texts{"free c", "call c nested", "call b nested", "call a nested", "free a"}));
    EXPECT_EQ(list.callbacks, nullptr);
    EXPECT_EQ(records_in_use(), before - 3);
}

TEST(CallbackMemory, CountsRecordsAndTheirPages) {
    callback_list list = {};
    size_t num0, bytes0;
    count_memory_in_callbacks(&num0, &bytes0);
    // record_call would dereference the null argument, so this list must not be run.
    for (int i = 0; i < 100; i++) debug_add_to_callback(&list, record_call, nullptr, nullptr);
    size_t num, bytes;
    count_memory_in_callbacks(&num, &bytes);
    EXPECT_EQ(num, num0 + 100);
    // The bytes are a lower bound, since records live in pages that may hold spare room.
    EXPECT_GE(bytes, bytes0 + 100 * sizeof(callback));
    free_callback_list(&list);
    count_memory_in_callbacks(&num, &bytes);
    EXPECT_EQ(num, num0);
}
