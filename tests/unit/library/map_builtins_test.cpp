// map, filter and enumerate over every container kind and form of what is
// applied.
#include <gtest/gtest.h>

#include "library/map_builtins.h"
#include "program/builtin_constants.h"
#include "runtime/array_stack.h"
#include "support/operator_test_support.h"

namespace {

// twice(x, extra...): x * 2 plus the extra integers.
void twice(int args) {
    // The arguments are the top args stack slots, the first at -args and the last at -1.
    INT_TYPE sum = 0;
    // Only the first argument has weight 2, so twice(1, 10, 1) is 2 + 10 + 1 = 13.
    for (int i = 0; i < args; i++) sum += Vesk_sp()[i - args].u.integer * (i ? 1 : 2);
    // The arguments must be gone before the result is pushed, so that the call leaves one value in
    // their place.
    pop_n_elems(args);
    push_int(sum);
}

// even(x): 1 for an even integer.
void even(int args) {
    // Read before the pop, while the slot still holds the argument. Further arguments are popped
    // without being looked at.
    INT_TYPE r = Vesk_sp()[-args].u.integer % 2 == 0;
    pop_n_elems(args);
    push_int(r);
}

struct call_case {
    std::vector<std::string> arguments; // "twice" and "even" name the test functions
    const char *expected;
};

class MapTest : public OperatorTest {
protected:
    // The test functions are added to the builtin constants, so that table has to exist first.
    // They are later fetched from it by name.
    void SetUp() override {
        init_builtin_constants();
        add_efun("twice", twice, "function(int, int ... : int)", 0);
        add_efun("even", even, "function(int : int)", 0);
    }
    void TearDown() override {
        exit_builtin_constants();
        OperatorTest::TearDown();
    }

    // Runs f over the arguments; the test functions are pushed by name.
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            // A builtin function cannot be written in the notation, so the list is split around
            // its name: run pushes what comes before, and the callback pushes the function and
            // what comes after.
            std::vector<std::string> before, after;
            bool seen = false;
            std::string function;
            for (const std::string &a : c.arguments) {
                // A row may name one function. A second name would replace the first and be
                // missing from the argument count.
                if (a == "twice" || a == "even") {
                    seen = true;
                    function = a;
                } else {
                    (seen ? after : before).push_back(a);
                }
            }
            ASSERT_TRUE(seen || after.empty());
            // The callback gets the number of values run has already pushed, and with no function
            // named it passes that straight on.
            std::string result = run(before, [&](int n) {
                if (!seen) return f(n);
                // Goes on top of the values from before, which keeps the order of the row.
                push_svalue(simple_mapping_string_lookup(get_builtin_constants(), function.c_str()));
                for (const std::string &a : after) {
                    size_t pos = 0;
                    push_parsed(a, pos);
                }
                // For ({ 1, 2 }), twice, 10, 1 this is 1 + 1 + 2 = 4 arguments.
                f(n + 1 + int(after.size()));
            });
            EXPECT_EQ(result, c.expected);
        }
    }
};

TEST_F(MapTest, MapOverEveryKindAndFormOfFunction) {
    expect_calls(f_map, {
                            {{"({ 1, 2, 3 })", "twice"}, "({ 2, 4, 6 })"},
                            {{"({ 1, 2 })", "twice", "10", "1"}, "({ 13, 15 })"},
                            {{"({ })", "twice"}, "({ })"},
                            {{"([ \"a\": 1, \"b\": 2 ])", "twice"}, "([ \"a\": 2, \"b\": 4 ])"},
                            {{"(< 1, 2 >)", "twice"}, "(< 2, 4 >)"},
                            {{"\"ab\"", "twice"}, "\"\\u00c2\\u00c4\""},
                            {{"({ 1, 2 })", "([ 1: \"x\" ])"}, "({ \"x\", 0 })"},
                            {{"({ 1, 2 })", "(< 2 >)"}, "({ 0, 1 })"},
                            {{"({ F, P })", "\"`+\"", "1"}, "({ \"`+(1)\", 0 })"},
                            {{"\"ab\"", "([ 97: \"x\" ])"},
                             "Can only cast array(int) to string, item 0 is not an integer: \"x\"\n"},
                            {{"1", "0"}, "Bad argument 1 to map(). Expected array|mapping|program|function|multiset|string|object.\n"},
                            {{"P", "0"}, "Bad argument 1 to map(). Expected object that works in map.\n"},
                            {{"({ 1 })", "1.5"},
                             "Bad argument 2 to map(). Expected function|program|object|string|int(0..0)|multiset.\n"},
                            {{}, "Too few arguments to map(). Expected at least 1 (got 0).\n"},
                        });
}

