// reverse, sort, uniq_array, splice, everynth, transpose and permute.
#include <gtest/gtest.h>

#include "library/reshape_builtins.h"
#include "support/operator_test_support.h"

namespace {

struct call_case {
    std::vector<std::string> arguments;
    const char *expected;
};

class ReshapeTest : public OperatorTest {
protected:
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            // An error comes back from run() as its message, so refused calls stand in the same
            // tables as results.
            EXPECT_EQ(run(c.arguments, f), c.expected);
        }
    }
};

TEST_F(ReshapeTest, Reverse) {
    // An integer has its 32 bits reversed and is read as signed: bit 0 becomes bit 31, so 1 gives
    // -2147483648, and bits 1 and 2 of 6 become bits 30 and 29, giving 1073741824 + 536870912 =
    // 1610612736. For strings and arrays the range includes both ends, and ends outside the value
    // are cut to fit: -4 to 9 covers all of "abc". A start past the end, or after the last
    // position, changes nothing.
    expect_calls(f_reverse, {
                                {{"1"}, "-2147483648"},
                                {{"6"}, "1610612736"},
                                {{"({ 1, 2, 3, 4 })"}, "({ 4, 3, 2, 1 })"},
                                {{"({ 1, 2, 3, 4 })", "1", "2"}, "({ 1, 3, 2, 4 })"},
                                {{"({ 1, 2, 3 })", "5"}, "({ 1, 2, 3 })"},
                                {{"\"abcde\"", "1", "3"}, "\"adcbe\""},
                                {{"\"abc\"", "-4", "9"}, "\"cba\""},
                                {{"\"abc\"", "2", "1"}, "\"abc\""},
                                {{"\"a\\u0100c\""}, "\"c\\u0100a\""},
                                {{"\"\""}, "\"\""},
                                {{"1.5"}, "Bad argument 1 to reverse(). Expected string|int|array.\n"},
                            });
}

TEST_F(ReshapeTest, ReverseOfASharedArrayLeavesItAlone) {
    run({"({ 1, 2, 3 })"}, [](int n) {
        array *a = Vesk_sp()[-1].u.array;
        // The second reference makes the array shared, so reversing it in place would be seen
        // here. The function has to build a new one, and the first element must still be 1.
        a->refs++;
        f_reverse(n);
        EXPECT_EQ(render_value(&Vesk_sp()[-1]), "({ 3, 2, 1 })");
        EXPECT_EQ(render_value(&a->item[0]), "1");
        free_array(a);
    });
}

TEST_F(ReshapeTest, Sort) {
    // Integers come before strings in a mixed array.
    expect_calls(f_sort, {
                             {{"({ 3, 1, 2 })"}, "({ 1, 2, 3 })"},
                             {{"({ \"b\", \"a\", 1 })"}, "({ 1, \"a\", \"b\" })"},
                             {{"({ })"}, "({ })"},
                             {{"({ 2, 1 })", "1"}, "Bad argument 2 to sort(). Expected array.\n"},
                             {{"({ 2, 1 })", "({ 1 })"}, "Argument 2 has wrong size.\n"},
                             {{}, "Too few arguments to sort(). Expected at least 1 (got 0).\n"},
                         });
    // The further arrays follow the first one's permutation, equal keys in
    // their order.
    run({"({ 2, 1, 2, 0 })", "({ \"a\", \"b\", \"c\", \"d\" })"}, [](int n) {
        // The sort pops its arguments and leaves the first array, so the second is held through a
        // copy with its own reference. It is reordered in place, and the copy shows the change.
        svalue second = Vesk_sp()[-1];
        add_ref_svalue(&second);
        f_sort(n);
        EXPECT_EQ(render_value(&Vesk_sp()[-1]), "({ 0, 1, 2, 2 })");
        // The keys 2, 1, 2, 0 sort into the positions 3, 1, 0, 2, which turns a, b, c, d into d,
        // b, a, c. The two equal keys keep a before c.
        EXPECT_EQ(render_value(&second), "({ \"d\", \"b\", \"a\", \"c\" })");
        free_svalue(&second);
    });
}

TEST_F(ReshapeTest, UniqSpliceEverynth) {
    // The first occurrence of each value stays, in its original place in the order. The error
    // message uses the name uniq().
    expect_calls(f_uniq_array, {
                                   {{"({ 3, 1, 3, 2, 1 })"}, "({ 3, 1, 2 })"},
                                   {{"({ })"}, "({ })"},
                                   {{"1"}, "Bad argument 1 to uniq(). Expected array.\n"},
                               });
    // The elements are taken in turn from each array, and with no arrays the result is empty.
    expect_calls(f_splice, {
                               {{"({ 1, 2, 3 })", "({ \"a\", \"b\" })"}, "({ 1, \"a\", 2, \"b\" })"},
                               {{}, "({ })"},
                               {{"({ 1 })", "2"}, "Bad argument 2 to splice(). Expected array.\n"},
                           });
    // The second argument is the step and the third the start, by default 2 and 0. Step 2 from
    // position 1 takes positions 1 and 3, which hold 2 and 4. A start past the end gives an empty
    // array, and a step of 0 is refused with the same message as a negative start.
    expect_calls(f_everynth, {
                                 {{"({ 1, 2, 3, 4, 5 })"}, "({ 1, 3, 5 })"},
                                 {{"({ 1, 2, 3, 4, 5 })", "2", "1"}, "({ 2, 4 })"},
                                 {{"({ 1, 2, 3 })", "1", "0"}, "({ 1, 2, 3 })"},
                                 {{"({ 1, 2, 3 })", "1", "5"}, "({ })"},
                                 {{"({ 1 })", "1", "-1"}, "Argument negative.\n"},
                                 {{"({ 1 })", "0"}, "Argument negative.\n"},
                             });
}

TEST_F(ReshapeTest, TransposeAndPermute) {
    // Three rows of two become two rows of three. Rows without elements leave no columns, so the
    // result is empty, and rows of unequal size are refused.
    expect_calls(f_transpose, {
                                  {{"({ ({ 1, 2 }), ({ 3, 4 }), ({ 5, 6 }) })"}, "({ ({ 1, 3, 5 }), ({ 2, 4, 6 }) })"},
                                  {{"({ ({ }), ({ }) })"}, "({ })"},
                                  {{"({ })"}, "({ })"},
                                  {{"({ ({ 1 }), ({ }) })"}, "The array given as argument 1 to transpose must "
                                                             "contain arrays of the same size.\n"},
                                  {{"({ 1 })"}, "Bad argument 1 to transpose(). Expected array(array).\n"},
                                  {{"1"}, "Bad argument 1 to transpose(). Expected array(array).\n"},
                              });
    // Three elements have six orders, numbered from 0 to 5. Number 0 leaves the array as it is, 1
    // swaps the first two elements, and negative numbers are refused.
    expect_calls(f_permute, {
                                {{"({ 1, 2, 3 })", "0"}, "({ 1, 2, 3 })"},
                                {{"({ 1, 2, 3 })", "1"}, "({ 2, 1, 3 })"},
                                {{"({ 1, 2, 3 })", "5"}, "({ 3, 1, 2 })"},
                                {{"({ 1, 2, 3 })", "-1"}, "Only positive permutations are allowed.\n"},
                                {{"({ 1 })"}, "Too few arguments to permute(). Expected at least 2 (got 1).\n"},
                                {{"1", "1"}, "Bad argument 1 to permute(). Expected array.\n"},
                            });
}

} // namespace
