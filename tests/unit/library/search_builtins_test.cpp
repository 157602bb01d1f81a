// search, has_prefix and has_suffix over strings, arrays, mappings and
// objects.
#include <gtest/gtest.h>

#include "library/search_builtins.h"
#include "support/operator_test_support.h"

namespace {

// The state of the iterator class: its position over three values.
int iterator_position;
// Position 2 holds the last value. iterator_value has no bounds check, so it must not be called
// once iterator_next has answered 0, when the position is 3.
constexpr INT_TYPE iterator_values[] = {7, 8, 9};

// Native functions here take their arguments off the stack and leave one result. Callers compute n
// from the argument slots before this pops them.
void answer(int args, INT_TYPE n) {
    pop_n_elems(args);
    push_int(n);
}
void iterator_value(int args) { answer(args, iterator_values[iterator_position]); }
// The position moves first, then is tested: from 0 the answers are 1, 1 and 0.
void iterator_next(int args) { answer(args, ++iterator_position < 3); }
// Tenfold, so that a search that returned the raw position instead of the index would fail: value
// 8 at position 1 gives 10.
void iterator_index(int args) { answer(args, iterator_position * 10); }
// Takes a plain position, not the tenfold number that iterator_index gives.
void iterator_set_index(int args) {
    iterator_position = int(Vesk_sp()[-args].u.integer);
    answer(args, 0);
}
// _search(needle, start...): needle + 100 times the number of arguments.
void own_search(int args) { answer(args, Vesk_sp()[-args].u.integer + 100 * args); }
// An object of three characters "abc".
void text_sizeof(int args) { answer(args, 3); }
// Valid for 0 to 2; the result is a character code, such as 98 for index 1.
void text_index(int args) { answer(args, "abc"[Vesk_sp()[-args].u.integer]); }
// Answers with a string where a character code is wanted, to reach the error path of has_prefix.
void text_bad_index(int args) {
    pop_n_elems(args);
    push_string(make_shared_string("a"));
}

// Arguments are written as source text, so a string carries its own quotes. The expected text is
// either the printed result or the message of the error raised.
struct call_case {
    std::vector<std::string> arguments;
    const char *expected;
};

class SearchTest : public OperatorTest {
protected:
    // Runs each row even after a failure, as EXPECT_EQ does not stop the loop; the trace shows the
    // arguments of the row that failed.
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            EXPECT_EQ(run(c.arguments, f), c.expected);
        }
    }
};

TEST_F(SearchTest, StringsArraysAndMappings) {
    // In "xyzxyz" the z at 2 lies before start 3, so the answer is 5. An empty needle is found at
    // the start itself, and a start equal to the length is allowed. A mapping is searched by value
    // and gives the key; a miss there prints as u, not -1.
    expect_calls(f_search, {
                               {{"\"xyzxyz\"", "\"z\"", "3"}, "5"},
                               {{"\"xyzxyz\"", "\"yz\"", "2"}, "4"},
                               {{"\"abc\"", "\"\""}, "0"},
                               {{"\"abc\"", "\"\"", "2"}, "2"},
                               {{"\"abc\"", "98"}, "1"},
                               {{"\"abc\"", "300"}, "-1"},
                               {{"\"a\\u0100\"", "256"}, "1"},
                               {{"\"a\\u0100\"", "\"\\u0100\""}, "1"},
                               {{"\"abc\"", "\"x\"", "3"}, "-1"},
                               {{"({ 1, 2, 1 })", "1", "1"}, "2"},
                               {{"({ 1, 2 })", "3"}, "-1"},
                               {{"([ \"a\": 1, \"b\": 2 ])", "2"}, "\"b\""},
                               {{"([ \"a\": 1 ])", "2"}, "u"},
                           });
}

TEST_F(SearchTest, BadSearchesRaise) {
    // Start 4 is past the three characters of "abc", while start 3 is accepted in the test above.
    expect_calls(f_search,
                 {
                     {{"\"abc\""}, "Too few arguments to search(). Expected at least 2 (got 1).\n"},
                     {{"\"abc\"", "\"x\"", "4"}, "Start must not be greater than the length of the string.\n"},
                     {{"({ 1, 2 })", "2", "-1"}, "Start must be greater or equal to zero.\n"},
                     {{"({ 1, 2 })", "2", "\"a\""}, "Bad argument 3 to search(). Expected int.\n"},
                     {{"\"abc\"", "1.5"}, "Bad argument 2 to search(). Expected string | int.\n"},
                     {{"1", "1"}, "Bad argument 1 to search(). Expected string|array|mapping|object.\n"},
                     {{"P", "1"}, "Bad argument 1 to search(). Expected string|array|mapping|object.\n"},
                 });
}

