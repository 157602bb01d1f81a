/*
 * Tests whether two types match, which marker bindings a match leaves behind, and how markers are
 * replaced by their bindings. The cases build raw types from byte encodings, compare them through
 * types_match or low_types_match, and then read left_marker_types and right_marker_types, the
 * tables for the first and the second operand. These tables outlive a call, so a test that checks
 * bindings through low_types_match empties them first, whereas types_match clears them itself.
 */
#include <gtest/gtest.h>

#include "types/type_match.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class TypeMatch : public TypeTest {
protected:
    // A match leaves its bindings in the shared tables, which hold references to them, so they are
    // released before the base class tears down.
    void TearDown() override {
        clear_marker_types();
        TypeTest::TearDown();
    }
};

// Matches the raw types (markers unscoped); -1 asks for types_match.
bool matches(const bytes &a, const bytes &b, int flags = -1) {
    vesk_type *ta = make_raw(a), *tb = make_raw(b);
    // low_types_match counts as successful here only when it returns its first operand, hence the
    // comparison with ta. Bindings made on the way stay in the tables after both operands are
    // dropped, so callers can inspect them.
    bool result = flags < 0 ? types_match(ta, tb) : low_types_match(ta, tb, flags) == ta;
    drop_type_ref(ta);
    drop_type_ref(tb);
    return result;
}

// An empty slot needs its own word, because print turns a null type into "mixed" and would make an
// unbound marker look like one bound to mixed.
std::string slot(vesk_type **table, int m) { return table[m] ? print(table[m]) : "none"; }

// The table takes over the reference from make_raw, so a binding already in the slot has to be
// dropped first or it would leak.
void bind_slot(vesk_type **table, int m, const bytes &b) {
    if (table[m]) drop_type_ref(table[m]);
    table[m] = make_raw(b);
}
} // namespace

TEST_F(TypeMatch, FollowsTheRulesByKind) {
    const int FIRST = MATCH_FIRST_STRICT, SECOND = MATCH_SECOND_STRICT;
    struct {
        bytes a, b;
        // Any value from 0 up goes to low_types_match as it is, so 0 means no flags and only a
        // negative value selects types_match.
        int flags;
        bool match;
    } rows[] = {
        // Ints overlap; zero matches everything but void unless taken strictly.
        {RANGE(0, 5), RANGE(5, 9), -1, true},
        {RANGE(0, 4), RANGE(5, 9), -1, false},
        {ZERO, RANGE(1, 9), -1, true},
        {ZERO, RANGE(1, 9), FIRST, false},
        {ZERO, RANGE(-1, 1), FIRST, true},
        {RANGE(1, 9), ZERO, SECOND, false},
        {RANGE(0, 9), ZERO, SECOND, true},
        {MIXED, STRING, -1, true},
        {STRING, ZERO, -1, true},
        {MIXED, STRING, FIRST, false},
        {VOID, MIXED, -1, false},
        {MIXED, VOID, -1, false},
        {VOID, VOID, -1, true},
        {FLOAT, STRING, -1, false},
        // Operators and wrappers.
        {STRING, OR(INT, STRING), -1, true},
        {OR(INT, STRING), FLOAT, -1, false},
        {NOT(INT), STRING, -1, true},
        {NOT(INT), INT, -1, false},
        {STRING, NOT(STRING), -1, false},
        {AND(RANGE(0, 9), RANGE(5, 20)), RANGE(7, 7), -1, true},
        {AND(RANGE(0, 9), RANGE(5, 20)), RANGE(2, 3), -1, false},
        {RANGE(7, 7), AND(RANGE(0, 9), RANGE(8, 20)), -1, false},
        {ATTR("x", INT), NAME("n", RANGE(3, 3)), -1, true},
        {RING(INT, FLOAT), INT, -1, true},
        {MARKER(3), STRING, -1, true}, // an unbound marker stands for mixed
        // Containers.
        {ARR(INT), ARR(STRING), -1, false},
        {ARR(INT), ARR(MIXED), -1, true},
        {MSET(INT), ARR(INT), -1, false},
        {MAP(STRING, INT), MAP(STRING, FLOAT), -1, false},
        {MAP(STRING, INT), MAP(OR(INT, STRING), RANGE(0, 1)), -1, true},
        {STR(RANGE(0, 5)), STR(RANGE(7, 9)), -1, false},
        {STR(ZERO), STR(RANGE(7, 9)), -1, true},
        {OBJ(1, 5), OBJ(1, 7), -1, true}, // programs cannot be compared by id yet
        // Signatures.
        {FN({INT}, INT), FN({STRING}, INT), -1, false},
        {FN({INT}, VOID), FN({INT}, INT), -1, true}, // void counts as zero
        {FN({INT}, INT), FN({INT}, VOID), -1, true},
        {FN({INT}, STRING), FN({INT}, INT), -1, false},
        {FN({}, INT, VOID), FN({INT, INT}, VOID), -1, true},
        {FN({}, VOID), FN({INT}, VOID), -1, false},
        {FN({INT}, VOID), FN({}, VOID), -1, false},
        {FN({}, MIXED, VOID), FN({}, STRING, VOID), -1, true},
        {FN({}, FLOAT, VOID), FN({}, STRING, VOID), -1, false},
        {FN({}, FLOAT, VOID), FN({}, VOID, VOID), -1, true}, // no further arguments to compare
        // Objects without a known call operator, programs and type values.
        {OBJECT, FN({INT}, STRING), -1, true},
        {OBJECT, FN({INT}, STRING), FIRST, false},
        {OBJECT, FN({INT}, STRING), SECOND, true},
        {FN({INT}, STRING), OBJECT, SECOND, false},
        {PROG(OBJECT), FN({INT}, OBJECT), -1, true},
        {FN({INT}, OBJECT), PROG(OBJECT), -1, true},
        {TYPE(INT), FN({STRING}, INT), -1, true},
        {TYPE(INT), FN({STRING}, STRING), -1, false},
        {FN({}, STRING, STRING), TYPE(STRING), -1, true},
        {FN({INT, INT}, STRING), TYPE(STRING), -1, false}, // a type value takes one argument
        {PROG(OBJ(1, 3)), TYPE(OBJECT), -1, true},
        {TYPE(INT), PROG(OBJECT), -1, false},
        {TYPE(INT), OBJECT, -1, false},
    };
    // Rows with explicit flags contain no markers, so bindings left by earlier rows cannot change
    // their result and the tables need no clearing in between.
    for (const auto &r : rows)
        EXPECT_EQ(matches(r.a, r.b, r.flags), r.match)
            << printed(r.a) << " against " << printed(r.b) << " with flags " << r.flags;
}

