/*
 * Checks three questions asked of a type: its basic tag, whether it may have a given method, and
 * whether it rules out objects. Each row is built once and put to all three, since the answers
 * depend on each other's cases: a type that may be an object cannot exclude objects.
 */
#include <gtest/gtest.h>

#include "types/type_queries.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class TypeQueries : public TypeTest {};

constexpr int LFUN_ADD = 2; // any method number

struct answers {
    int tag, has_lfun, excludes_objects;
};

// The reference is dropped only after all three answers are taken.
answers ask(const bytes &b) {
    vesk_type *t = make(b);
    answers a = {basic_type_tag(t), type_has_lfun(t, LFUN_ADD), type_excludes_objects(t)};
    drop_type_ref(t);
    return a;
}
} // namespace

// A union keeps a specific tag only if its parts agree, so a range with zero is still T_INT while
// string with int becomes T_MIXED. Containers are judged by their contents for objects:
// array(mixed) might hold one, array(int) cannot.
TEST_F(TypeQueries, AnswerByKind) {
    struct {
        bytes in;
        answers expected;
    } rows[] = {
        {RANGE(0, 9), {T_INT, 0, 1}},
        {OR(RANGE(0, 9), ZERO), {T_INT, 0, 1}},
        {ZERO, {T_INT, 0, 1}},
        {FLOAT, {T_FLOAT, 0, 1}},
        {OR(STRING, INT), {T_MIXED, 0, 1}},
        {FN({INT}, VOID), {T_FUNCTION, 0, 0}},
        {FN({}, INT, VOID), {T_FUNCTION, 0, 0}}, // a bare many node
        {ARR(INT), {T_ARRAY, 0, 1}},
        {ARR(MIXED), {T_ARRAY, 0, 0}},
        {MSET(OBJECT), {T_MULTISET, 0, 0}},
        {MAP(STRING, OBJECT), {T_MAPPING, 0, 0}},
        {MAP(STRING, FLOAT), {T_MAPPING, 0, 1}},
        {OBJ(1, 5), {T_OBJECT, 1, 0}}, // an unknown program counts as having the method
        {PROG(OBJECT), {T_PROGRAM, 0, 1}},
        {STRING, {T_STRING, 0, 1}},
        {TYPE(INT), {T_TYPE, 0, 1}},
        {VOID, {T_MIXED, 0, 1}},
        {MIXED, {T_MIXED, 1, 0}},
        {ATTR("a", NAME("n", OBJECT)), {T_OBJECT, 1, 0}},
        {RING(STRING, OBJECT), {T_STRING, 0, 1}},
        {NOT(INT), {T_MIXED, 1, 0}},
        {NOT(OBJECT), {T_MIXED, 0, 1}},
        {AND(OBJECT, MIXED), {T_MIXED, 1, 0}},
        {AND(OBJECT, INT), {T_MIXED, 0, 1}},
        {OR(OBJECT, INT), {T_MIXED, 1, 0}},
        {ARR(MARKER(1)), {T_ARRAY, 0, 0}}, // scoped: markers may stand for anything
        {ARR(ASSIGN(1, INT)), {T_ARRAY, 0, 1}},
    };
    for (const auto &r : rows) {
        answers a = ask(r.in);
        EXPECT_EQ(a.tag, r.expected.tag) << printed(r.in);
        EXPECT_EQ(a.has_lfun, r.expected.has_lfun) << printed(r.in);
        EXPECT_EQ(a.excludes_objects, r.expected.excludes_objects) << printed(r.in);
    }
}
