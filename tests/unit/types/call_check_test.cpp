/*
 * Runs call arguments against function types and compares the type that is left, printed as text,
 * with the rows of a table. Types are built from encoded bytes by make, then go through
 * low_check_call for one argument, check_argument_type for a sequence of them, or
 * function_part_of_type for a whole call; a null result is shown as "none". The checks do not take
 * over the types passed to them, so the references from make are dropped here afterwards. Marker
 * bindings and the attribute handler outlive a single call and have to be reset when a test is
 * done.
 */
#include <gtest/gtest.h>

#include "types/call_check.h"
#include "types/type_attributes.h"
#include "types/type_match.h"
#include "support/type_reporter_support.h"

using namespace type_test;

namespace {
// Markers are cleared before the base fixture tears down, so bindings made by a row such as
// ASSIGN(0, MIXED) are gone by the time the base does its own cleaning up.
class CallCheck : public TypeTest {
protected:
    void TearDown() override {
        clear_marker_types();
        TypeTest::TearDown();
    }
};

// Passes null as the constant value of the argument. The result must hold its own reference,
// because it is printed only after both input types have been dropped. Null, meaning that the
// argument does not fit, becomes "none".
std::string remainder(const bytes &fun, const bytes &arg, int flags = 0) {
    vesk_type *f = make(fun), *a = make(arg);
    vesk_type *r = low_check_call(f, a, flags, nullptr);
    drop_type_ref(f);
    drop_type_ref(a);
    return r ? print_owned(r) : "none";
}

// Checks the arguments of a call to "f" in order; the remainder and the
// diagnostics, one per line.
struct call_result {
    std::string remainder, reports;
    // Final value of the argument counter, which starts at 0.
    int counted;
};
// Feeds the type left by one argument into the check of the next: {int, float} against
// function(int | string, float : void) goes through function(float : void) to function( : void).
// The flags and spliced apply to the whole list, not to a single argument.
call_result check_call(const bytes &fun, std::initializer_list<bytes> args, int strict_types = 0,
                       int flags = 0, bool spliced = false) {
    recorded_reports recorded;
    recorded.reporter.strict_types = strict_types;
    vesk_string *name = make_shared_string("f");
    vesk_type *f = make(fun);
    int counter = 0;
    for (const bytes &b : args) {
        vesk_type *a = make(b);
        // The old f is still needed while the next type is worked out from it, so it is dropped
        // only afterwards. The result can be null, hence the test before the drop and the one at
        // the end.
        vesk_type *next = check_argument_type(&recorded.reporter, f, name, &counter, a, nullptr, spliced, flags);
        drop_type_ref(a);
        if (f) drop_type_ref(f);
        f = next;
    }
    free_string(name);
    return {f ? print_owned(f) : "none", recorded.all(), counter};
}
} // namespace

TEST_F(CallCheck, OneArgumentLeavesTheRestOfTheFunction) {
    const bytes INT_FN = FN({INT}, INT);
    // In a union, alternatives that reject the argument drop out: a string leaves only the
    // function that takes strings, while int(0..5) fits both int and int(0..9) and leaves two
    // remainders. Negation turns the outcome round: a string, which function(int : int) refuses,
    // leaves a negated remainder, and an int leaves none. ASSIGN(0, MIXED) binds marker 0 to
    // int(3..4), which then appears as the result type.
    struct {
        bytes fun, arg;
        int flags;
        const char *remainder;
    } rows[] = {
        {FN({OR(INT, STRING), FLOAT}, VOID), INT, 0, "function(float : void)"},
        {FN({FLOAT}, VOID), FLOAT, 0, "function( : void)"},
        {INT_FN, STRING, 0, "none"},
        {INT_FN, RANGE(0, 5), CALL_STRICT, "function( : int)"},
        // An or argument: loosely one alternative suffices, strictly all must fit.
        {FN({INT}, MIXED), OR(INT, STRING), 0, "function( : mixed)"},
        {FN({INT}, MIXED), OR(INT, STRING), CALL_STRICT, "none"},
        {FN({OR(INT, STRING)}, MIXED), OR(INT, STRING), CALL_STRICT, "function( : mixed)"},
        // Loosely an argument that merely matches fits.
        {FN({RANGE(0, 5)}, INT), INT, 0, "function( : int)"},
        {FN({RANGE(0, 5)}, INT), INT, CALL_STRICT, "none"},
        // void counts as zero, and fails when strict; old code tests void itself.
        {INT_FN, VOID, 0, "function( : int)"},
        {INT_FN, VOID, CALL_STRICT, "none"},
        {FN({OR(INT, VOID)}, INT), VOID, CALL_OLD_VOID, "function( : int)"},
        // Further arguments keep the type.
        {FN({}, INT, STRING), INT, 0, "function(int ... : string)"},
        {FN({}, VOID, STRING), INT, 0, "none"},
        // Callables that are not functions.
        {TYPE(STRING), INT, 0, "function( : string)"},
        {PROG(OBJ(1, 7)), INT, 0, "function(void | mixed ... : object(is 7))"},
        {MIXED, INT, 0, "mixed"},
        {OBJECT, INT, 0, "mixed"},
        {INT, INT, 0, "none"},
        {ARR(INT_FN), INT, 0, "array(function( : int))"},
        {OR(INT_FN, FN({STRING}, STRING)), STRING, 0, "function( : string)"},
        {OR(INT_FN, FN({RANGE(0, 9)}, STRING)), RANGE(0, 5), 0, "function( : int) | function( : string)"},
        {AND(FN({MIXED}, INT), FN({MIXED}, INT)), INT, 0, "function( : int)"},
        // Markers bound by the argument are substituted into the remainder.
        {FN({ASSIGN(0, MIXED)}, MARKER(0)), RANGE(3, 4), 0, "function( : int(3..4))"},
        // A negated function type.
        {NOT(INT_FN), STRING, 0, "!function( : int)"},
        {NOT(INT_FN), INT, 0, "none"},
        {NOT(FN({}, INT, INT)), INT, CALL_MORE_ARGUMENTS, "!function(int ... : int)"},
    };
    // The streamed text is evaluated only when the comparison fails, so the types are decoded
    // again just for the message.
    for (const auto &r : rows)
        EXPECT_EQ(remainder(r.fun, r.arg, r.flags), r.remainder)
            << printed(r.fun) << " with " << printed(r.arg) << " flags " << r.flags;
}

