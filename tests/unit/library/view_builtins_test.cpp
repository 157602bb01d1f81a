// indices, values, types, rows, has_index and has_value over each kind.
#include <gtest/gtest.h>

#include "library/view_builtins.h"
#include "support/operator_test_support.h"
#include "types/type_printing.h"

namespace {

// Runs the functions that look into containers on operands written as source text and compares the
// rendered result, or the error message, with the expected text. A table row holds the operands
// and that one text, and expect_calls runs a whole table through one function. Where rendered text
// is not enough, a lambda is run in place of the function and inspects the stack itself. In
// rendered results "u" stands for an undefined value.
struct call_case {
    std::vector<std::string> arguments;
    const char *expected;
};

class ViewTest : public OperatorTest {
protected:
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            // The operands are joined into the trace so that a failure names its row.
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            EXPECT_EQ(run(c.arguments, f), c.expected);
        }
    }
};

TEST_F(ViewTest, IndicesAndValuesCorrespond) {
    // Arrays and strings have their positions as indices, and an empty one gives an empty array. A
    // multiset has its members as indices, in sorted order, so (< 3, 1 >) gives 1 before 3.
    expect_calls(f_indices, {
                                {{"({ 5, 6 })"}, "({ 0, 1 })"},
                                {{"\"ab\""}, "({ 0, 1 })"},
                                {{"\"\""}, "({ })"},
                                {{"({ })"}, "({ })"},
                                {{"(< 3, 1 >)"}, "({ 1, 3 })"},
                                {{"1"}, "Bad argument 1 to indices(). Expected "
                                        "string|array|mapping|multiset|object|program|function.\n"},
                                {{}, "Too few arguments to indices(). Expected at least 1 (got 0).\n"},
                            });
    expect_calls(f_values, {
                               {{"({ 5, 6 })"}, "({ 5, 6 })"},
                               {{"\"a\\u0100\""}, "({ 97, 256 })"},
                               {{"(< 3, 1 >)"}, "({ 1, 1 })"},
                               {{"2.5"}, "Bad argument 1 to values(). Expected "
                                         "string|array|mapping|multiset|object|program|function.\n"},
                           });
    // The order of a mapping's entries is not relied on. Instead each key from indices is looked
    // up in the mapping, and the value found must equal the one at the same position in values.
    std::string keys = run({"([ \"a\": 1, \"b\": 2, \"c\": 3 ])"}, [](int n) {
        // The pointer names the mapping's stack slot. It stays valid because the later pushes go
        // above it.
        svalue *m = Vesk_sp() - 1;
        push_svalue(m);
        f_indices(1);
        push_svalue(m);
        f_values(1);
        array *k = Vesk_sp()[-2].u.array, *v = Vesk_sp()[-1].u.array;
        for (int i = 0; i < k->size; i++) {
            EXPECT_EQ(low_mapping_lookup(m->u.mapping, &k->item[i])->u.integer, v->item[i].u.integer);
        }
        // Dropping the two arrays leaves the mapping on top as the result, which also shows that
        // neither function changed it.
        pop_n_elems(2);
        (void)n;
    });
    EXPECT_EQ(keys, "([ \"a\": 1, \"b\": 2, \"c\": 3 ])");
}

TEST_F(ViewTest, TypesGiveOneTypePerEntry) {
    // Each value has two entries, so two types are expected. Strings and multisets give int for
    // each entry, while arrays and mappings give mixed even when the entries are all of one type.
    const std::pair<const char *, const char *> cases[] = {
        {"({ \"a\", \"b\" })", "mixed"}, {"\"ab\"", "int"}, {"(< 1, 2 >)", "int"}, {"([ 1: 2, 3: 4 ])", "mixed"}};
    for (auto [value, type] : cases) {
        SCOPED_TRACE(value);
        run({value}, [type](int n) {
            f_types(n);
            array *a = Vesk_sp()[-1].u.array;
            ASSERT_EQ(a->size, 2);
            // The array's type_field must say that it holds types and nothing else.
            EXPECT_EQ(a->type_field, BIT_TYPE);
            for (int i = 0; i < 2; i++) {
                vesk_string *text = describe_type_string(a->item[i].u.type);
                EXPECT_EQ(text_of(text), type);
                free_string(text);
            }
        });
    }
}

