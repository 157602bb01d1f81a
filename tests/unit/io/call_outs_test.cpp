/*
 * Exercises the heap of delayed calls directly, without a backend: order by due time, lookup by
 * array or by function, growth, and running what is due. The fixture owns the records, and the
 * heap only links them, so adding, removing and running can be checked through each record's
 * heap_index and args. The called function notes its first argument in ran, which shows the order
 * of the calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/call_outs.h"
#include "platform/clocks.h"
#include "program/callable.h"
#include "runtime/array_stack.h"
#include "support/interpreter_support.h"
#include "values/array.h"

namespace {

// What the called functions saw: their first argument, or -1 without one.
std::vector<INT_TYPE> ran;
INT_TYPE stop_at = -1; // the recorder returns -1 for this argument

// The first argument is read before the pop, which would release it. The tests pass arguments from
// 0 up, so the resting stop_at of -1 matches none of them.
void recorder(int args) {
    INT_TYPE first = args ? Vesk_sp()[-args].u.integer : -1;
    ran.push_back(first);
    pop_n_elems(args);
    push_int(first == stop_at ? -1 : 0);
}

class CallOutTest : public InterpreterTest {
  protected:
    call_out_heap h;
    call_out_storage records[300];
    svalue fn{};

    void SetUp() override {
        init_call_out_heap(&h);
        // Puts every record into the state of one outside the heap, index -1 and no arguments,
        // which TearDown relies on for those a test leaves unused.
        for (call_out_storage &r : records)
            r = {-1, 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        callable *c =
            make_callable(recorder, "recorder", "function(mixed...:mixed)", 0, nullptr, nullptr);
        fn = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
        ran.clear();
        stop_at = -1;
    }
    // The heap goes first, while the records it links are intact; then the arrays they still hold,
    // then the fixture's own reference to the function.
    void TearDown() override {
        exit_call_out_heap(&h);
        for (call_out_storage &r : records)
            if (r.args) free_array(r.args);
        free_svalue(&fn);
        InterpreterTest::TearDown();
    }
    // Adds record i calling the function with argument i (the function
    // given instead when it is set), due after the delay.
    call_out_storage *add(int i, svalue delay, const svalue *function = nullptr) {
        push_svalue(function ? function : &fn);
        push_int(i);
        add_call_out(&h, &records[i], aggregate_array(2), &delay);
        return &records[i];
    }
    // Each record must know its own place, and no parent may be due later than its child. The
    // parent of place i is (i - 1) / 2, so places 5 and 6 both hang below place 2. Equal times are
    // allowed.
    void check_heap_order() {
        for (int i = 0; i < h.count; i++) {
            EXPECT_EQ(h.heap[i]->heap_index, i);
            if (i == 0) continue;
            const vesk_timeval &p = h.heap[(i - 1) / 2]->due, &c = h.heap[i]->due;
            EXPECT_TRUE(p.tv_sec < c.tv_sec || (p.tv_sec == c.tv_sec && p.tv_usec <= c.tv_usec))
                << i;
        }
    }
};

svalue seconds(INT_TYPE n) {
    return {T_INT, 0, {.integer = n}};
}
svalue fraction(FLOAT_TYPE f) {
    return {T_FLOAT, 0, {.float_number = f}};
}

TEST_F(CallOutTest, TheHeapKeepsTheEarliestFirstThroughAddsAndRemovals) {
    // Delays in a scrambled order, some equal, some in the past.
    const int delays[] = {50, 3, 77, -5, 3, 12, 90, 0, 41, 8, 66, 2, 19, 3, 100, -1};
    int n = int(sizeof delays / sizeof delays[0]);
    for (int i = 0; i < n; i++) add(i, seconds(delays[i]));
    check_heap_order();
    // Record 3 has the delay -5, the smallest of the sixteen.
    EXPECT_EQ(h.heap[0], &records[3]);
    // Takes out the root and three others. Of the twelve left, record 15 with the delay -1 is the
    // earliest.
    for (int i : {3, 6, 0, 11}) {
        remove_call_out_record(&h, &records[i]);
        EXPECT_EQ(records[i].heap_index, -1);
        check_heap_order();
    }
    EXPECT_EQ(h.count, n - 4);
    EXPECT_EQ(h.heap[0], &records[15]);
}

TEST_F(CallOutTest, TheDueTimeCarriesMicroseconds) {
    // The due time is counted from the shared time, so that is brought up to date first and
    // compared with below.
    GETTIMEOFDAY(&current_time);
    // 2.75 is exact in binary, so the difference is exactly 2750000 microseconds. When the
    // fractions add up to a million or more, a second must be carried: 600000 + 750000 becomes one
    // second and 350000.
    call_out_storage *co = add(1, fraction(2.75f));
    vesk_timeval now = current_time;
    int64_t due = int64_t(co->due.tv_sec) * 1000000 + co->due.tv_usec;
    int64_t then = int64_t(now.tv_sec) * 1000000 + now.tv_usec;
    EXPECT_EQ(due - then, 2750000);
    EXPECT_LT(co->due.tv_usec, 1000000);
    INT_TYPE left = call_out_seconds_left(co);
    EXPECT_TRUE(left == 2 || left == 3) << left;
}

TEST_F(CallOutTest, ADelayThatIsNoNumberIsFatal) {
    svalue text = {T_STRING, 0, {.string = make_shared_string("soon")}};
    // The death happens in a child process, so the stack and heap here stay as they were and the
    // string is still ours to free.
    EXPECT_DEATH(add(1, text), "Bad timeout to new_call_out!");
    free_svalue(&text);
}

TEST_F(CallOutTest, FindsByTheArrayOrByTheEarliestAddedEqualFunction) {
    svalue other = seconds(7); // any value may stand as the function
    add(1, seconds(10));
    add(2, seconds(5), &other);
    add(3, seconds(1));
    // Borrows the record's array without taking a reference, so it is not freed here.
    svalue by_array = {T_ARRAY, 0, {.array = records[3].args}};
    EXPECT_EQ(find_call_out_record(&h, &by_array), &records[3]);
    // Records 1 and 3 share the function. Record 1 was added first and is found, though record 3
    // is due nine seconds sooner.
    EXPECT_EQ(find_call_out_record(&h, &fn), &records[1]);
    EXPECT_EQ(find_call_out_record(&h, &other), &records[2]);
    svalue missing = seconds(8);
    EXPECT_EQ(find_call_out_record(&h, &missing), nullptr);
    remove_call_out_record(&h, &records[1]);
    EXPECT_EQ(find_call_out_record(&h, &fn), &records[3]);
}

TEST_F(CallOutTest, TheTableGrowsWithTheHeapAndStillFindsEveryCallOut) {
    // The delays fall from 1000 to 872, so each new call-out belongs at the top and has to rise
    // all the way. The last add makes the heap outgrow its first capacity.
    for (int i = 0; i < 129; i++) add(i, seconds(1000 - i));
    EXPECT_EQ(h.capacity, 2 * CALL_OUT_FIRST_CAPACITY);
    EXPECT_EQ(h.hash_order, CALL_OUT_FIRST_HASH_ORDER + 1);
    check_heap_order();
    for (int i = 0; i < 129; i++) {
        svalue key = {T_ARRAY, 0, {.array = records[i].args}};
        ASSERT_EQ(find_call_out_record(&h, &key), &records[i]) << i;
    }
}

TEST_F(CallOutTest, RunsTheDueOnesInDueOrderAndEmptiesSharedArrays) {
    add(1, seconds(-1));
    add(2, seconds(-3));
    add(3, seconds(60));
    add(4, seconds(-2));
    array *held = records[4].args;
    // The second reference makes the array shared by the time the call-out runs.
    held->refs++; // a script keeps the array of one
    EXPECT_EQ(run_due_call_outs(&h), 3);
    EXPECT_EQ(ran, (std::vector<INT_TYPE>{2, 4, 1}));
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(records[4].heap_index, -1);
    // The record is left with an empty array, while the held one keeps its size of two and has its
    // values replaced by 0.
    EXPECT_EQ(records[4].args->size, 0);
    ASSERT_EQ(held->size, 2);
    EXPECT_EQ(held->item[0].type, T_INT);
    EXPECT_EQ(held->item[0].u.integer, 0);
    free_array(held);
}

TEST_F(CallOutTest, MinusOneEndsTheRunWithTheComplementOfTheCount) {
    struct Case {
        INT_TYPE stop_at; // the argument whose call returns -1
        // The complement of the number of calls before the stopping one: ~0 is -1 when the first
        // call stops, ~2 is -3 when two calls came before. The stopping call is out of the heap as
        // well, so three and one of the four remain.
        int result;
        std::vector<INT_TYPE> ran;
        int left;
    } cases[] = {
        {0, -1, {0}, 3},
        {2, ~2, {0, 1, 2}, 1},
    };
    for (const Case &c : cases) {
        // The second case needs an empty heap again; the heap can be filled after this without
        // another init.
        exit_call_out_heap(&h);
        for (call_out_storage &r : records)
            if (r.args) free_array(r.args), r.args = nullptr;
        ran.clear();
        // Delays from -10 to -7 are all past, and make the due order follow the argument.
        for (int i = 0; i < 4; i++) add(int(i), seconds(-10 + i));
        stop_at = c.stop_at;
        EXPECT_EQ(run_due_call_outs(&h), c.result);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(h.count, c.left);
    }
    stop_at = -1;
}

} // namespace