class SearchObjectTest : public SearchTest {
protected:
    // Shared by the tests of the suite and null until SetUpTestSuite has built them.
    static inline program *searching = nullptr, *iterating = nullptr, *without_set_index = nullptr,
                          *text = nullptr, *bad_text = nullptr;
    // Methods can be added only between the start and the end of the program. All get the same
    // loose type, so any argument count is accepted.
    static program *make(std::initializer_list<std::pair<const char *, identifier_native_function *>> methods) {
        debug_start_new_program(__LINE__, "search_classes.cpp");
        for (auto [name, f] : methods) vesk_add_function2(name, f, "function(mixed ... : mixed)", 0, 0);
        return debug_end_program();
    }
    static void SetUpTestSuite() {
        SearchTest::SetUpTestSuite();
        // searching is assigned first, so a non-null value means an earlier set-up has already
        // built the classes.
        if (searching) return;
        searching = make({{"_search", own_search}});
        iterating = make({{"value", iterator_value}, {"next", iterator_next}, {"index", iterator_index},
                          {"set_index", iterator_set_index}});
        // Differs from iterating only in lacking set_index, which shows when search depends on
        // that method.
        without_set_index = make({{"value", iterator_value}, {"next", iterator_next}, {"index", iterator_index}});
        text = make({{"_sizeof", text_sizeof}, {"`[]", text_index}});
        bad_text = make({{"_sizeof", text_sizeof}, {"`[]", text_bad_index}});
    }
    // Runs f with a new object of the class first, then the arguments.
    static std::string with_object(program *p, const std::vector<std::string> &rest, void (*f)(int)) {
        // The position is global and an earlier search leaves it moved, so each call has to start
        // from 0.
        iterator_position = 0;
        return run(rest, [p, f](int n) {
            object *o = fast_clone_object(p);
            svalue *first = Vesk_sp() - n;
            // Copies from the top down, so no slot is overwritten before it has been moved. With n
            // = 2, slot 1 goes to slot 2, then slot 0 to slot 1, and slot 0 is free for the
            // object.
            for (svalue *v = Vesk_sp(); v > first; v--) v[0] = v[-1];
            *first = svalue{T_OBJECT, 0, {.object = o}};
            // The object counts as one more argument, hence n + 1 in the call below.
            Vesk_sp()++;
            f(n + 1);
        });
    }
};

TEST_F(SearchObjectTest, ObjectsAnswerThroughTheirMethods) {
    // 105 is 5 + 100 * 1: _search gets the needle without the object. With a start it gets two
    // arguments, giving 205.
    EXPECT_EQ(with_object(searching, {"5"}, f_search), "105");
    EXPECT_EQ(with_object(searching, {"5", "0"}, f_search), "205");
    EXPECT_EQ(with_object(iterating, {"8"}, f_search), "10");
    EXPECT_EQ(with_object(iterating, {"6"}, f_search), "u");
    // 7 stands at position 0, so starting at 1 misses it; 9 at position 2 is still found, with
    // index 20.
    EXPECT_EQ(with_object(iterating, {"7", "1"}, f_search), "u");
    EXPECT_EQ(with_object(iterating, {"9", "1"}, f_search), "20");
    // set_index is called only when a start is given, so the same class can be searched without
    // one below.
    EXPECT_EQ(with_object(without_set_index, {"9", "1"}, f_search), "Cannot call unknown function \"set_index\".\n");
    EXPECT_EQ(with_object(without_set_index, {"9"}, f_search), "20");
}

TEST_F(SearchObjectTest, AnObjectPrefixIsReadThroughSizeofAndIndexing) {
    EXPECT_EQ(with_object(text, {"\"ab\""}, f_has_prefix), "1");
    EXPECT_EQ(with_object(text, {"\"abc\""}, f_has_prefix), "1");
    EXPECT_EQ(with_object(text, {"\"abd\""}, f_has_prefix), "0");
    // Four characters cannot be a prefix of an object whose _sizeof is 3.
    EXPECT_EQ(with_object(text, {"\"abcd\""}, f_has_prefix), "0");
    EXPECT_EQ(with_object(bad_text, {"\"a\""}, f_has_prefix), "Unexepected value returned from index operator.\n");
}

TEST_F(SearchTest, AffixTests) {
    // Strings of different character widths are compared by character: a wide needle never matches
    // narrow text, but a wide text can have a narrow or wide prefix.
    expect_calls(f_has_prefix, {
                                   {{"\"abc\"", "\"\""}, "1"},
                                   {{"\"abc\"", "\"ab\""}, "1"},
                                   {{"\"ab\"", "\"abc\""}, "0"},
                                   {{"\"abc\"", "\"\\u0100\""}, "0"},
                                   {{"\"\\u0100ab\"", "\"\\u0100a\""}, "1"},
                                   {{"\"\\u0100ab\"", "\"\\u0100b\""}, "0"},
                                   {{"\"\\u0100ab\"", "\"\\u0100\""}, "1"},
                               });
    // The needle is compared with the end of the text: "bc" ends "abc", "ab" only begins it. An
    // empty suffix matches.
    expect_calls(f_has_suffix, {
                                   {{"\"abc\"", "\"bc\""}, "1"},
                                   {{"\"abc\"", "\"ab\""}, "0"},
                                   {{"\"bc\"", "\"abc\""}, "0"},
                                   {{"\"a\\u0100b\"", "\"b\""}, "1"},
                                   {{"\"abc\"", "\"\""}, "1"},
                               });
}

TEST_F(SearchTest, BadAffixCallsRaise) {
    EXPECT_EQ(run({"1", "\"a\""}, f_has_prefix), "Bad argument 1 to has_prefix(). Expected string|object.\n");
    EXPECT_EQ(run({"\"a\"", "1"}, f_has_prefix), "Bad argument 2 to has_prefix(). Expected string.\n");
    // has_prefix accepts an object and fails only when it needs _sizeof; has_suffix refuses the
    // object by type.
    EXPECT_EQ(run({"P", "\"a\""}, f_has_prefix), "Object in argument 1 lacks lfun::_sizeof().\n");
    EXPECT_EQ(run({"P", "\"a\""}, f_has_suffix), "Bad argument 1 to has_suffix(). Expected string.\n");
    EXPECT_EQ(run({"\"a\""}, f_has_suffix), "Too few arguments to has_suffix(). Expected at least 2 (got 1).\n");
}

} // namespace
