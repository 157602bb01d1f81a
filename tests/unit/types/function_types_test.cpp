/*
 * Checks the queries that read return types, argument types and argument counts off a type. Each
 * test walks a table of byte descriptions; the helpers turn a description into a node, run one
 * query on it, release it and hand back text or a number. Types are compared in printed form, with
 * none standing for a null result. Similar nodes recur from table to table, which shows how
 * arrays, unions, negations and attributes fare under each query.
 */
#include <gtest/gtest.h>

#include "types/function_types.h"
#include "types/type_match.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class FunctionTypes : public TypeTest {
protected:
    void TearDown() override {
        // Marker bindings live in tables shared between tests, so they are emptied before the base
        // class finishes and cannot reach the next test.
        clear_marker_types();
        TypeTest::TearDown();
    }
};

const bytes INT_OR_VOID = OR(INT, VOID), STRING_OR_VOID = OR(STRING, VOID);

// The input is released before the result is printed, so a query must return a reference of its
// own and not one that lives only as long as its argument.
template <typename Query> std::string answer(const bytes &in, Query query) {
    vesk_type *t = make(in);
    vesk_type *result = query(t);
    drop_type_ref(t);
    return result ? print_owned(result) : "none";
}

INT_TYPE count(const bytes &in, INT_TYPE (*query)(vesk_type *)) {
    vesk_type *t = make(in);
    INT_TYPE n = query(t);
    drop_type_ref(t);
    return n;
}
} // namespace