TEST_F(CallCheck, ArgumentsAreCheckedInOrder) {
    const bytes TWO_INTS = FN({INT, INT}, INT);
    // Brace initialization of this aggregate makes the array behind each initializer_list live as
    // long as rows, so the loop can read the lists. A list copied out of rows would not keep its
    // elements alive.
    struct {
        bytes fun;
        std::initializer_list<bytes> args;
        int strict_types;
        // A wrong argument still uses up its parameter: two ints given to function(string : int)
        // yield a bad argument 1 and then a surplus argument, with 1 as the expected count.
        const char *remainder, *reports;
    } rows[] = {
        {FN({OR(INT, STRING), FLOAT}, VOID), {INT, FLOAT}, 0, "function( : void)", ""},
        {TWO_INTS, {INT, INT, INT}, 0, "none", "2 Too many arguments to f (expected 2 arguments)."},
        // A bad argument is reported and checking goes on with the expected type.
        {TWO_INTS, {STRING, INT}, 0, "function( : int)", "2 Bad argument 1 to f. [expected int] [got string]"},
        {FN({STRING}, INT), {INT, INT}, 0, "none",
         "2 Bad argument 1 to f. [expected string] [got int]\n"
         "2 Too many arguments to f (expected 1 arguments)."},
        // Strict types warn about arguments that only fit loosely.
        {FN({INT}, INT), {OR(INT, STRING)}, 0, "function( : int)", ""},
        {FN({INT}, INT), {OR(INT, STRING)}, 1, "function( : int)",
         "1 Type mismatch in argument 1 to f. [expected int] [got int | string]"},
    };
    for (const auto &r : rows) {
        call_result result = check_call(r.fun, r.args, r.strict_types);
        EXPECT_EQ(result.remainder, r.remainder) << printed(r.fun);
        EXPECT_EQ(result.reports, r.reports) << printed(r.fun);
    }
    // The counter goes up for the rejected third argument too, so it ends one above the two that
    // the message says were expected.
    EXPECT_EQ(check_call(TWO_INTS, {INT, INT, INT}).counted, 3);
}

TEST_F(CallCheck, SplicedArgumentsStandForAnyNumberOfElements) {
    // A spliced array may be empty, which leaves the function as it was, or supply elements, which
    // use up parameters. For function(int : int) and array(int) both outcomes are kept as a union.
    // With array(string) no element fits, so only the empty case remains and a warning says so. A
    // repeated int parameter takes any number of elements, so there the type is unchanged and
    // nothing is reported even with strict types.
    struct {
        bytes fun, arg;
        int strict_types, flags;
        const char *remainder, *reports;
    } rows[] = {
        {FN({INT}, INT), ARR(ZERO), 0, 0, "function( : int) | function(int : int)", ""},
        {FN({INT}, INT), ARR(STRING), 0, 0, "function(int : int)",
         "W In argument 1 to f: The @-operator argument must be an empty array."},
        {FN({INT}, INT), ARR(STRING), 0, CALL_NO_SPLICE_WARNINGS, "function(int : int)", ""},
        {FN({INT}, INT), ARR(INT), 0, 0, "function( : int) | function(int : int)", ""},
        {FN({INT}, INT), ARR(INT), 1, 0, "function( : int) | function(int : int)",
         "W In argument 1 to f: The @-operator argument has a max length of 1."},
        {FN({}, INT, INT), ARR(INT), 1, 0, "function(int ... : int)", ""},
    };
    for (const auto &r : rows) {
        call_result result = check_call(r.fun, {r.arg}, r.strict_types, r.flags, true);
        EXPECT_EQ(result.remainder, r.remainder) << printed(r.fun) << " with " << printed(r.arg);
        EXPECT_EQ(result.reports, r.reports) << printed(r.fun) << " with " << printed(r.arg);
    }
}

