/*
 * Tests how unions and intersections of types are formed and put in canonical order. Operands come
 * from byte encodings, go through or_types, and_types or the type stack, and the result is
 * compared as printed text or as a node pointer. Pointer comparison works because equal types
 * share one node, which is also why the order of alternatives must not depend on how a union was
 * put together. The three zero modes decide what happens to zero and to int ranges near it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/type_test_support.h"
#include "types/type_union.h"

using namespace type_test;

namespace {
class TypeUnion : public TypeTest {};

// The union in a zero mode: mode 0 as push_type builds it, others as or_types.
vesk_type *union_of(vesk_type *a, vesk_type *b, int zero_mode) {
    // Both paths return a reference the caller owns, so printed_union can treat the modes alike.
    if (zero_mode != UNION_KEEPS_ZERO) return or_types(a, b, zero_mode);
    push_type_mark();
    push_or_of_types(a, b, zero_mode);
    return pop_unfinished_type();
}

std::string printed_union(const bytes &a, const bytes &b, int zero_mode) {
    vesk_type *ta = make_raw(a), *tb = make_raw(b);
    vesk_type *u = union_of(ta, tb, zero_mode);
    // The operands can go before printing, because the union holds on to whatever parts it uses.
    drop_type_ref(ta);
    drop_type_ref(tb);
    return print_owned(u);
}

// Takes over both operands, so that callers can pass freshly made types without naming them.
std::string printed_intersection(vesk_type *a, vesk_type *b) {
    std::string s = print_owned(and_types(a, b));
    drop_type_ref(a);
    drop_type_ref(b);
    return s;
}
} // namespace

// Ranges merge without a gap between them: 0..5 and 6..10 touch, 0..5 and 7..10 miss 6. Mappings
// merge only if they agree in index or in value, so mapping(int:string) and mapping(string:int)
// stay apart.
TEST_F(TypeUnion, MergesAndOrdersAlternatives) {
    // When zero is absorbed, 1..5 and -5..-1 both stretch to 0 and join as -5..5; when it is kept,
    // the gap at 0 separates them. In bitwise mode 1..5 with 8..9 ends at 5|9 = 13, and minima -6
    // and -3 give -6 & -3 = -8.
    constexpr int keep = UNION_KEEPS_ZERO, absorb = UNION_ABSORBS_ZERO, bitwise = UNION_BITWISE;
    struct {
        bytes a, b;
        int zero_mode;
        const char *printed;
    } rows[] = {
        // Int ranges merge when they overlap or touch.
        {RANGE(0, 5), RANGE(6, 10), keep, "int(0..10)"},
        {RANGE(0, 5), RANGE(7, 10), keep, "int(0..5) | int(7..10)"},
        {RANGE(7, 10), RANGE(0, 5), absorb, "int(0..5) | int(7..10)"},
        {RANGE(INT_MIN, -1), RANGE(0, INT_MAX), keep, "int"},
        {RANGE(5, INT_MAX), RANGE(7, 9), keep, "int(5..2147483647)"},
        {RANGE(2, 4), OR(RANGE(0, 1), RANGE(6, 8)), keep, "int(0..4) | int(6..8)"},
        {RANGE(3, 5), OR(RANGE(0, 2), RANGE(6, 8)), keep, "int(0..8)"},
        // Absorbing zero: bounds of 1 and -1 reach 0.
        {RANGE(1, 5), RANGE(-5, -1), absorb, "int(-5..5)"},
        {RANGE(1, 5), RANGE(-5, -1), keep, "int(-5..-1) | int(1..5)"},
        {RANGE(3, 5), RANGE(-5, -1), absorb, "int(-5..-1) | int(3..5)"},
        // Bitwise: int(0 .. 5|9); both minima negative give their and.
        {RANGE(1, 5), RANGE(8, 9), bitwise, "int(0..13)"},
        {RANGE(-6, -2), RANGE(-3, -1), bitwise, "int(-8..0)"},
        // Zero.
        {ZERO, STRING, absorb, "string"},
        {ZERO, STRING, keep, "zero | string"},
        {OR(RANGE(5, 9), ZERO), STRING, absorb, "int(5..9) | string"},
        {ZERO, ZERO, absorb, "zero"},
        {OR(ZERO, ARR(VOID)), STRING, absorb, "array(void) | string"},
        // Containers merge their element, index or value types.
        {ARR(INT), ARR(STRING), keep, "array(int | string)"},
        {MSET(FLOAT), OR(INT, MSET(ZERO)), keep, "int | multiset(float | zero)"},
        {ARR(FLOAT), ARR(ZERO), absorb, "array(float)"},
        {MAP(STRING, INT), MAP(STRING, FLOAT), keep, "mapping(string:int | float)"},
        {MAP(INT, STRING), MAP(FLOAT, STRING), keep, "mapping(int | float:string)"},
        {MAP(INT, STRING), MAP(STRING, INT), keep, "mapping(int:string) | mapping(string:int)"},
        // Objects: the generic object absorbs; others go by program id.
        {OBJECT, OBJ(1, 5), keep, "object"},
        {OR(OBJ(1, 3), OBJ(1, 9)), OR(FLOAT, OBJECT), keep, "float | object"},
        {OBJ(1, 7), OBJ(1, 5), keep, "object(is 5) | object(is 7)"},
        {OBJ(1, 9), OR(OBJ(1, 3), OBJ(0, 5)), keep, "object(is 3) | object(implements 5) | object(is 9)"},
        // Strings merge their character ranges.
        {STR(RANGE(0, 127)), STR(RANGE(128, 255)), keep, "string(8bit)"},
        {STR(ZERO), STR(RANGE(65, 90)), keep, "string(65..90)"},
        {OR(ZERO, STR(RANGE(0, 9))), STR(RANGE(20, 29)), keep, "zero | string(0..9 | 20..29)"},
        // The kind order.
        {OR({MIXED, TYPE(INT), STRING, PROG(OBJECT), OBJECT}), OR({MAP(INT, INT), ARR(INT), ZERO, FLOAT}),
         keep,
         "float | zero | array(int) | mapping(int:int) | object | program | string | type(int) | mixed"},
        {OR({NOT(INT), TUPLE(INT, INT), NAME("n", INT), RING(INT, INT)}), OR({VOID, UNKNOWN}), keep,
         "void | (int)\xb0(int) | { n = int } | [int,int] | unknown | !int"},
        {MARKER(4), OR(MARKER(1), INT), keep, "1 | 4 | int"},
        {ATTR("a", INT), OR(AND(INT, FLOAT), FLOAT), keep,
         "float | int & float | __attribute__(\"a\", int)"},
        {VOID, MIXED, keep, "void | mixed"},
        {FLOAT, FLOAT, keep, "float"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(printed_union(r.a, r.b, r.zero_mode), r.printed)
            << printed(r.a) << " with " << printed(r.b) << " in mode " << r.zero_mode;
}

TEST_F(TypeUnion, EqualUnionsAreOneNodeWhateverTheOrder) {
    // Alternatives whose order comes from the serial or from element kinds,
    // and empty int ranges with one smallest value: made in a fixed order,
    // then united in every order.
    std::vector<bytes> alternatives = {
        FN({INT}, VOID),        FN({FLOAT}, VOID),      RANGE(0, 2),         RANGE(8, 9),
        RANGE(20, 4),           RANGE(20, 3),
        ARR(RANGE(1, 1)),       MSET(STRING),           OBJ(1, 4),           STRING,
        MAP(RANGE(0, 5), STR(RANGE(0, 9))), MAP(RANGE(7, 9), STR(RANGE(20, 30))),
        MAP(STRING, RANGE(1, 1)), MAP(RANGE(11, 12), STR(RANGE(40, 50))), MAP(FLOAT, ARR(INT)),
        TYPE(INT),              TYPE(FLOAT),            NOT(FLOAT),          NOT(INT),
    };
    std::vector<vesk_type *> types;
    // The types are made once and held until the end. Some are ordered by serial, so making them
    // again in another round could change the order being tested.
    for (const bytes &b : alternatives) types.push_back(make(b));
    std::vector<size_t> order(types.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;

    vesk_type *first = nullptr;
    for (int round = 0; round < 40; round++) {
        // Left fold, right fold and pairwise fold of one permutation.
        std::vector<vesk_type *> level;
        // The 19 types are united in pairs, level by level: 19, 10, 5, 3, 2 and finally 1.
        for (size_t i : order) level.push_back(types[i]);
        // The loop below drops each operand after use, so every entry needs a reference of its own
        // besides the one in types.
        for (vesk_type *t : level) add_type_ref(t);
        while (level.size() > 1) {
            std::vector<vesk_type *> next;
            for (size_t i = 0; i + 1 < level.size(); i += 2) {
                next.push_back(union_of(level[i], level[i + 1], UNION_KEEPS_ZERO));
                drop_type_ref(level[i]);
                drop_type_ref(level[i + 1]);
            }
            // With an odd count the last type has no partner and moves up as it is, its reference
            // moving with it.
            if (level.size() % 2) next.push_back(level.back());
            // Reversing every level in odd rounds changes which types meet, and also which one is
            // the left operand.
            if (round % 2) std::reverse(next.begin(), next.end());
            level = next;
        }
        if (!first) {
            // The first result keeps its reference through all rounds. Were it freed, a later
            // equal union could be a new node and the pointer comparison would mean nothing.
            first = level[0];
            EXPECT_EQ(print(first),
                      "int(0..2) | int(8..9) | int(20..3) | int(20..4) | array(int(1..1)) | mapping(int(0..5):string(0..9)) | "
                      "mapping(int(7..9):string(20..30)) | mapping(int(11..12):string(40..50)) | "
                      "mapping(float:array(int)) | mapping(string:int(1..1)) | multiset(string) | "
                      "object(is 4) | function(int : void) | function(float : void) | string | "
                      "type(int) | type(float) | !float | !int");
        } else {
            // The same node is required, not just the same text, since two different nodes could
            // print alike.
            EXPECT_EQ(level[0], first) << print(level[0]);
            drop_type_ref(level[0]);
        }
        // Forty steps of next_permutation alone would rearrange only the last five entries,
        // because five entries have 120 orders. The rotation by the round number spreads the
        // change over the whole list.
        std::next_permutation(order.begin(), order.end());
        std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
    }
    drop_type_ref(first);
    for (vesk_type *t : types) drop_type_ref(t);
}

TEST_F(TypeUnion, PushTypeJoinsChainsIntoOneNode) {
    // (a | b) | c and c | (b | a).
    vesk_type *a = make(RANGE(0, 2)), *b = make(STRING), *c = make(ARR(FLOAT));
    push_type_mark();
    push_existing_type(a);
    push_existing_type(b);
    // Joins the two types on top, a and b, and leaves their union as one operand for the next
    // T_OR.
    push_type(T_OR);
    push_existing_type(c);
    push_type(T_OR);
    vesk_type *left = pop_unfinished_type();
    push_type_mark();
    push_existing_type(c);
    push_existing_type(b);
    push_existing_type(a);
    // Here the first T_OR takes b and a, the second joins their union with c, so the nesting is
    // the reverse of the one above.
    push_type(T_OR);
    push_type(T_OR);
    vesk_type *right = pop_unfinished_type();
    EXPECT_EQ(left, right);
    EXPECT_EQ(print(left), "int(0..2) | array(float) | string");
    // Pushing left the references in a, b and c with this test, so they are dropped along with
    // both results.
    for (vesk_type *t : {a, b, c, left, right}) drop_type_ref(t);
}

TEST_F(TypeUnion, MissingOperands) {
    vesk_type *f = make(FLOAT);
    // A missing operand gives the other one back with a reference of its own, so u and f are
    // dropped separately although they are the same node.
    vesk_type *u = or_types(f, nullptr, UNION_ABSORBS_ZERO);
    EXPECT_EQ(u, f);
    drop_type_ref(u);
    u = or_types(nullptr, f, UNION_ABSORBS_ZERO);
    EXPECT_EQ(u, f);
    drop_type_ref(u);
    // Nothing united with nothing is void, and so is an intersection that lacks an operand.
    EXPECT_EQ(print_owned(or_types(nullptr, nullptr, UNION_ABSORBS_ZERO)), "void");
    EXPECT_EQ(print_owned(and_types(f, nullptr)), "void");
    drop_type_ref(f);
}

// Ranges keep their common part: -3..3 with 0..9 leaves 0..3, printed as int(2bit), and -3..0 with
// 0..9 leaves only zero. Single ranges with nothing in common give void. For unions the parts are
// intersected kind by kind and zero is added: 0..5 or 10..20 with 3..12 gives 3..5, 10..12 and
// zero. Complex parts stay as an "&" node, but only if both sides have some.
TEST_F(TypeUnion, Intersections) {
    struct {
        bytes a, b;
        const char *printed;
    } rows[] = {
        {RANGE(0, 10), RANGE(5, 20), "int(5..10)"},
        {RANGE(0, 1), RANGE(5, 6), "void"},
        {RANGE(-3, 3), RANGE(0, 9), "int(2bit)"},
        {RANGE(-3, 0), RANGE(0, 9), "zero"},
        {MIXED, ARR(INT), "array(int)"},
        {ARR(INT), MIXED, "array(int)"},
        {VOID, MIXED, "void"},
        {ZERO, STRING, "zero"},
        {FLOAT, FLOAT, "float"},
        {STR(RANGE(0, 127)), STR(RANGE(64, 255)), "string(64..127)"},
        {STR(RANGE(0, 9)), STR(RANGE(20, 29)), "string(void)"},
        {OR(INT, STRING), OR(STR(RANGE(0, 127)), FLOAT), "zero | string(7bit | zero)"},
        {OR(RANGE(0, 5), RANGE(10, 20)), RANGE(3, 12), "int(3..5) | int(10..12) | zero"},
        {OR(FLOAT, ARR(INT)), OR(FLOAT, MSET(INT)), "float | zero | array(int) & multiset(int)"},
        {OR(RANGE(0, 5), ARR(INT)), OR(RANGE(3, 9), FN({INT}, VOID)),
         "int(3..5) | zero | array(int) & function(int : void)"},
        {OR(FLOAT, ARR(INT)), OR(FLOAT, STRING), "float | zero"}, // only one side has complex ones
    };
    for (const auto &r : rows)
        EXPECT_EQ(printed_intersection(make(r.a), make(r.b)), r.printed)
            << printed(r.a) << " with " << printed(r.b);
}

TEST_F(TypeUnion, IntersectionsOfScopesKeepTheLargerLevel) {
    // Builds a type inside a scope of the given level and returns a reference that
    // printed_intersection later drops.
    auto scoped = [](const bytes &b, INT_TYPE level) {
        push_type_mark();
        push_owned_type(make(b));
        push_scope_type_node(level);
        return pop_unfinished_type();
    };
    // The scopes come off before the ranges are intersected, and one scope goes back around the
    // result: 0..9 with 5..20 gives 5..9 under level 5, the larger of 2 and 5.
    EXPECT_EQ(printed_intersection(scoped(RANGE(0, 9), 2), scoped(RANGE(5, 20), 5)), "scope(5,int(5..9))");
    // An unscoped operand adds no level, so the other side's 3 is kept.
    EXPECT_EQ(printed_intersection(make(RANGE(0, 9)), scoped(RANGE(5, 20), 3)), "scope(3,int(5..9))");
}

// Each bit stands for a kind of value, and the type is the union of the kinds set. Zero is always
// allowed beside them, so BIT_INT alone gives "int | zero", and a field without a usable bit gives
// plain zero.
TEST_F(TypeUnion, TypesOfTypeFields) {
    struct {
        type_field bits;
        const char *printed;
    } rows[] = {
        {0, "zero"},
        {1 << 7, "zero"}, // no kind of a value
        {BIT_MIXED, "mixed"},
        {BIT_COUNTED | BIT_INT | BIT_FLOAT, "mixed"},
        {BIT_INT, "int | zero"},
        {BIT_INT | BIT_STRING, "int | zero | string"},
        {BIT_ARRAY | BIT_FUNCTION, "function(zero | mixed ... : zero) | zero | array"},
        {BIT_FLOAT | BIT_MAPPING | BIT_MULTISET | BIT_OBJECT | BIT_PROGRAM | BIT_TYPE,
         "float | zero | mapping | multiset | object | program | type(mixed)"},
    };
    for (const auto &r : rows) {
        push_type_mark();
        // The result is left on the type stack, so each row needs its own mark and pop.
        push_type_of_type_field(r.bits);
        EXPECT_EQ(print_owned(pop_unfinished_type()), r.printed) << r.bits;
    }
}