TEST_F(TypeMatch, AssignsBindMarkers) {
    // The argument binds marker 0 and the return type uses it. Against a function from int to int
    // the marker becomes int, and the return types then compare int with int; a string return has
    // nothing in common with that int.
    bytes generic = FN({ASSIGN(0, MIXED)}, MARKER(0));
    EXPECT_TRUE(matches(generic, FN({INT}, INT)));
    EXPECT_EQ(left_marker_types[0], int_type_string);
    EXPECT_FALSE(matches(generic, FN({INT}, STRING))); // marker 0 stands for int
    // With the generic function as the second operand, the binding lands in the right table
    // instead.
    EXPECT_TRUE(matches(FN({INT}, INT), FN({ASSIGN(1, MIXED)}, MARKER(1))));
    EXPECT_EQ(right_marker_types[1], int_type_string);
    EXPECT_EQ(left_marker_types[0], nullptr); // types_match cleared it

    // A second assign of the same marker unites the bindings.
    EXPECT_TRUE(matches(FN({ASSIGN(0, MIXED), ASSIGN(0, MIXED)}, VOID), FN({INT, STRING}, VOID)));
    EXPECT_EQ(slot(left_marker_types, 0), "int | string");
    // A void second does not add to a binding.
    EXPECT_TRUE(matches(FN({ASSIGN(0, OR(VOID, INT)), ASSIGN(0, OR(VOID, INT))}, VOID),
                        FN({RANGE(3, 3), VOID}, VOID)));
    // The first argument binds marker 0 to 3..3, and the void second argument leaves that as it
    // was.
    EXPECT_EQ(slot(left_marker_types, 0), "int(3..3)");

    // The binding takes the other side's markers from its table.
    clear_marker_types();
    // This binding must survive until the match, so the next call passes flags of 0 to reach
    // low_types_match; types_match would clear it first.
    bind_slot(right_marker_types, 1, FLOAT);
    EXPECT_TRUE(matches(ASSIGN(0, MIXED), MARKER(1), 0));
    EXPECT_EQ(slot(left_marker_types, 0), "float");

    // Zero and mixed match containers against their general type, for the bindings.
    EXPECT_TRUE(matches(MIXED, ARR(ASSIGN(1, INT))));
    // Mixed is treated as an array of mixed here, so the element marker is bound to mixed, the
    // type on the other side, and not to the int it is declared with.
    EXPECT_EQ(right_marker_types[1], mixed_type_string);
}

// Without the flag a union stops at the first alternative that matches, so marker 1 stays unbound.
// With it the remaining alternatives are tried too, just for their bindings, on whichever side the
// union stands.
TEST_F(TypeMatch, AllAlternativesBindWithTheFlag) {
    bytes either = OR(ASSIGN(0, INT), ASSIGN(1, STRING));
    clear_marker_types();
    EXPECT_TRUE(matches(either, MIXED, 0));
    EXPECT_EQ(slot(left_marker_types, 0), "mixed");
    EXPECT_EQ(slot(left_marker_types, 1), "none");
    // Bindings of the same marker are united, so leftovers from the previous match would blur what
    // this one did.
    clear_marker_types();
    EXPECT_TRUE(matches(either, MIXED, MATCH_ALL_ALTERNATIVES));
    EXPECT_EQ(slot(left_marker_types, 1), "mixed");
    clear_marker_types();
    EXPECT_TRUE(matches(MIXED, OR(ASSIGN(2, INT), ASSIGN(3, STRING)), MATCH_ALL_ALTERNATIVES));
    EXPECT_EQ(slot(right_marker_types, 2), "mixed");
    EXPECT_EQ(slot(right_marker_types, 3), "mixed");
}

