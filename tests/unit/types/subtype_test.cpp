/*
 * Checks the subtype relation between two types, including the marker bindings and attribute
 * callbacks that go with it. Most cases run through one table of pairs; separate tests cover what
 * a yes or no cannot show, namely scopes, the contents of the marker tables and the calls made to
 * a handler. Marker tables and the current handler are global, so a comparison can depend on what
 * ran before it, and the tests clear or reset them where that matters.
 */
#include <gtest/gtest.h>

#include "types/subtype.h"
#include "types/type_attributes.h"
#include "types/type_match.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class Subtype : public TypeTest {
protected:
    void TearDown() override {
        clear_marker_types();
        TypeTest::TearDown();
    }
};

// Tests the raw types (markers unscoped); flags < 0 asks for type_is_subtype.
bool is_subtype(const bytes &a, const bytes &b, int flags = -1) {
    vesk_type *ta = make_raw(a), *tb = make_raw(b);
    // Any negative value selects the public entry. Zero is a real flag set for the low-level one,
    // so it cannot serve as the default.
    bool result = flags < 0 ? type_is_subtype(ta, tb) : low_type_is_subtype(ta, tb, 0, flags);
    drop_type_ref(ta);
    drop_type_ref(tb);
    return result;
}

const bytes INT_FN = FN({INT}, INT);
} // namespace

