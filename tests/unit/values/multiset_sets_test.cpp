// Multiset set operations, addition and deep equality, checked against a
// sorted reference and the block's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "support/class_support.h"
#include "support/multiset_support.h"
#include "values/array.h"
#include "values/multiset_build.h"
#include "values/multiset_sets.h"
#include "values/svalue_compare.h"

namespace {

using ints = std::vector<INT_TYPE>;

struct operation {
    const char *name;
    INT_TYPE mode;
    // How many copies of a value the result holds, from its counts in a and b.
    size_t (*count)(size_t in_a, size_t in_b);
};

const operation operations[] = {
    {"-", SET_OP_DIFFERENCE, [](size_t a, size_t b) { return b ? 0 : a; }},
    {"&", SET_OP_INTERSECTION_B, [](size_t a, size_t b) { return std::min(a, b); }},
    {"|", SET_OP_UNION, [](size_t a, size_t b) { return std::max(a, b); }},
    {"^", SET_OP_SYMMETRIC_DIFFERENCE, [](size_t a, size_t b) { return a > b ? a - b : b - a; }},
    {"+", MULTISET_MERGE_ADD & ~MULTISET_MERGE_IN_PLACE, [](size_t a, size_t b) { return a + b; }},
};

// The sorted reference result.
ints expected(const operation &op, const ints &a, const ints &b) {
    std::map<INT_TYPE, std::pair<size_t, size_t>> counts;
    for (INT_TYPE v : a) counts[v].first++;
    for (INT_TYPE v : b) counts[v].second++;
    ints out;
    for (auto &[v, c] : counts) out.insert(out.end(), op.count(c.first, c.second), v);
    return out;
}

// A multiset of the values, duplicates kept.
multiset *with_duplicates(const ints &values) {
    array *a = allocate_array(ptrdiff_t(values.size()));
    for (size_t i = 0; i < values.size(); i++) a->item[i] = int_value(values[i]);
    a->type_field = BIT_INT;
    multiset *m = mkmultiset(a);
    free_array(a);
    return m;
}

ints sorted(ints values) {
    std::sort(values.begin(), values.end());
    return values;
}

class MultisetSetsTest : public ClassTest {};

struct operands {
    const char *what;
    ints a, b;
};

const operands operand_cases[] = {
    {"both empty", {}, {}},
    {"a empty", {}, {1, 2}},
    {"b empty", {3, 1}, {}},
    {"disjoint", {1, 3, 5}, {2, 4}},
    {"overlapping", {1, 2, 3}, {2, 3, 4}},
    {"duplicates in a", {1, 1, 2, 2, 2}, {2, 3}},
    {"duplicates in both", {1, 1, 2, 5}, {1, 2, 2, 2, 5, 5}},
    {"equal contents", {4, 4, 7}, {4, 4, 7}},
    {"negative and large", {-5, 0, 1 << 30}, {-5, -5, 1 << 30}},
};

TEST_F(MultisetSetsTest, OperationsMatchTheSortedReference) {
    for (const operands &c : operand_cases) {
        for (const operation &op : operations) {
            for (bool in_place : {false, true}) {
                for (bool shared : {false, true}) {
                    SCOPED_TRACE(std::string(c.what) + " " + op.name + (in_place ? " in place" : "") +
                                 (shared ? " with shared blocks" : ""));
                    multiset *a = with_duplicates(c.a), *b = with_duplicates(c.b);
                    // Other holders of the operands' blocks see no change.
                    multiset *a_sharer = shared ? copy_multiset(a) : nullptr;
                    multiset *b_sharer = shared ? copy_multiset(b) : nullptr;
                    INT_TYPE mode = op.mode | (in_place ? MULTISET_MERGE_IN_PLACE : 0);
                    int32_t a_refs = a->refs;
                    multiset *r = merge_multisets(a, b, mode);
                    EXPECT_EQ(ints_of(r), expected(op, c.a, c.b));
                    check_block(r);
                    if (in_place) {
                        EXPECT_EQ(r, a);
                        EXPECT_EQ(a->refs, a_refs);
                    } else {
                        EXPECT_NE(r, a);
                        EXPECT_EQ(r->refs, 1);
                        EXPECT_EQ(ints_of(a), sorted(c.a));
                        free_multiset(r);
                    }
                    EXPECT_EQ(ints_of(b), sorted(c.b));
                    if (shared) {
                        EXPECT_EQ(ints_of(a_sharer), sorted(c.a));
                        EXPECT_EQ(ints_of(b_sharer), sorted(c.b));
                        free_multiset(a_sharer);
                        free_multiset(b_sharer);
                    }
                    check_block(a);
                    check_block(b);
                    free_multiset(a);
                    free_multiset(b);
                }
            }
        }
    }
}
} // namespace