TEST_F(MapTest, MapWithoutAFunctionCallsTheElements) {
    svalue *f = simple_mapping_string_lookup(get_builtin_constants(), "twice");
    // The array of functions cannot be written in the notation, so run starts with no arguments
    // and the callback builds all three.
    std::string result = run({}, [f](int) {
        push_svalue(f);
        push_svalue(f);
        // Takes the two functions just pushed off the stack and into one array, which is then
        // pushed as the first argument.
        array *a = aggregate_array(2);
        push_array(a);
        // A zero in the place of the function makes map call the elements themselves with the
        // extra arguments, here twice(5) = 10 for both.
        push_int(0);
        push_int(5);
        f_map(3);
    });
    EXPECT_EQ(result, "({ 10, 10 })");
}

TEST_F(MapTest, AProgramIsSeenThroughItsConstants) {
    // The constants go into the program being built, so they must be added before it is ended.
    debug_start_new_program(__LINE__, "constants.cpp");
    add_integer_constant("one", 1, 0);
    add_integer_constant("two", 2, 0);
    program *p = debug_end_program();
    svalue *f = simple_mapping_string_lookup(get_builtin_constants(), "twice");
    svalue *e = simple_mapping_string_lookup(get_builtin_constants(), "even");
    struct program_case {
        svalue *function;
        void (*selector)(int);
        const char *expected;
    };
    // map gives the constants' names with the mapped values, 1 and 2 becoming 2 and 4. filter
    // tests the values and keeps the unchanged entry, so only two stays.
    for (auto [function, selector, expected] : {program_case{f, f_map, "([ \"one\": 2, \"two\": 4 ])"},
                                                program_case{e, f_filter, "([ \"two\": 2 ])"}}) {
        EXPECT_EQ(run({}, [&](int) {
                      // The value on the stack owns a reference that goes away with the call.
                      // Without this one the first pass would use up the test's own, and the
                      // second would work on a freed program.
                      p->refs++;
                      *Vesk_sp()++ = svalue{T_PROGRAM, 0, {.program = p}};
                      push_svalue(function);
                      selector(2);
                  }),
                  expected);
    }
    do_free_program(p);
}

// An array as second argument is a mask read position by position, so ({ 1, 0, F }) keeps the
// first and third elements, and its size must equal that of the first. Mappings are filtered by
// value and keep their keys. In abcd the even codes are 98 and 100, which leaves bd.
TEST_F(MapTest, FilterKeepsTheTrueEntries) {
    expect_calls(f_filter, {
                               {{"({ 1, 2, 3, 4 })", "even"}, "({ 2, 4 })"},
                               {{"({ 1, 2, 3 })", "({ 1, 0, F })"}, "({ 1, 3 })"},
                               {{"({ 1, 2, 3 })", "({ 1, 0 })"},
                                "Bad argument 2 to filter(). Expected array of same size as the first.\n"},
                               {{"([ \"a\": 1, \"b\": 2 ])", "even"}, "([ \"b\": 2 ])"},
                               {{"(< 1, 2, 4 >)", "even"}, "(< 2, 4 >)"},
                               {{"\"abcd\"", "even"}, "\"bd\""},
                               {{"({ })", "even"}, "({ })"},
                               {{"P", "even"},
                                "Bad argument 1 to filter(). Expected array|mapping|program|function|multiset|string|object "
                                "that can be cast to array, multiset or mapping.\n"},
                           });
}

// The arguments are count, step and start, with step 1 and start 0 by default, so 3, 2, 5 gives 5,
// 7, 9. Sums past 32 bits go on as big integers: 2 * 2147483647 prints as b:4294967294. Strings
// are joined by the same addition. A function takes its place and gets the previous value and the
// step: twice(0, 1) = 1, then twice(1, 1) = 3.
TEST_F(MapTest, EnumerateBuildsSequences) {
    expect_calls(f_enumerate, {
                                  {{"3"}, "({ 0, 1, 2 })"},
                                  {{"3", "2", "5"}, "({ 5, 7, 9 })"},
                                  {{"0"}, "({ })"},
                                  {{"3", "0.5"}, "({ 0.0, 0.5, 1.0 })"},
                                  {{"3", "1", "0.25"}, "({ 0.25, 1.25, 2.25 })"},
                                  {{"3", "2147483647"}, "({ 0, 2147483647, b:4294967294 })"},
                                  {{"3", "1", "2147483647"}, "({ 2147483647, b:2147483648, b:2147483649 })"},
                                  {{"3", "\"a\"", "\"b\""}, "({ \"b\", \"ba\", \"baa\" })"},
                                  {{"3", "1", "0", "twice"}, "({ 0, 1, 3 })"},
                                  {{"-1"}, "Bad argument 1 to enumerate(). Expected int(0..).\n"},
                                  {{}, "Too few arguments to enumerate(). Expected at least 1 (got 0).\n"},
                              });
}

} // namespace