// The left type must fit wherever the right one is expected. Return types follow that direction
// and arguments the reverse: a function taking mixed can replace one taking int, but not the other
// way round. Fewer arguments are accepted, more are not.
TEST_F(Subtype, FollowsTheRulesByKind) {
    // By default zero fits a string. SUBTYPE_STRICT_ZERO withdraws that and leaves it fitting int
    // and mixed. Void is not part of mixed, so VOID against MIXED fails while VOID against itself
    // holds.
    struct {
        bytes a, b;
        int flags;
        bool subtype;
    } rows[] = {
        // Int ranges; 1 and -1 count as 0 at the ends.
        {RANGE(0, 5), RANGE(0, 10), -1, true},
        {RANGE(1, 5), RANGE(0, 5), -1, true},
        {RANGE(0, 5), RANGE(1, 5), -1, true},
        {RANGE(-5, -1), RANGE(-5, 0), -1, true},
        {RANGE(-5, 5), RANGE(0, 10), -1, false},
        {INT, RANGE(0, 10), -1, false},
        // zero, void and mixed.
        {ZERO, STRING, -1, true},
        {ZERO, STRING, SUBTYPE_STRICT_ZERO, false},
        {ZERO, INT, SUBTYPE_STRICT_ZERO, true},
        {ZERO, MIXED, SUBTYPE_STRICT_ZERO, true},
        {VOID, VOID, -1, true},
        {VOID, MIXED, -1, false},
        {STRING, VOID, -1, false},
        {STRING, MIXED, -1, true},
        {MIXED, STRING, -1, false},
        {STRING, ZERO, -1, false},
        {FLOAT, STRING, -1, false},
        // Unions and intersections on both sides.
        {OR(INT, STRING), OR({INT, STRING, FLOAT}), -1, true},
        {OR(INT, STRING), INT, -1, false},
        {STRING, AND(STRING, MIXED), -1, true},
        {STRING, AND(STRING, INT), -1, false},
        {AND(STRING, INT), INT, -1, true},
        {AND(FLOAT, MIXED), INT, -1, false},
        // Containers compare their parts.
        {ARR(RANGE(0, 5)), ARR(INT), -1, true},
        {ARR(INT), ARR(RANGE(0, 5)), -1, false},
        {MAP(STRING, INT), MAP(STRING, MIXED), -1, true},
        {MAP(INT, INT), MAP(STRING, INT), -1, false},
        {MSET(STRING), MSET(OR(STRING, INT)), -1, true},
        {STR(RANGE(97, 99)), STRING, -1, true},
        {STRING, STR(RANGE(0, 255)), -1, false},
        // Functions: arguments the other way round, void arguments skipped.
        {FN({MIXED}, INT), FN({INT}, MIXED), -1, true},
        {INT_FN, FN({MIXED}, INT), -1, false},
        {FN({INT, VOID}, INT), INT_FN, -1, true},
        {FN({INT, VOID}, INT), FN({INT}, INT, INT), -1, true},
        {FN({INT, VOID}, INT), FN({INT}, INT, INT), SUBTYPE_VOID_ARGUMENTS, false},
        {FN({}, INT), INT_FN, -1, true},
        {INT_FN, FN({}, INT), -1, false},
        {FN({}, INT, INT), FN({INT, INT}, INT), -1, true},
        {FN({}, STRING, INT), FN({INT}, INT), -1, false},
        {FN({INT}, VOID), INT_FN, -1, true}, // a void return type fits
        {FN({INT}, STRING), INT_FN, -1, false},
        // An array of functions is called element by element.
        {ARR(INT_FN), INT_FN, -1, true},
        {ARR(FN({STRING}, INT)), INT_FN, -1, false},
        // Programs and type values can be called.
        {PROG(OBJ(1, 5)), INT_FN, -1, true},
        {TYPE(INT), FN({MIXED}, INT), -1, true},
        {TYPE(STRING), FN({MIXED}, INT), -1, false},
        {TYPE(RANGE(0, 5)), PROG(OBJ(1, 5)), -1, false},
        {PROG(OBJ(1, 5)), TYPE(OBJ(1, 5)), -1, true},
        // Objects by program id.
        {OBJ(1, 5), OBJECT, -1, true},
        {OBJECT, OBJ(1, 5), -1, false},
        {OBJ(1, 5), OBJ(0, 5), -1, true},
        {OBJ(1, 5), OBJ(1, 6), -1, false},
        // Negations.
        {NOT(STRING), STRING, -1, false},
        {NOT(INT), STRING, -1, true},
        {NOT(MIXED), FLOAT, -1, true},
        {NOT(ZERO), STRING, -1, false},
        {NOT(NOT(INT)), INT, -1, true},
        {NOT(INT), NOT(RANGE(0, 5)), -1, true},
        {NOT(RANGE(0, 5)), NOT(INT), -1, false},
        {STRING, NOT(INT), -1, true},
        {STRING, NOT(STRING), -1, false},
        {INT, NOT(RANGE(0, 5)), -1, false},
        // Wrappers are transparent outside a compilation.
        {NAME("n", INT), INT, -1, true},
        {ATTR("a", INT), INT, -1, true},
        {INT, ATTR("a", INT), -1, true},
        {RING(INT, STRING), INT, -1, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(is_subtype(r.a, r.b, r.flags), r.subtype)
            << printed(r.a) << " <= " << printed(r.b) << " flags " << r.flags;
}

// The same union is built twice and one copy is wrapped in a scope. Unscoped, int | string fails
// against int because string does not fit; scoped, int alone is enough. On the right the roles
// swap, so int fits the plain union but not the scoped one.
TEST_F(Subtype, ScopesTurnHowUnionsAreSatisfied) {
    vesk_type *either = make_raw(OR(INT, STRING));
    vesk_type *scoped = make_raw(OR(INT, STRING));
    push_type_mark();
    push_existing_type(scoped);
    push_scope_type_node(0);
    // The variable is about to be reused for the wrapped type, so its reference to the bare union
    // is given up first; the one on the type stack keeps the union in use.
    drop_type_ref(scoped);
    scoped = pop_unfinished_type();
    vesk_type *int_type = make_raw(INT);
    // On the left one alternative suffices; on the right all must fit.
    EXPECT_FALSE(type_is_subtype(either, int_type));
    EXPECT_TRUE(type_is_subtype(scoped, int_type));
    EXPECT_TRUE(type_is_subtype(int_type, either));
    EXPECT_FALSE(type_is_subtype(int_type, scoped));
    for (vesk_type *t : {either, scoped, int_type}) drop_type_ref(t);
}

TEST_F(Subtype, AssignedMarkersBindWhatTheyWereComparedWith) {
    EXPECT_TRUE(is_subtype(ASSIGN(0, RANGE(2, 3)), INT));
    // The marker holds the type it was compared with, int, and not its own 2..3.
    EXPECT_EQ(print(left_marker_types[0]), "int");
    EXPECT_FALSE(is_subtype(ASSIGN(0, MIXED), RANGE(1, 9)));
    // A marker of a function's argument is bound, in its own table, to the
    // argument it was compared with and stands for that in the return type.
    clear_marker_types();
    // The return type shows that the binding is used. Marker 1 is declared as int, which would not
    // fit 0..9, but the comparison binds it to 0..5, and that does.
    vesk_type *a = make_raw(FN({ASSIGN(1, INT)}, MARKER(1)));
    vesk_type *b = make_raw(FN({RANGE(0, 5)}, RANGE(0, 9)));
    EXPECT_TRUE(low_type_is_subtype(a, b, 0, 0));
    // Arguments are compared in reverse, yet the marker belongs to the left function, so it has to
    // land in the left table and leave the right one empty.
    EXPECT_EQ(print(left_marker_types[1]), "int(0..5)");
    EXPECT_EQ(right_marker_types[1], nullptr);
    drop_type_ref(a);
    drop_type_ref(b);
    // An unbound marker is mixed.
    EXPECT_TRUE(is_subtype(STRING, MARKER(3)));
    EXPECT_FALSE(is_subtype(MARKER(3), STRING));
}

// The search goes through the array and into the or, where FN({}, STRING) is enough for a match;
// the int beside it does not count against it. With a float result wanted, no alternative fits.
TEST_F(Subtype, SomeAlternativeSuffices) {
    vesk_type *a = make_raw(ARR(OR(INT, FN({}, STRING))));
    vesk_type *fits = make_raw(FN({}, STRING)), *misses = make_raw(FN({}, FLOAT));
    EXPECT_TRUE(some_alternative_is_subtype(a, fits));
    EXPECT_FALSE(some_alternative_is_subtype(a, misses));
    for (vesk_type *t : {a, fits, misses}) drop_type_ref(t);
}

namespace {
int pops, pushes;
int answer_of_handler;
// Counts the call and then returns the answer the test has chosen, so both the number of calls and
// their effect can be checked.
int pop_attribute(vesk_string *, vesk_type *, vesk_type *) { return pops++, answer_of_handler; }
int push_attribute(vesk_string *, vesk_type *, vesk_type *) { return pushes++, answer_of_handler; }
} // namespace

TEST_F(Subtype, AttributesAskTheCompilationHandler) {
    type_attribute_handler handler{pop_attribute, push_attribute, nullptr, nullptr};
    // The pointer refers to a local object and must be reset before the test returns. The checks
    // below use EXPECT, which carries on after a failure, so the reset at the end is still
    // reached.
    current_type_attribute_handler = &handler;
    pops = pushes = 0;
    answer_of_handler = 1;
    EXPECT_TRUE(is_subtype(ATTR("a", INT), INT));
    EXPECT_TRUE(is_subtype(INT, ATTR("a", INT)));
    // An attribute on the left asks the first callback, one on the right the second, so each has
    // been called once so far. An answer of 0 then turns both comparisons down although int fits
    // int.
    EXPECT_EQ(pops, 1);
    EXPECT_EQ(pushes, 1);
    answer_of_handler = 0;
    EXPECT_FALSE(is_subtype(ATTR("a", INT), INT));
    EXPECT_FALSE(is_subtype(INT, ATTR("a", INT)));
    // The inner test comes first; the same attribute on both sides is compared through.
    EXPECT_FALSE(is_subtype(ATTR("a", STRING), INT));
    EXPECT_TRUE(is_subtype(ATTR("a", RANGE(0, 1)), ATTR("a", INT)));
    // Still 2, one call for each answer: string against int fails before the handler is asked, and
    // equal attributes on both sides need no handler, which is why the last pair holds although
    // the answer is 0.
    EXPECT_EQ(pops, 2);
    current_type_attribute_handler = nullptr;
}
