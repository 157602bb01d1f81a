// The script functions over values: equality, aggregation, deep copies, the
// hashes, the argument count and the global constants.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "library/value_builtins.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"

namespace {

// Calls the value functions directly with arguments placed on the interpreter stack and checks the
// value or the error message that comes back. The call helper folds both outcomes into one svalue,
// and int_result and error_result then unpack it and release what it holds. Arguments give up
// their references to the call, so a value prepared for a test is used once. Only the test of
// add_constant needs the table of global constants, and it creates and removes that table itself.
class ValueBuiltinsTest : public ClassTest {};

// The length comes from the std::string, so zero bytes inside the text are kept.
svalue text_value(const std::string &text) {
    return string_value(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
}

// Calls the function with the values (their references move onto the
// stack) and returns its result (the integer 0 when it leaves none), or the
// error message prefixed by "error: ".
template <class F> svalue call(F f, std::vector<svalue> values) {
    svalue result = {T_INT, 0, {.integer = 0}};
    std::string message = error_of([&] {
        // The depth is taken before the arguments go on. A function that consumes them and leaves
        // nothing ends at the same depth, and the result then stays at the integer 0.
        ptrdiff_t depth = vesk_stack_depth();
        for (const svalue &v : values) *Vesk_sp()++ = v;
        f(int(values.size()));
        // The result is moved off the stack with its reference, so the caller has to free it if it
        // is a string or a container.
        if (vesk_stack_depth() > depth) result = *--Vesk_sp();
    });
    if (!message.empty()) return text_value("error: " + message);
    return result;
}

INT_TYPE int_result(svalue v) {
    EXPECT_EQ(v.type, T_INT);
    // A wrong type has already failed the expectation. The value is freed so that it does not
    // leak, and -1 is returned to let the test go on. Integers hold no reference and need no
    // freeing.
    if (v.type != T_INT) {
        free_svalue(&v);
        return -1;
    }
    return v.u.integer;
}

std::string error_result(svalue v) {
    // Any result that is not a string means the call did not raise, which yields a text that
    // matches none of the expected messages.
    if (v.type != T_STRING) {
        free_svalue(&v);
        return "(no error)";
    }
    std::string r = text_of(v.u.string);
    free_svalue(&v);
    return r;
}

TEST_F(ValueBuiltinsTest, EqualComparesAtEveryDepth) {
    // The two arrays are separate allocations, so the answer 1 shows that contents are compared
    // and not addresses.
    EXPECT_EQ(int_result(call(f_equal, {array_value(int_array({1, 2})), array_value(int_array({1, 2}))})), 1);
    EXPECT_EQ(int_result(call(f_equal, {array_value(int_array({1, 2})), array_value(int_array({1, 3}))})), 0);
    EXPECT_EQ(int_result(call(f_equal, {text_value("a"), text_value("a")})), 1);
    EXPECT_EQ(error_result(call(f_equal, {int_value(1)})),
              "error: Too few arguments to equal(). Expected at least 2 (got 1).\n");
    EXPECT_EQ(error_result(call(f_equal, {int_value(1), int_value(1), int_value(1)})),
              "error: Too many arguments to equal(). Expected at most 2 (got 3).\n");
}

TEST_F(ValueBuiltinsTest, AggregateMakesAnArrayOfTheArgumentsInOrder) {
    svalue r = call(debug_f_aggregate, {int_value(3), text_value("x"), int_value(5)});
    ASSERT_EQ(r.type, T_ARRAY);
    ASSERT_EQ(r.u.array->size, 3);
    EXPECT_EQ(r.u.array->item[0].u.integer, 3);
    EXPECT_EQ(text_of(r.u.array->item[1].u.string), "x");
    EXPECT_EQ(r.u.array->item[2].u.integer, 5);
    free_svalue(&r);
}

TEST_F(ValueBuiltinsTest, CopyValueCopiesAContainerMetTwiceOnce) {
    mapping *m = allocate_mapping(1);
    svalue key = int_value(1);
    mapping_insert(m, &key, &key);
    svalue mv = {T_MAPPING, 0, {.mapping = m}};
    array *a = array_of({mv, mv});
    // The array holds its own references to the mapping, one for each slot, so the test gives up
    // the one from the allocation.
    free_mapping(m);
    // The extra argument 7 is accepted, as copy_value sets only a minimum number of arguments.
    svalue r = call(f_copy_value, {array_value(a), int_value(7)});
    ASSERT_EQ(r.type, T_ARRAY);
    ASSERT_EQ(r.u.array->size, 2);
    // Only addresses are compared from here on, since the originals may be gone. They were still
    // in use while the copy was made, so a different address proves a new container.
    EXPECT_NE(r.u.array, a);
    ASSERT_EQ(r.u.array->item[0].type, T_MAPPING);
    EXPECT_NE(r.u.array->item[0].u.mapping, m);
    // Both slots held one mapping, and the copy keeps that sharing instead of making two mappings.
    EXPECT_EQ(r.u.array->item[0].u.mapping, r.u.array->item[1].u.mapping);
    free_svalue(&r);
    EXPECT_EQ(error_result(call(f_copy_value, {})),
              "error: Too few arguments to copy_value(). Expected at least 1 (got 0).\n");
}

TEST_F(ValueBuiltinsTest, TheHashesFollowTheirSteps) {
    const p_wchar1 wide[] = {0x100, 'x'};
    struct hash_case {
        void (*f)(int);
        svalue subject;
        INT_TYPE expected;
    };
    // The rows show where the three hashes part. f_hash and f_hash_7_4 agree on "hello" but not on
    // the wide string, while f_hash_7_4 and f_hash_7_0 agree on the wide string but not on
    // "hello". For narrow strings f_hash_7_0 stops at the first zero byte: "ab", a zero and "cd"
    // gives 1555 just as "ab" does, and a string that starts with a zero byte gives 0.
    hash_case cases[] = {
        {f_hash, text_value(""), 0},
        {f_hash, text_value("a"), 212676798},
        {f_hash, text_value("hello"), 1389634905},
        {f_hash, string_value(make_shared_binary_string1(wide, 2)), 217960646},
        {f_hash_7_4, text_value("hello"), 1389634905},
        {f_hash_7_4, string_value(make_shared_binary_string1(wide, 2)), 1737891189},
        {f_hash_7_0, string_value(make_shared_binary_string1(wide, 2)), 1737891189},
        {f_hash_7_0, text_value("hello"), 7330290},
        {f_hash_7_0, text_value(std::string("ab\0cd", 5)), 1555},
        {f_hash_7_0, text_value("ab"), 1555},
        {f_hash_7_0, text_value(std::string("\0ab", 3)), 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(int_result(call(cases[i].f, {cases[i].subject})), cases[i].expected);
    }
}

TEST_F(ValueBuiltinsTest, OnlyTheFirstHundredAndOneCharactersCount) {
    std::string base(200, 'q');
    // Index 100 is the 101st character and the last one that counts, so a change there alters the
    // hash and a change at index 101 does not. The length counts as well: one more "q" lies beyond
    // the limit but still changes the result.
    std::string at_100 = base, at_101 = base;
    at_100[100] = 'r';
    at_101[101] = 'r';
    INT_TYPE h = int_result(call(f_hash, {text_value(base)}));
    EXPECT_NE(int_result(call(f_hash, {text_value(at_100)})), h);
    EXPECT_EQ(int_result(call(f_hash, {text_value(at_101)})), h);
    EXPECT_NE(int_result(call(f_hash, {text_value(base + "q")})), h);
}

TEST_F(ValueBuiltinsTest, TheModulusOfTheHashes) {
    // The modulus reduces the full hash: 1389634905 % 7 is 1.
    EXPECT_EQ(int_result(call(f_hash, {text_value("hello"), int_value(7)})), 1389634905 % 7);
    EXPECT_EQ(int_result(call(f_hash_7_4, {text_value("hello"), int_value(7)})), 1389634905 % 7);
    // The two older hashes ignore a negative modulus and return the full hash, whereas f_hash
    // raises for anything below 1. Zero raises in all three, with a different message in the older
    // ones.
    EXPECT_EQ(int_result(call(f_hash_7_4, {text_value("hello"), int_value(-3)})), 1389634905);
    EXPECT_EQ(int_result(call(f_hash_7_0, {text_value("hello"), int_value(-3)})), 7330290);
    struct error_case {
        void (*f)(int);
        std::vector<svalue> args;
        const char *message;
    };
    error_case cases[] = {
        {f_hash, {text_value("a"), int_value(0)}, "error: Modulo < 1.\n"},
        {f_hash, {text_value("a"), int_value(-2)}, "error: Modulo < 1.\n"},
        {f_hash_7_4, {text_value("a"), int_value(0)}, "error: Modulo by zero.\n"},
        {f_hash_7_0, {text_value("a"), int_value(0)}, "error: Modulo by zero.\n"},
        {f_hash, {}, "error: Too few arguments to hash(). Expected at least 1 (got 0).\n"},
        {f_hash, {int_value(1)}, "error: Bad argument 1 to hash(). Expected string.\n"},
        {f_hash, {text_value("a"), text_value("b")}, "error: Bad argument 2 to hash(). Expected int.\n"},
        {f_hash_7_4, {int_value(1)}, "error: Bad argument 1 to 7.4::hash(). Expected string.\n"},
        {f_hash_7_0, {text_value("a"), text_value("b")}, "error: Bad argument 2 to 7.0::hash(). Expected int.\n"},
        {f_hash_value, {}, "error: Too few arguments to hash_value(). Expected at least 1 (got 0).\n"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(error_result(call(cases[i].f, cases[i].args)), cases[i].message);
    }
}

TEST_F(ValueBuiltinsTest, HashValueIsTheValuesHash) {
    svalue s = text_value("abc");
    // The expected hash is computed before the call, because the call takes over the string's only
    // reference and may free it.
    INT_TYPE expected = INT_TYPE(hash_svalue(&s));
    EXPECT_EQ(int_result(call(f_hash_value, {s})), expected);
}

// A native method that answers query_num_arg as its own result.
void answer_num_arg(int args) {
    // The count is asked for with no arguments and lands above the method's own arguments. It has
    // to be taken off before those are popped, and only then can it be pushed as the result.
    f_query_num_arg(0);
    INT_TYPE n = (--Vesk_sp())->u.integer;
    pop_n_elems(args);
    push_int(n);
}

TEST_F(ValueBuiltinsTest, QueryNumArgCountsTheCallingFunctionsArguments) {
    // Called straight from the test, with no script function running, the count is 0. The argument
    // 4 is not what is counted.
    EXPECT_EQ(int_result(call(f_query_num_arg, {int_value(4)})), 0);
    debug_start_new_program(__LINE__, "counting.cpp");
    // The type is given as encoded bytes together with its length of 12, since it contains zero
    // bytes.
    int ref = quick_add_function("count", 5, answer_num_arg, "\x04\x11\xfb\x08\x80\x00\x00\x00\x7f\xff\xff\xff",
                                 12, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    for (int n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        for (int i = 0; i < n; i++) push_int(i);
        // The call replaces the n pushed integers with one result, so a single pop below clears
        // the stack for the next round.
        mega_apply(APPLY_LOW, n, o, ref);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, n);
        pop_stack();
    }
    do_free_object(o);
    do_free_program(p);
}

TEST_F(ValueBuiltinsTest, AddConstantSetsAndRemoves) {
    init_builtin_constants();
    EXPECT_EQ(int_result(call(f_add_constant, {text_value("x"), int_value(17)})), 0);
    // This points into the table itself, so it is read before the next call changes the table.
    svalue *x = simple_mapping_string_lookup(get_builtin_constants(), "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->u.integer, 17);
    // Without a second argument the constant is removed, not set to 0, so the lookup below finds
    // no entry at all.
    EXPECT_EQ(int_result(call(f_add_constant, {text_value("x")})), 0);
    EXPECT_EQ(simple_mapping_string_lookup(get_builtin_constants(), "x"), nullptr);
    EXPECT_EQ(error_result(call(f_add_constant, {})),
              "error: Too few arguments to add_constant(). Expected at least 1 (got 0).\n");
    EXPECT_EQ(error_result(call(f_add_constant, {int_value(1)})),
              "error: Bad argument 1 to add_constant(). Expected string.\n");
    exit_builtin_constants();
}

} // namespace