TEST_F(ViewTest, RowsIndexByEachElement) {
    // The result follows the order of the index array, not that of the container: "b", "x", "a"
    // gives 2, undefined, 1. A missing key is undefined and not an error. A multiset gives 1 for a
    // member and undefined for anything else.
    expect_calls(f_rows, {
                             {{"([ \"a\": 1, \"b\": 2 ])", "({ \"b\", \"x\", \"a\" })"}, "({ 2, u, 1 })"},
                             {{"({ 5, 6, 7 })", "({ 2, 0 })"}, "({ 7, 5 })"},
                             {{"\"abc\"", "({ 1 })"}, "({ 98 })"},
                             {{"(< 1 >)", "({ 1, 2 })"}, "({ 1, u })"},
                             {{"({ 5 })", "1"}, "Bad argument 2 to rows(). Expected array.\n"},
                         });
}

TEST_F(ViewTest, RowsOfASharedIndexArrayLeaveItAlone) {
    run({"({ 5, 6, 7 })", "({ 2, 0 })"}, [](int n) {
        array *wanted = Vesk_sp()[-1].u.array;
        // The second reference makes the index array shared, so f_rows may not build its result
        // inside it. Were it overwritten, item 0 would read 7 instead of 2. The reference also
        // keeps the array alive for the checks after the call.
        wanted->refs++;
        f_rows(n);
        EXPECT_NE(Vesk_sp()[-1].u.array, wanted);
        EXPECT_EQ(render_value(&wanted->item[0]), "2");
        free_array(wanted);
    });
}

TEST_F(ViewTest, Membership) {
    // An array index counts only from 0 to the size less one, so for two items 2 and -1 are both
    // absent, and a float is no index even when it is whole. A mapping key is present even if its
    // value is 0.
    expect_calls(f_has_index, {
                                  {{"({ 5, 6 })", "1"}, "1"},
                                  {{"({ 5, 6 })", "2"}, "0"},
                                  {{"({ 5, 6 })", "1.0"}, "0"},
                                  {{"({ 5, 6 })", "-1"}, "0"},
                                  {{"\"ab\"", "1"}, "1"},
                                  {{"([ \"a\": 0 ])", "\"a\""}, "1"},
                                  {{"([ \"a\": 0 ])", "\"b\""}, "0"},
                                  {{"(< 3 >)", "3"}, "1"},
                                  {{"1", "1"}, "Bad argument 1 to has_index(). Expected "
                                               "string|array|mapping|multiset|object|program.\n"},
                                  {{"1"}, "Too few arguments to has_index(). Expected at least 2 (got 1).\n"},
                              });
    // A string is searched for a substring or for a character code, 99 being "c". A multiset's
    // values are the 1s of its members, so (< 3 >) has the value 1 but not 3, and an empty one
    // does not have 1 either.
    expect_calls(f_has_value, {
                                  {{"({ 5, 6 })", "6"}, "1"},
                                  {{"({ 5, 6 })", "7"}, "0"},
                                  {{"\"abc\"", "\"bc\""}, "1"},
                                  {{"\"abc\"", "99"}, "1"},
                                  {{"\"abc\"", "\"x\""}, "0"},
                                  {{"([ \"a\": 0 ])", "0"}, "1"},
                                  {{"([ \"a\": 0 ])", "1"}, "0"},
                                  {{"(< 3 >)", "1"}, "1"},
                                  {{"(< 3 >)", "3"}, "0"},
                                  {{"(< >)", "1"}, "0"},
                                  {{"1", "1"},
                                   "Bad argument 1 to has_value(). Expected string|array|mapping|object|program.\n"},
                              });
}

} // namespace
