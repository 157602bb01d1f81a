/*
 * Checks what indexing and ranging a type yields, which keys a type accepts, and which reports are
 * made on the way. The helpers build nodes from byte descriptions, run one query against a
 * recording reporter and return the printed type together with the recorded text. The low-level
 * queries return null when an operation is impossible, printed as none, while the public entries
 * index_type and key_type give mixed instead. Strictness is set on the reporter, so the same
 * operands can be asked about with and without the additional warnings.
 */
#include <gtest/gtest.h>

#include "types/index_types.h"
#include "types/type_match.h"
#include "support/type_reporter_support.h"

using namespace type_test;

namespace {
class IndexTypes : public TypeTest {
protected:
    void TearDown() override {
        clear_marker_types();
        TypeTest::TearDown();
    }
};

struct answer {
    std::string type, reports;
};

// The query runs to its end before the reports are collected, so the text covers the whole query.
// The reporter is local to this call, which keeps the reports of one row out of the next.
template <typename Query> answer ask(int strict_types, Query query) {
    recorded_reports recorded;
    recorded.reporter.strict_types = strict_types;
    vesk_type *r = query(&recorded.reporter);
    return {r ? print_owned(r) : "none", recorded.all()};
}

answer indexing(const bytes &t, const bytes &i, int strict_types = 0) {
    return ask(strict_types, [&](const type_reporter *reporter) {
        vesk_type *tt = make(t), *ti = make(i);
        vesk_type *r = low_index_type(reporter, tt, ti);
        drop_type_ref(tt);
        drop_type_ref(ti);
        return r;
    });
}

// An empty low or high stands for an open bound.
answer ranging(const bytes &t, const bytes &low, const bytes &high, int strict_types = 0) {
    return ask(strict_types, [&](const type_reporter *reporter) {
        // A missing bound is passed as a null pointer and has no node to release, hence the test
        // for null in the loop below.
        vesk_type *tt = make(t), *tl = low.empty() ? nullptr : make(low), *th = high.empty() ? nullptr : make(high);
        vesk_type *r = checked_range_type(reporter, tt, tl, th);
        for (vesk_type *x : {tt, tl, th})
            if (x) drop_type_ref(x);
        return r;
    });
}

int possible(const bytes &t, const bytes &i) {
    vesk_type *tt = make(t), *ti = make(i);
    int r = index_is_possible(tt, ti);
    drop_type_ref(tt);
    drop_type_ref(ti);
    return r;
}
} // namespace

