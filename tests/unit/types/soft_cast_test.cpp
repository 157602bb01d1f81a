/*
 * Checks how a declared type and an actual type or value are brought together. Casting takes a
 * target and a source and gives the type that fits both, or null when nothing does. Matching asks
 * whether one runtime value belongs to a type, and the call check applies a value to a function
 * type and gives what remains to be called. Type results are compared in printed form, with none
 * for null.
 */
#include <gtest/gtest.h>

#include "types/soft_cast.h"
#include "types/type_match.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class SoftCast : public TypeTest {
protected:
    void TearDown() override {
        clear_marker_types();
        TypeTest::TearDown();
    }
};

// The target comes first. Both operands are released before the result is printed, so the result
// has to hold its own reference.
std::string cast(const bytes &target, const bytes &source, int flags = 0) {
    vesk_type *t = make(target), *s = make(source);
    vesk_type *r = soft_cast_type(t, s, flags);
    drop_type_ref(t);
    drop_type_ref(s);
    return r ? print_owned(r) : "none";
}

svalue int_value(INT_TYPE i, uint16_t subtype = 0) {
    svalue v{};
    v.type = T_INT;
    v.subtype = subtype;
    v.u.integer = i;
    return v;
}
} // namespace

// Without flags the result is an overlap: 0..10 with 5..20 gives 5..10, and 0..4 with 5..20 gives
// none. SOFT_CAST_WIDEN joins instead, so the first pair gives 0..20.
TEST_F(SoftCast, NarrowsTheSourceToWhatTheTargetAllows) {
    // A mismatch inside a container does not sink the cast: ARR(INT) from ARR(STRING) gives
    // array(zero), not none. For functions a mismatch in an argument does, as INT against FLOAT
    // shows. Array functions move the array into the return type.
    struct {
        bytes target, source;
        int flags;
        const char *result;
    } rows[] = {
        {INT, OR(INT, STRING), 0, "int"},
        {OR(INT, STRING), INT, 0, "int"},
        {STRING, INT, 0, "none"},
        {RANGE(0, 10), RANGE(5, 20), 0, "int(5..10)"},
        {RANGE(0, 10), RANGE(5, 20), SOFT_CAST_WIDEN, "int(0..20)"},
        {RANGE(0, 4), RANGE(5, 20), 0, "none"},
        {ARR(INT), ARR(MIXED), 0, "array(int)"},
        {ARR(INT), ARR(STRING), 0, "array(zero)"},
        {ARR(INT), ARR(STRING), SOFT_CAST_WIDEN, "array"},
        {MAP(STRING, INT), MAP(MIXED, MIXED), 0, "mapping(mixed:int)"}, // the index widens
        {STR(RANGE(0, 127)), STR(RANGE(32, 255)), 0, "string(32..127)"},
        {MIXED, VOID, 0, "zero"},
        {VOID, MIXED, 0, "void"},
        {VOID, INT, 0, "none"},
        {STRING, MIXED, 0, "string"},
        {MIXED, STRING, 0, "string"},
        {MIXED, STRING, SOFT_CAST_WIDEN, "mixed"},
        {ZERO, STRING, 0, "zero"},
        {FLOAT, ZERO, 0, "zero"},
        {FLOAT, ZERO, SOFT_CAST_WIDEN, "float"},
        {AND(INT, RANGE(0, 9)), RANGE(5, 20), 0, "int(5..9)"},
        {INT, NAME("n", RANGE(1, 2)), 0, "int(1..2)"},
        // Arguments widen, return types narrow.
        {FN({INT}, STRING), FN({MIXED}, MIXED), 0, "function(mixed : string)"},
        {FN({INT}, STRING), FN({FLOAT}, MIXED), 0, "none"},
        {FN({}, INT), ARR(FN({}, MIXED)), 0, "function( : array(int))"},
        {FN({}, INT), INT, 0, "none"},
        {TYPE(INT), FN({MIXED}, MIXED), 0, "function(mixed : int)"},
        {PROG(OBJ(1, 4)), FN({}, MIXED), 0, "function( : object(is 4))"},
        // Objects by program id.
        {OBJ(1, 4), OBJECT, 0, "object(is 4)"},
        {OBJECT, OBJ(1, 4), 0, "object(is 4)"},
        {OBJ(1, 4), OBJ(0, 4), 0, "object(is 4)"},
        {OBJ(0, 4), OBJ(1, 4), 0, "object(is 4)"},
        {OBJ(1, 4), OBJ(1, 5), 0, "none"},
        {OBJ(1, 4), OBJ(1, 5), SOFT_CAST_WIDEN, "object"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(cast(r.target, r.source, r.flags), r.result)
            << printed(r.target) << " from " << printed(r.source) << " flags " << r.flags;
}

TEST_F(SoftCast, ValuesMatchTypes) {
    vesk_string *abc = make_shared_string("abc"), *empty = make_shared_string("");
    // Two integer zeros that differ only in subtype. A void type takes the undefined one and
    // refuses the plain one, so the subtype must survive any change to int_value.
    svalue five = int_value(5), ten = int_value(10), zero = int_value(0), undefined = int_value(0, UNDEFINED);
    svalue text{}, nothing{};
    text.type = nothing.type = T_STRING;
    text.u.string = abc;
    nothing.u.string = empty;
    svalue floating{};
    floating.type = T_FLOAT;
    // String ranges bound the character codes. The text abc holds 97 to 99, so it matches 97..99
    // but fails 98..99 because of its first character. STR(ZERO) takes the empty string and
    // refuses abc.
    struct {
        bytes type;
        const svalue *value;
        bool matches;
    } rows[] = {
        {RANGE(0, 9), &five, true},      {RANGE(0, 9), &ten, false},
        {VOID, &zero, false},            {VOID, &undefined, true},
        {ZERO, &zero, true},             {ZERO, &five, false},
        {STR(ZERO), &nothing, true},     {STR(ZERO), &text, false},
        {STR(RANGE(97, 99)), &text, true}, {STR(RANGE(98, 99)), &text, false},
        {STRING, &five, false},          {MIXED, &text, true},
        {FLOAT, &floating, true},        {FLOAT, &five, false},
        {FN({}, INT), &five, false},     {OBJECT, &five, false},
        {NOT(STRING), &five, true},      {NOT(INT), &five, false},
        {OR(STRING, RANGE(5, 5)), &five, true}, {AND(INT, RANGE(6, 9)), &five, false},
        {NAME("n", INT), &five, true},
    };
    for (const auto &r : rows) {
        vesk_type *t = make(r.type);
        EXPECT_EQ(value_matches_type(t, 0, r.value), r.matches) << printed(r.type);
        // The inverted flag must give the exact opposite for each row, so every entry in the table
        // covers both directions.
        EXPECT_EQ(value_matches_type(t, VALUE_MATCH_INVERTED, r.value), !r.matches) << printed(r.type);
        drop_type_ref(t);
    }
    // The svalues above only point at these strings, so each string is released once, after the
    // last comparison.
    free_string(abc);
    free_string(empty);
}

// One int argument, 5, is applied to each type. A fixed argument is used up, while a repeated one
// stays because more may follow. Alternatives that refuse the value drop out of an or. Under a
// negation the match turns round: FN({STRING}, INT) refuses 5, but its negation accepts it and
// keeps the rest negated.
TEST_F(SoftCast, CallsWithValuesLeaveTheRest) {
    svalue five = int_value(5);
    struct {
        bytes fun;
        const char *remainder;
    } rows[] = {
        {FN({INT}, STRING), "function( : string)"},
        {FN({STRING}, STRING), "none"},
        {FN({}, INT, FLOAT), "function(int ... : float)"},
        {ARR(FN({INT}, STRING)), "array(function( : string))"},
        {OR(FN({INT}, STRING), FN({STRING}, FLOAT)), "function( : string)"},
        {TYPE(FLOAT), "function( : float)"},
        {MIXED, "mixed"},
        {INT, "none"},
        {NOT(FN({STRING}, INT)), "!function( : int)"},
    };
    for (const auto &r : rows) {
        vesk_type *f = make(r.fun);
        vesk_type *rest = check_call_with_values(f, 0, &five);
        EXPECT_EQ(rest ? print_owned(rest) : "none", r.remainder) << printed(r.fun);
        drop_type_ref(f);
    }
}
