// Mappings combined by their keys: the set operations, the key-array forms
// and the sum of several mappings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "values/array.h"
#include "values/array_sets.h"
#include "values/mapping.h"
#include "values/mapping_sets.h"
#include "runtime/interpret.h"
#include "support/array_support.h"
#include "support/interpreter_support.h"

namespace {
class MappingSets : public InterpreterTest {};

using entries = std::map<INT_TYPE, INT_TYPE>;

// The block is sized for all entries up front and filled in key order. The caller gets the only
// reference and must free the mapping.
mapping *mapping_of(const entries &e) {
    mapping *m = allocate_mapping(INT_TYPE(e.size()));
    for (auto [k, v] : e) {
        svalue key = int_value(k), value = int_value(v);
        mapping_insert(m, &key, &value);
    }
    return m;
}

// Pairs keys with values by position, which works because both lists are taken with no change to m
// in between. Both arrays are released here; the caller's reference to m is left alone.
entries entries_of(mapping *m) {
    array *k = mapping_indices(m), *v = mapping_values(m);
    entries out;
    for (INT_TYPE i = 0; i < k->size; i++) out[k->item[i].u.integer] = v->item[i].u.integer;
    free_array(k);
    free_array(v);
    return out;
}

// Takes no reference of its own: the svalue borrows the caller's, so only one of the two may be
// released.
svalue mapping_value(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

// How an operand is held besides the test's own reference.
enum class holding { alone, shared, hard_linked };

// The operand's mapping, and the extra holder to release afterwards.
std::pair<mapping *, mapping *> operand(const entries &e, holding h) {
    mapping *m = mapping_of(e);
    // The comma expression raises the count and yields m again, so the pair names one mapping
    // twice, once for each reference to release.
    if (h == holding::shared) return {m, (m->refs++, m)};
    // Here m->refs stays 1 and it is the data block that has two holders, a second way in which
    // writing in place would be seen elsewhere.
    if (h == holding::hard_linked) return {m, copy_mapping(m)};
    return {m, nullptr};
}
} // namespace

// Each row runs under each way of holding the operands, since the result must not depend on it.
// For ab = {1:10, 2:20} and bc = {2:30, 3:40} the common key is 2: SET_OP_INTERSECTION_B gives it
// b's 30, SET_OP_INTERSECTION a's 20.
TEST_F(MappingSets, OperationsByWord) {
    const entries ab = {{1, 10}, {2, 20}}, bc = {{2, 30}, {3, 40}}, a = {{1, 1}}, ac = {{1, 2}, {3, 3}};
    struct row {
        const char *what;
        INT_TYPE word;
        entries a, b, result;
    } rows[] = {
        {"& keeps b's values", SET_OP_INTERSECTION_B, ab, bc, {{2, 30}}},
        {"& with an empty one", SET_OP_INTERSECTION_B, ab, {}, {}},
        {"- ", SET_OP_DIFFERENCE, ab, bc, {{1, 10}}},
        {"- of a smaller a", SET_OP_DIFFERENCE, a, ac, {}},
        {"- of a larger a", SET_OP_DIFFERENCE, ac, a, {{3, 3}}},
        {"- of nothing", SET_OP_DIFFERENCE, ab, {}, ab},
        {"^", SET_OP_SYMMETRIC_DIFFERENCE, a, {{1, 2}, {3, 3}}, {{3, 3}}},
        {"^ of a larger a", SET_OP_SYMMETRIC_DIFFERENCE, ab, {{2, 0}}, {{1, 10}}},
        {"^ with an empty a", SET_OP_SYMMETRIC_DIFFERENCE, {}, bc, bc},
        {"| lets b win", SET_OP_UNION, ab, {{2, 3}}, {{1, 10}, {2, 3}}},
        {"| of a smaller a", SET_OP_UNION, {{2, 5}}, ab, ab},
        {"| with an empty b", SET_OP_UNION, ab, {}, ab},
        // Other words merge the sorted keys: a's entries that are in b.
        {"sorted: a's common entries", SET_OP_INTERSECTION, ab, bc, {{2, 20}}},
    };
    for (const row &r : rows) {
        for (holding h : {holding::alone, holding::shared, holding::hard_linked}) {
            SCOPED_TRACE(std::string(r.what) + " holding " + std::to_string(int(h)));
            auto [x, x_extra] = operand(r.a, h);
            auto [y, y_extra] = operand(r.b, h);
            mapping *result = merge_mappings(x, y, r.word);
            EXPECT_EQ(entries_of(result), r.result);
            // An operand that somebody else still holds must come out unchanged. For operands held
            // alone the contents afterwards are not checked.
            if (h != holding::alone) {
                EXPECT_EQ(entries_of(x), r.a);
                EXPECT_EQ(entries_of(y), r.b);
            }
            // Result, operands and extra holders each account for one reference. When shared, x
            // and x_extra are the same pointer and the two calls drop its two counts; when alone,
            // the extras are null.
            for (mapping *m : {result, x, y, x_extra, y_extra})
                if (m) free_mapping(m);
        }
    }
}

// Both operands have the same entries in the same block, so the intersection and the union must
// give all of them and both differences none.
TEST_F(MappingSets, OperandsSharingABlock) {
    mapping *m = mapping_of({{1, 1}, {2, 2}});
    mapping *twin = copy_mapping(m);
    struct row {
        INT_TYPE word;
        entries result;
    } rows[] = {
        {SET_OP_INTERSECTION_B, {{1, 1}, {2, 2}}},
        {SET_OP_DIFFERENCE, {}},
        {SET_OP_SYMMETRIC_DIFFERENCE, {}},
        {SET_OP_UNION, {{1, 1}, {2, 2}}},
    };
    for (const row &r : rows) {
        // First m against itself, then against a different mapping whose data is the same block.
        for (mapping *other : {m, twin}) {
            mapping *result = merge_mappings(m, other, r.word);
            EXPECT_EQ(entries_of(result), r.result) << std::hex << r.word;
            free_mapping(result);
        }
    }
    free_mapping(twin);
    free_mapping(m);
}

// The array supplies keys only and the values come from m. With keys 3, 1, 7 the intersection
// keeps 1:10 and 3:30, the difference leaves 2:20, and 7, absent from m, has no effect. The keys
// are deliberately not sorted, as this is the unordered form.
TEST_F(MappingSets, KeyArrays) {
    mapping *m = mapping_of({{1, 10}, {2, 20}, {3, 30}});
    struct row {
        std::vector<INT_TYPE> keys;
        INT_TYPE word;
        entries result;
    } rows[] = {
        {{3, 1, 7}, SET_OP_INTERSECTION_B, {{1, 10}, {3, 30}}},
        {{3, 1, 7}, SET_OP_DIFFERENCE, {{2, 20}}},
        {{2}, SET_OP_INTERSECTION_B, {{2, 20}}},
        {{}, SET_OP_DIFFERENCE, {{1, 10}, {2, 20}, {3, 30}}},
        {{}, SET_OP_INTERSECTION_B, {}},
    };
    for (const row &r : rows) {
        array *keys = allocate_array(ptrdiff_t(r.keys.size()));
        for (size_t i = 0; i < r.keys.size(); i++) keys->item[i] = int_value(r.keys[i]);
        // The items were stored directly, so the array's type field is recomputed from them before
        // the merge gets the array.
        array_fix_type_field(keys);
        mapping *result = merge_mapping_array_unordered(m, keys, r.word);
        EXPECT_EQ(entries_of(result), r.result) << std::hex << r.word << " " << r.keys.size();
        free_mapping(result);
        free_array(keys);
    }
    // The same m served every row, so a merge that wrote into it would show up here at the latest.
    EXPECT_EQ(entries_of(m), (entries{{1, 10}, {2, 20}, {3, 30}}));
    free_mapping(m);
}

// EXPECT_DEATH runs the call in a child process and matches its error output. A union has no
// meaning for a key array, which carries no values for the keys it would add.
TEST(MappingSetsDeathTest, KeyArrayMergeOfAnotherWordIsFatal) {
    mapping *m = allocate_mapping(0);
    EXPECT_DEATH(merge_mapping_array_ordered(m, &empty_array, SET_OP_UNION),
                 "merge_mapping_array on other than AND or SUB\n");
}

// Trace of the sum: {} + {1:1, 2:2} + {2:20, 3:30} + {3:300}. Key 2 goes from 2 to 20 and key 3
// from 30 to 300, while 1 stays as it was.
TEST_F(MappingSets, SumsLetTheLaterOperandWin) {
    for (holding h : {holding::alone, holding::shared, holding::hard_linked}) {
        SCOPED_TRACE(int(h));
        auto [first, extra] = operand({{1, 1}, {2, 2}}, h);
        mapping *empty = allocate_mapping(0), *second = mapping_of({{2, 20}, {3, 30}}),
                *third = mapping_of({{3, 300}});
        // The empty mapping comes first on purpose: it must be passed over, so that the first
        // operand with entries is the candidate for reuse.
        svalue slots[] = {mapping_value(empty), mapping_value(first), mapping_value(second),
                          mapping_value(third)};
        mapping *sum = add_mappings(slots, 4);
        EXPECT_EQ(entries_of(sum), (entries{{1, 1}, {2, 20}, {3, 300}}));
        // Only an operand with no other holder is reused.
        EXPECT_EQ(sum == first, h == holding::alone);
        if (h != holding::alone) {
            EXPECT_EQ(entries_of(first), (entries{{1, 1}, {2, 2}}));
        }
        // Held alone, sum and first are one mapping, so the result must carry a reference besides
        // the operand's own; the two calls release both.
        for (mapping *m : {sum, empty, first, second, third, extra})
            if (m) free_mapping(m);
    }
    // One non-empty operand: a mapping sharing its block.
    mapping *only = mapping_of({{5, 5}}), *empty = allocate_mapping(0);
    svalue slots[] = {mapping_value(empty), mapping_value(only)};
    mapping *sum = add_mappings(slots, 2);
    EXPECT_NE(sum, only);
    EXPECT_EQ(sum->data, only->data);
    // A count of 1 covers just the empty slot, so no operand has entries and the result must be
    // empty too.
    mapping *none = add_mappings(slots, 1);
    EXPECT_EQ(none->data->size, 0);
    for (mapping *m : {none, sum, only, empty}) free_mapping(m);
}

// m += ([ ... ]): appended in place into a mapping that only its variable
// holds, else the sum of m and the literal's aggregate_mapping. Both give the
// same entries; a later pair of the literal wins for a repeated key.
TEST_F(MappingSets, AppendingPairsMatchesTheSumWithTheLiteral) {
    // The pairs are a flat list of key, value, key, value. In "a repeated key" 5 is stored as 50,
    // then 6 as 60, and the last pair turns 5 into 51.
    struct row {
        const char *what;
        entries m;
        std::vector<INT_TYPE> pairs;
        entries result;
    } rows[] = {
        {"new keys", {{1, 1}}, {2, 2, 3, 3}, {{1, 1}, {2, 2}, {3, 3}}},
        {"an existing key", {{1, 1}, {2, 2}}, {2, 20}, {{1, 1}, {2, 20}}},
        {"a repeated key", {{1, 1}}, {5, 50, 6, 60, 5, 51}, {{1, 1}, {5, 51}, {6, 60}}},
        {"a repeated existing key", {{1, 1}}, {1, 10, 1, 11, 1, 12}, {{1, 12}}},
        {"into an empty mapping", {}, {4, 40, 4, 41}, {{4, 41}}},
        {"nothing", {{1, 1}}, {}, {{1, 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<svalue> pairs;
        for (INT_TYPE v : r.pairs) pairs.push_back(int_value(v));
        const INT_TYPE n = INT_TYPE(pairs.size());

        mapping *alone = mapping_of(r.m);
        // The count is in values, not pairs: two new entries make n = 4.
        append_mapping_pairs(alone, pairs.data(), n);
        EXPECT_EQ(entries_of(alone), r.result);
        free_mapping(alone);

        // The second reference keeps add_mappings from reusing this mapping, which takes the path
        // of a true sum; the entries must still match the appended ones.
        auto [shared, holder] = operand(r.m, holding::shared);
        for (const svalue &v : pairs) push_int(v.u.integer);
        f_aggregate_mapping(n);
        // The slot copies the top of the stack without counting a reference. The literal's mapping
        // still belongs to the stack, so it is popped only after the sum is made.
        svalue slots[] = {mapping_value(shared), Vesk_sp()[-1]};
        mapping *sum = add_mappings(slots, 2);
        pop_stack();
        EXPECT_EQ(entries_of(sum), r.result);
        EXPECT_EQ(entries_of(shared), r.m);
        for (mapping *m : {sum, shared, holder}) free_mapping(m);
    }
}

// The first pair (1, 10) is complete, yet key 1 must still read 1 afterwards: the count has to be
// rejected before anything is stored.
TEST_F(MappingSets, AppendingAnOddNumberOfValuesStoresNothing) {
    mapping *m = mapping_of({{1, 1}});
    const svalue pairs[] = {int_value(1), int_value(10), int_value(2)};
    EXPECT_EQ(error_of([&] { append_mapping_pairs(m, pairs, 3); }),
              "Uneven number of arguments to aggregate_mapping.\n");
    EXPECT_EQ(entries_of(m), (entries{{1, 1}}));
    free_mapping(m);
}

namespace {
// The stack entries of a += of a mapping literal on a variable: its lvalue
// pair, the slot and the literal's values.
void run_append(svalue *variable, const std::vector<INT_TYPE> &values) {
    push_svalue(&svalue_int_zero);
    // The 0 pushed before only claims the stack entry; it is overwritten with a pointer to the
    // variable. The T_VOID entry after it completes the lvalue pair.
    Vesk_sp()[-1] = {T_SVALUE_PTR, 0, {.lval = variable}};
    push_int(0);
    Vesk_sp()[-1].type = T_VOID;
    push_int(0);
    for (INT_TYPE v : values) push_int(v);
    // The argument counts all entries pushed here: two for the lvalue, one for the slot and the
    // values. Two pairs give 4 + 3 = 7.
    append_mapping_in_place(INT_TYPE(values.size()) + 3);
}
} // namespace

TEST_F(MappingSets, AppendingToAVariableGivesTheSameResultSharedOrNot) {
    struct row {
        const char *what;
        entries m;
        std::vector<INT_TYPE> pairs;
        entries result;
    } rows[] = {
        {"new keys", {{1, 1}}, {2, 2, 3, 3}, {{1, 1}, {2, 2}, {3, 3}}},
        {"a repeated key", {{1, 1}}, {5, 50, 6, 60, 5, 51}, {{1, 1}, {5, 51}, {6, 60}}},
        {"a repeated existing key", {{1, 1}}, {1, 10, 1, 11, 1, 12}, {{1, 12}}},
        {"nothing", {{1, 1}}, {}, {{1, 1}}},
    };
    for (const row &r : rows) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (shared ? ", shared" : ", unshared"));
            mapping *m = mapping_of(r.m);
            // From here the variable and the test own one reference each.
            if (shared) m->refs++;
            svalue variable = mapping_value(m);
            int depth = vesk_stack_depth();
            run_append(&variable, r.pairs);
            // All the entries pushed by run_append must be consumed and replaced by one result,
            // the mapping that the variable now holds.
            ASSERT_EQ(vesk_stack_depth(), depth + 1);
            ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
            EXPECT_EQ(Vesk_sp()[-1].u.mapping, variable.u.mapping);
            EXPECT_EQ(entries_of(variable.u.mapping), r.result);
            // Unshared, the variable's own mapping changes; shared, the
            // other holder keeps what it had.
            EXPECT_EQ(variable.u.mapping == m, !shared);
            // The variable has moved on to another mapping, so the reference left on m is the
            // test's own and is released separately.
            if (shared) {
                EXPECT_EQ(entries_of(m), r.m);
                free_mapping(m);
            }
            pop_stack();
            free_svalue(&variable);
        }
    }
    // After the error the variable must still hold m with its old entry: neither the pair (1, 10)
    // nor a half-built mapping may have reached it.
    mapping *m = mapping_of({{1, 1}});
    svalue variable = mapping_value(m);
    // Made outside the body that raises: the throw skips destructors.
    const std::vector<INT_TYPE> odd = {1, 10, 2};
    EXPECT_EQ(error_of([&] { run_append(&variable, odd); }),
              "Uneven number of arguments to aggregate_mapping.\n");
    EXPECT_EQ(entries_of(m), (entries{{1, 1}}));
    free_svalue(&variable);
}