// A result exists only when the call may end without further arguments. FN({INT}, STRING)
// therefore gives none, while a leading INT_OR_VOID does no harm unless a plain INT follows it.
TEST_F(FunctionTypes, ReturnTypes) {
    // Results combine the way their functions do: int(0..9) and int(5..20) under an and give
    // int(5..9). An alternative that cannot be called drops out of an or, but makes a whole and
    // give none.
    struct {
        bytes in;
        const char *returns;
    } rows[] = {
        {FN({INT}, STRING), "none"}, // an argument is required
        {FN({INT_OR_VOID}, STRING), "string"},
        {FN({INT_OR_VOID, STRING_OR_VOID}, FLOAT), "float"},
        {FN({INT_OR_VOID, INT}, FLOAT), "none"},
        {FN({}, INT, FLOAT), "float"},
        {ARR(FN({}, INT)), "array(int)"},
        {ARR(ARR(FN({}, INT))), "array(array(int))"},
        {OBJECT, "mixed"},
        {PROG(OBJ(1, 5)), "object(is 5)"},
        {MIXED, "mixed"},
        {INT, "none"},
        {ATTR("a", FN({}, INT)), "__attribute__(\"a\", int)"},
        {ATTR("a", INT), "none"},
        {NOT(FN({}, INT)), "!int"},
        {NOT(INT), "mixed"},
        {NOT(NOT(FN({}, INT))), "int"},
        {AND(FN({}, RANGE(0, 9)), FN({}, RANGE(5, 20))), "int(5..9)"},
        {AND(FN({}, RANGE(0, 9)), INT), "none"},
        {OR(FN({}, INT), FN({}, STRING)), "int | string"},
        {OR(FN({}, VOID), FN({}, INT)), "int"}, // a void result gives way
        {OR(FN({}, VOID), FN({}, VOID)), "void"},
        {OR(INT, FN({}, STRING)), "string"},
        {OR(FN({}, RANGE(1, 5)), FN({}, RANGE(-5, -1))), "int(-5..5)"}, // zero absorbed
        {RING(FN({}, INT), FLOAT), "int"},
        {NAME("n", FN({}, INT)), "int"},
        // Free markers become zero; a marker assigned and used within the result stays.
        {FN({}, ARR(MARKER(0))), "array(zero)"},
        {FN({}, FN({ASSIGN(1, MIXED)}, MARKER(1))), "function((1=mixed) : 1)"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(answer(r.in, [](vesk_type *t) { return get_return_type(t, 0); }), r.returns)
            << printed(r.in);
}

// With flags 0 the call must be able to end after the argument, so FN({INT, STRING}, VOID) gives
// none. MORE_ARGUMENTS_FOLLOW lifts that demand and the same function gives int.
TEST_F(FunctionTypes, FirstArgumentTypes) {
    struct {
        bytes in;
        int flags;
        const char *first;
    } rows[] = {
        {FN({INT, STRING}, VOID), 0, "none"}, // a second argument is required
        {FN({INT, STRING}, VOID), MORE_ARGUMENTS_FOLLOW, "int"},
        {FN({INT, STRING_OR_VOID}, VOID), 0, "int"},
        {FN({INT_OR_VOID}, VOID), MORE_ARGUMENTS_FOLLOW, "int"}, // the void is dropped
        {FN({}, VOID), 0, "none"},
        {FN({}, STRING, VOID), 0, "string"},
        {ARR(FN({FLOAT}, VOID)), 0, "float"},
        {OBJECT, 0, "mixed"},
        {PROG(OBJECT), 0, "mixed"},
        {TYPE(INT), 0, "mixed"},
        {MIXED, 0, "mixed"},
        {INT, 0, "none"},
        {NOT(FN({INT}, VOID)), 0, "!int"},
        {NOT(NOT(FN({INT}, VOID))), 0, "int"},
        {AND(FN({INT}, VOID), FN({RANGE(0, 5)}, VOID)), 0, "int(0..5)"},
        {AND(FN({INT}, VOID), NOT(FN({RANGE(0, 5)}, VOID))), MORE_ARGUMENTS_FOLLOW,
         "int | !int(0..5)"},
        {AND(FN({INT}, VOID), NOT(FN({RANGE(0, 5)}, VOID))), 0, "zero"},
        {AND(FN({INT}, VOID), INT), 0, "none"},
        {OR(FN({INT}, VOID), FN({STRING}, VOID)), 0, "int | string"},
        {OR(FN({INT}, VOID), INT), 0, "int"},
        {ATTR("a", FN({INT}, VOID)), 0, "int"},
        {NAME("n", FN({INT}, VOID)), 0, "int"},
        // Assign nodes and top-level void are stripped.
        {FN({ASSIGN(0, INT)}, VOID), 0, "int"},
        {FN({ARR(ASSIGN(0, INT))}, VOID), 0, "array(int)"},
        {FN({MAP(ASSIGN(0, INT), ASSIGN(1, STRING))}, VOID), 0, "mapping(int:string)"},
        {FN({TUPLE(ASSIGN(0, INT), VOID)}, VOID), 0, "[int,void]"},
        {FN({ARR(VOID)}, VOID), 0, "array(void)"},
        {FN({NOT(OR(ASSIGN(0, INT), MIXED))}, VOID), 0, "!int"},
        {FN({OR(ASSIGN(0, INT), VOID)}, VOID), 0, "int"},
        {FN({ASSIGN(0, VOID)}, VOID), 0, "none"},
    };
    for (const auto &r : rows) {
        // With a local copy, [=] captures one int; capturing r would copy the whole row.
        int flags = r.flags;
        EXPECT_EQ(answer(r.in, [=](vesk_type *t) { return get_first_arg_type(t, flags); }), r.first)
            << printed(r.in) << " with flags " << r.flags;
    }
}

// Positions count from zero. Past the fixed arguments the repeated type answers, so position 5 of
// FN({INT}, STRING, VOID) is string; without a repeated type the answer is void. Unlike the
// first-argument query, this one keeps attributes and assign nodes.
TEST_F(FunctionTypes, ArgumentTypes) {
    struct {
        bytes in;
        int n;
        const char *argument;
    } rows[] = {
        {FN({INT, STRING}, VOID), 0, "int"},
        {FN({INT, STRING}, VOID), 1, "string"},
        {FN({INT, STRING}, VOID), 2, "void"},
        {FN({INT}, STRING, VOID), 5, "string"},
        {ARR(FN({INT}, VOID)), 0, "int"},
        {ATTR("a", FN({INT}, VOID)), 0, "__attribute__(\"a\", int)"},
        {NAME("n", FN({INT}, VOID)), 0, "int"},
        {MIXED, 3, "mixed"},
        {INT, 0, "zero"},
        {OR(FN({INT}, VOID), FN({STRING}, VOID)), 0, "int | string"},
        {FN({ASSIGN(0, INT)}, MARKER(0)), 0, "(0=int)"}, // under the scope of its markers
    };
    for (const auto &r : rows) {
        int n = r.n;
        EXPECT_EQ(answer(r.in, [=](vesk_type *t) { return get_argument_type(t, n); }), r.argument)
            << printed(r.in) << " argument " << r.n;
    }
}

// Fixed and repeated arguments survive the exchange of the return type. An array or name around
// the function is lost while an attribute stays, and one alternative that is not a function makes
// the whole result null.
TEST_F(FunctionTypes, ReplacedReturnTypes) {
    struct {
        bytes in;
        const char *replaced;
    } rows[] = {
        {MIXED, "function(void | mixed ... : object)"},
        {FN({INT, STRING}, VOID), "function(int, string : object)"},
        {FN({}, INT, VOID), "function(int ... : object)"},
        {ARR(FN({INT}, VOID)), "function(int : object)"},
        {ATTR("a", FN({INT}, VOID)), "__attribute__(\"a\", function(int : object))"},
        {NAME("n", FN({INT}, VOID)), "function(int : object)"},
        {FN({ASSIGN(0, MIXED)}, MARKER(0)), "scope(0,function((0=mixed) : object))"},
        {OR(FN({INT}, VOID), FN({STRING}, VOID)),
         "scope(0,function(int : object) | function(string : object))"},
        {OR(FN({INT}, VOID), INT), "none"},
        {INT, "none"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(answer(r.in, [](vesk_type *t) { return function_type_with_return(t, object_type_string); }),
                  r.replaced)
            << printed(r.in);
}

TEST_F(FunctionTypes, ArgumentCounts) {
    const bytes F0 = FN({}, VOID), F1 = FN({INT}, VOID), F2 = FN({INT, INT}, VOID);
    const bytes V0 = FN({}, INT, VOID), V1 = FN({INT}, INT, VOID), V3 = FN({INT, INT, INT}, INT, VOID);
    // For the joined functions here the required count is the larger of the two under and as well
    // as or: F2 with V1 requires 2 both ways. The declared count differs, being ~1 under and but 2
    // under or.
    struct {
        bytes in;
        // A declared count of ~n means n fixed arguments and then a repeated one. One fixed
        // argument gives ~1, which is -2, and none gives ~0, which is -1, so a negative count
        // marks an open end and 0 still means no arguments.
        INT_TYPE declared, required;
    } rows[] = {
        {F2, 2, 2},
        {FN({INT}, STRING, VOID), ~1, 1}, // function(int, string ... : void)
        {FN({INT, STRING_OR_VOID}, VOID), 2, 1},
        {FN({INT_OR_VOID, STRING}, VOID), 2, 0}, // the count stops at the first optional one
        {FN({MIXED}, VOID), 1, 1},
        {F0, 0, 0},
        {V0, ~0, 0},
        {INT, INT_MAX, 0},
        {NAME("n", ATTR("a", F2)), 2, 2},
        // and: the more demanding count; or: the less demanding one.
        {AND(F2, F1), 2, 2},
        {AND(F2, V1), ~1, 2},
        {AND(F0, V1), 0, 1},
        {AND(V1, F2), ~1, 2},
        {AND(V1, V3), ~3, 3},
        {OR(F2, F1), 1, 2},
        {OR(F2, V1), 2, 2},
        {OR(F0, V1), ~1, 1},
        {OR(V1, V3), ~1, 3},
        // Required arguments of an or or an and count required arguments.
        {OR(F1, INT), 1, 1},
        {OR(FN({INT_OR_VOID}, VOID), FN({INT_OR_VOID, INT_OR_VOID}, VOID)), 1, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(count(r.in, count_function_arguments), r.declared) << printed(r.in);
        EXPECT_EQ(count(r.in, count_required_arguments), r.required) << printed(r.in);
    }
}