TEST_F(CallCheck, FunctionPartOfTypeGivesTheResultOfACall) {
    // The template describes the call: its parameters are the argument types, and the result comes
    // from the called type. Alternatives that cannot be called are left out of a union, and an
    // array of functions gives an array of results. In strict mode a loose fit still gives a
    // result but adds a report: int against int(0..5) yields string and a level 1 message.
    struct {
        bytes call_template, type;
        int strict;
        const char *result, *reports;
    } rows[] = {
        {FN({INT}, MIXED), FN({INT}, STRING), 0, "string", ""},
        {FN({INT}, MIXED), ARR(FN({INT}, STRING)), 0, "array(string)", ""},
        {FN({INT}, MIXED), OR(FN({INT}, STRING), FN({INT}, FLOAT)), 0, "float | string", ""},
        {FN({INT}, MIXED), OR(FN({INT}, STRING), INT), 0, "string", ""},
        {FN({INT}, MIXED), PROG(OBJ(1, 3)), 0, "object(is 3)", ""},
        {FN({INT}, MIXED), FN({STRING}, STRING), 0, "none", ""},
        {FN({INT}, MIXED), FN({ASSIGN(0, MIXED)}, MARKER(0)), 0, "int", ""},
        {FN({INT}, MIXED), FN({INT}, STRING), 1, "string", ""},
        {FN({INT}, MIXED), MIXED, 1, "mixed",
         "1 Calling non-function value. [expected function] [got mixed]"},
        {FN({INT}, MIXED), FN({RANGE(0, 5)}, STRING), 1, "string",
         "1 Arguments not strictly compatible. [expected function(int(0..5) : string)] "
         "[got function(int : mixed)]"},
    };
    for (const auto &r : rows) {
        // A recorder made anew for each row keeps the reports of one row out of the next.
        recorded_reports recorded;
        vesk_type *t = make(r.call_template), *ty = make(r.type);
        vesk_type *result = function_part_of_type(&recorded.reporter, t, ty, r.strict);
        EXPECT_EQ(result ? print_owned(result) : "none", r.result) << printed(r.type);
        EXPECT_EQ(recorded.all(), r.reports) << printed(r.type);
        drop_type_ref(t);
        drop_type_ref(ty);
    }
}

namespace {
int accept(vesk_string *, vesk_type *, vesk_type *) { return 1; }
// Looks at nothing but the kind of the argument: a float gives 1 and the call goes through, a
// string gives 0 and low_check_call returns null.
int refuse_string(vesk_string *, vesk_type *, vesk_type *argument) { return argument->kind != T_STRING; }
// The returned type is shared, so a reference is added for the caller to own.
vesk_type *narrow_to_int(vesk_string *, const svalue *, vesk_type *, vesk_type *) {
    add_type_ref(int_type_string);
    return int_type_string;
}
} // namespace

TEST_F(CallCheck, AttributedParametersAskTheCompilationHandler) {
    type_attribute_handler handler{accept, accept, refuse_string, narrow_to_int};
    // The global points into this stack frame and must be reset before the test returns. The
    // EXPECT macros carry on after a failure and so reach that reset; an ASSERT would return past
    // it.
    current_type_attribute_handler = &handler;
    EXPECT_EQ(remainder(ATTR("a", FN({MIXED}, INT)), FLOAT), "__attribute__(\"a\", function( : int))");
    EXPECT_EQ(remainder(ATTR("a", FN({MIXED}, INT)), STRING), "none");
    // A constant argument narrows the remainder.
    vesk_type *f = make(FN({ATTR("fmt", STRING)}, MIXED)), *a = make(STRING);
    // The callback ignores the value itself; what differs from remainder() is that a non-null
    // pointer is passed.
    svalue value{};
    vesk_type *r = low_check_call(f, a, 0, &value);
    // The int from narrow_to_int is intersected with the remainder function( : mixed); it does not
    // replace the remainder or describe the string argument.
    EXPECT_EQ(print_owned(r), "int & function( : mixed)");
    current_type_attribute_handler = nullptr;
    drop_type_ref(f);
    drop_type_ref(a);
}