// There are three outcomes. 1 means the index may fit and 0 that the type cannot be indexed that
// way; -1 means that the container can be indexed but its key type rules this index out, as with
// an int on MAP(STRING, INT).
TEST_F(IndexTypes, WhetherIndexingIsPossible) {
    struct {
        bytes t, i;
        int possible;
    } rows[] = {
        {MAP(STRING, INT), STRING, 1},  {MAP(STRING, INT), INT, -1},
        {MSET(STRING), INT, -1},        {ARR(INT), INT, 1},
        {ARR(FLOAT), STRING, 0},        {ARR(INT), STRING, 1}, // an int may be a big integer          {ARR(MAP(STRING, INT)), STRING, 1},
        {STRING, INT, 1},               {STRING, STRING, 0},
        {INT, STRING, 1},               {INT, INT, 0},
        {FLOAT, INT, 0},                {MIXED, FLOAT, 1},
        {OBJECT, FLOAT, 1},             {FN({}, OBJ(1, 3)), STRING, 1},
        {FN({}, OBJ(0, 3)), STRING, 0}, {OR(FLOAT, STRING), INT, 1},
        {AND(STRING, MIXED), INT, 1},   {NOT(FLOAT), INT, 1},
        {NOT(STRING), INT, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(possible(r.t, r.i), r.possible) << printed(r.t) << "[" << printed(r.i) << "]";
}

TEST_F(IndexTypes, TypesOfIndexing) {
    // The -1 case above shows up here as zero, the 0 case as none. An array indexed by something
    // other than an int passes the index on to its elements, so ARR(MAP(STRING, FLOAT)) with a
    // string gives array(float). A mixed index could do either, and both results are joined.
    struct {
        bytes t, i;
        int strict_types;
        const char *type, *reports;
    } rows[] = {
        {MAP(STRING, INT), STRING, 0, "int", ""},
        {MAP(STRING, INT), INT, 0, "zero", ""},
        {ARR(INT), INT, 0, "int", ""},
        {ARR(MAP(STRING, FLOAT)), STRING, 0, "array(float)", ""},
        {ARR(MAP(STRING, FLOAT)), MIXED, 0, "array(float) | mapping(string:float)", ""},
        {ARR(FLOAT), STRING, 0, "none", ""},
        {ARR(INT), STRING, 0, "array", ""}, // each element may be a big integer
        {MSET(STRING), STRING, 0, "int", ""},
        {STR(RANGE(97, 122)), INT, 0, "int(97..122)", ""},
        {STR(ZERO), INT, 0, "zero", "W Indexing the empty string."},
        {OR(INT, STRING), INT, 0, "int", ""},
        {MIXED, INT, 0, "mixed", ""},
        {MIXED, INT, 1, "mixed", "W Indexing mixed."},
        {FLOAT, INT, 0, "none", ""},
        {OBJECT, STRING, 0, "mixed", ""},
        {NAME("n", MAP(STRING, INT)), STRING, 0, "int", ""},
    };
    for (const auto &r : rows) {
        answer a = indexing(r.t, r.i, r.strict_types);
        EXPECT_EQ(a.type, r.type) << printed(r.t) << "[" << printed(r.i) << "]";
        EXPECT_EQ(a.reports, r.reports) << printed(r.t) << "[" << printed(r.i) << "]";
    }
    // The public entry gives mixed for impossible indexing.
    recorded_reports recorded;
    // The nodes stay alive until the result is printed and are then released here, since
    // index_type does not take them over.
    vesk_type *t = make(FLOAT), *i = make(INT);
    EXPECT_EQ(print_owned(index_type(&recorded.reporter, t, i)), "mixed");
    drop_type_ref(t);
    drop_type_ref(i);
}

// Ranging keeps the operand's type even when it is reported as invalid: a float bound on a string
// still gives string. A bad bound produces two reports, one for the argument and one for the
// operation, while a mapping gets only the second. The warnings for mixed and generic objects
// appear with strict_types set.
TEST_F(IndexTypes, TypesOfRanges) {
    struct {
        bytes t, low, high;
        int strict_types;
        const char *type, *reports;
    } rows[] = {
        {STRING, INT, INT, 0, "string", ""},
        {ARR(INT), "", RANGE(0, 5), 0, "array(int)", ""},
        {STRING, INT, FLOAT, 0, "string",
         "1 Bad argument 2 to range operator on string. [expected int] [got float]\n"
         "2 Invalid range operation."},
        {ARR(INT), FLOAT, "", 0, "array(int)",
         "1 Bad argument 1 to range operator on array(int). [expected int] [got float]\n"
         "2 Invalid range operation."},
        {MAP(INT, INT), INT, INT, 0, "mapping(int:int)", "2 Invalid range operation."},
        {MIXED, INT, INT, 0, "mixed", ""},
        {MIXED, INT, INT, 1, "mixed", "W Ranging mixed."},
        {OBJECT, INT, INT, 1, "mixed", "W Ranging generic object."},
        {OR(STRING, ARR(INT)), INT, INT, 0, "array(int) | string", ""},
        {FN({}, INT), INT, INT, 0, "function( : int)", ""},
    };
    for (const auto &r : rows) {
        answer a = ranging(r.t, r.low, r.high, r.strict_types);
        EXPECT_EQ(a.type, r.type) << printed(r.t);
        EXPECT_EQ(a.reports, r.reports) << printed(r.t);
    }
}

// Arrays and strings are keyed by int, mappings and multisets by their own index type. In an or,
// an alternative without keys is left out, so OR(FLOAT, MSET(INT)) gives int; float alone gives
// none.
TEST_F(IndexTypes, KeyTypes) {
    struct {
        bytes t;
        const char *key;
    } rows[] = {
        {MSET(STRING), "string"}, {ARR(INT), "int"},       {STRING, "int"},
        {MAP(FLOAT, INT), "float"}, {FLOAT, "none"},        {OBJECT, "string"},
        {MIXED, "mixed"},         {OR(ARR(INT), MAP(STRING, INT)), "int | string"},
        {OR(FLOAT, MSET(INT)), "int"}, {AND(MIXED, STRING), "int"},
    };
    for (const auto &r : rows) {
        vesk_type *t = make(r.t);
        vesk_type *k = low_key_type(t);
        EXPECT_EQ(k ? print_owned(k) : "none", r.key) << printed(r.t);
        drop_type_ref(t);
    }
    vesk_type *t = make(FLOAT);
    EXPECT_EQ(print_owned(key_type(t)), "mixed");
    drop_type_ref(t);
}