TEST_F(TypeMatch, BoundMarkersMatchThroughTheirBinding) {
    clear_marker_types();
    bind_slot(left_marker_types, 0, STRING);
    EXPECT_TRUE(matches(MARKER(0), STRING, 0));
    EXPECT_FALSE(matches(MARKER(0), FLOAT, 0));
    // Using a marker only reads its binding: neither the match nor the failure above has changed
    // it.
    EXPECT_EQ(slot(left_marker_types, 0), "string");
    // A binding that binds its own marker again is united with the new binding.
    bind_slot(left_marker_types, 0, ASSIGN(0, MIXED));
    // The match goes through the binding, whose own assign then binds marker 0 to float. The old
    // binding is kept beside the new one, which gives the union below.
    EXPECT_TRUE(matches(MARKER(0), FLOAT, 0));
    EXPECT_EQ(slot(left_marker_types, 0), "float | (0=mixed)");
    clear_marker_types();
    bind_slot(right_marker_types, 4, RANGE(0, 9));
    // 5..20 overlaps the bound 0..9 from 5 to 9, whereas 10..20 starts just past its end.
    EXPECT_TRUE(matches(RANGE(5, 20), MARKER(4), 0));
    EXPECT_FALSE(matches(RANGE(10, 20), MARKER(4), 0));
}

TEST_F(TypeMatch, SubstitutesMarkers) {
    // The low bits of the mask keep uses of a marker, bit n for marker n; the bits from
    // KEEP_ASSIGNS_SHIFT up keep assigns in the same way. A kept use of a bound marker becomes a
    // union of the marker and its binding, as in "0 | int(1..2)".
    const unsigned uses_0 = 1, assigns_2 = 1u << (KEEP_ASSIGNS_SHIFT + 2);
    struct {
        bytes in;
        unsigned keep;
        const char *printed;
    } rows[] = {
        {MARKER(0), 0, "int(1..2)"},
        {MARKER(1), 0, "zero"}, // unbound
        {MARKER(0), uses_0, "0 | int(1..2)"},
        {MARKER(1), 1u << 1, "1"},
        {ARR(MARKER(0)), 0, "array(int(1..2))"},
        {MAP(MARKER(1), MARKER(0)), 0, "mapping(zero:int(1..2))"},
        {ASSIGN(2, MARKER(0)), 0, "int(1..2)"},
        {ASSIGN(2, MARKER(0)), assigns_2, "(2=int(1..2))"},
        {NAME("n", MARKER(0)), 0, "int(1..2)"},
        {ATTR("a", MARKER(0)), 0, "__attribute__(\"a\", int(1..2))"},
        {OR(MARKER(1), STRING), 0, "string"}, // zero absorbed
        {AND(MARKER(1), STRING), 0, "zero"},
        {AND(MARKER(0), STRING), 0, "int(1..2) & string"},
        // A marker assigned and used within one type stays.
        {FN({ASSIGN(1, MIXED)}, MARKER(1)), 0, "function((1=mixed) : 1)"},
        {FN({ASSIGN(1, MIXED)}, MARKER(0)), 0, "function(mixed : int(1..2))"},
        // Inside a string's range only int-like types stay.
        {STR(MARKER(5)), 0, "string"},
        {STR(OR(MARKER(0), RANGE(10, 20))), 0, "string(1..2 | 10..20)"},
        // A binding that still uses markers comes scoped.
        {MARKER(6), 0, "scope(0,function((1=mixed) : 1))"},
    };
    clear_marker_types();
    // Substitution reads the table it is given, so this local one serves instead of the global
    // tables. Slots left null are unbound markers, which come out as zero.
    vesk_type *table[10] = {};
    table[0] = make_raw(RANGE(1, 2));
    table[5] = make_raw(STRING);
    // This binding assigns and uses marker 1 itself, which is why the last row expects a scope
    // around it.
    table[6] = make_raw(FN({ASSIGN(1, MIXED)}, MARKER(1)));
    for (const auto &r : rows) {
        vesk_type *t = make_raw(r.in);
        // The result is left on the type stack, and the mark tells pop_unfinished_type where it
        // begins.
        push_type_mark();
        push_type_substituting_markers(t, table, r.keep);
        EXPECT_EQ(print_owned(pop_unfinished_type()), r.printed) << printed(r.in);
        drop_type_ref(t);
    }
    // The table owns its three bindings, and the other slots are null.
    for (vesk_type *t : table)
        if (t) drop_type_ref(t);
}
