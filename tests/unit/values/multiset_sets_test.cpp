// Multiset set operations, addition and deep equality, checked against a
// sorted reference and the block's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/error.h"
#include "support/class_support.h"
#include "support/multiset_support.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset_build.h"
#include "values/multiset_sets.h"
#include "values/svalue_compare.h"

namespace {

using ints = std::vector<INT_TYPE>;

// Merges pairs of multisets and compares the outcome with a list computed from how often each
// value occurs in the two operands. The operations table joins each merge mode to its counting
// rule, expected applies that rule, and the fixed and random cases run the merge in both its
// in-place and its copying form. The remaining tests cover order functions, held node indices,
// addition, deep equality and comparisons that raise. Those last ones are steered by two globals,
// which lt_raising reads and changes, so they must be set just before the merge they are meant
// for.
struct operation {
    const char *name;
    INT_TYPE mode;
    // How many copies of a value the result holds, from its counts in a and b.
    size_t (*count)(size_t in_a, size_t in_b);
};

// With a value three times in a and once in b, the rules give 0 for -, 1 for &, 3 for |, 2 for ^
// and 4 for +. A difference thus drops all copies of a value that b holds at all. The in-place bit
// is masked out of the addition mode because the tests add that bit themselves.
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
    // The map is walked in ascending order of its keys, so the list comes out sorted. For the
    // union of 1, 1, 2, 5 and 1, 2, 2, 2, 5, 5 it becomes 1, 1, 2, 2, 2, 5, 5.
    for (auto &[v, c] : counts) out.insert(out.end(), op.count(c.first, c.second), v);
    return out;
}

// A multiset of the values, duplicates kept.
multiset *with_duplicates(const ints &values) {
    // The multiset is built through an array because multiset_insert would keep only one of
    // several equal values.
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

INT_TYPE element_int_at(multiset *m, int32_t index) {
    EXPECT_GE(index, 0);
    // A failed EXPECT does not end the test, so a negative index is turned into -1 here instead of
    // being used to read before the first node.
    return index < 0 ? -1 : msnode_element(&multiset_nodes(m->msd)[index]).u.integer;
}

// The integers among the elements.
ints ints_of_kind(multiset *m) {
    ints out;
    // Following the tree's links takes no node reference, so there is none to give back
    // afterwards.
    for (rb_node *n = rb_first(m->msd->root); n; n = rb_next(n)) {
        svalue e = msnode_element(as_msnode(n));
        if (e.type == T_INT) out.push_back(e.u.integer);
    }
    return out;
}

class MultisetSetsTest : public ClassTest {};

// The operands are kept as plain integers, in no particular order, so that each combination of
// operation and mode starts from newly built multisets.
struct operands {
    const char *what;
    ints a, b;
    bool same = false; // b is a itself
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
    {"the same multiset", {1, 2, 2, 3}, {1, 2, 2, 3}, true},
    {"the same empty multiset", {}, {}, true},
};

TEST_F(MultisetSetsTest, OperationsMatchTheSortedReference) {
    for (const operands &c : operand_cases) {
        for (const operation &op : operations) {
            for (bool in_place : {false, true}) {
                for (bool shared : {false, true}) {
                    SCOPED_TRACE(std::string(c.what) + " " + op.name + (in_place ? " in place" : "") +
                                 (shared ? " with shared blocks" : ""));
                    multiset *a = with_duplicates(c.a), *b = c.same ? a : with_duplicates(c.b);
                    // Both names are freed at the end of the round, so a multiset that serves as
                    // both operands needs a second reference.
                    if (c.same) a->refs++;
                    // Other holders of the operands' blocks see no change.
                    multiset *a_sharer = shared ? copy_multiset(a) : nullptr;
                    multiset *b_sharer = shared ? copy_multiset(b) : nullptr;
                    INT_TYPE mode = op.mode | (in_place ? MULTISET_MERGE_IN_PLACE : 0);
                    // Read after the extra reference above, so the comparison below holds for
                    // shared operands too.
                    int32_t a_refs = a->refs;
                    multiset *r = merge_multisets(a, b, mode);
                    EXPECT_EQ(ints_of(r), expected(op, c.a, c.b));
                    check_block(r);
                    if (in_place) {
                        EXPECT_EQ(r, a);
                        // An in-place merge hands back a without counting a reference for the
                        // caller. For that reason r is freed only in the other branch.
                        EXPECT_EQ(a->refs, a_refs);
                    } else {
                        EXPECT_NE(r, a);
                        EXPECT_EQ(r->refs, 1);
                        EXPECT_EQ(ints_of(a), sorted(c.a));
                        free_multiset(r);
                    }
                    // When a is merged in place with itself, b is the result and no longer holds
                    // its old contents, so there is nothing to compare.
                    if (!(in_place && c.same)) {
                        EXPECT_EQ(ints_of(b), sorted(c.b));
                    }
                    if (shared) {
                        // The sharers refer to the blocks the operands had before the merge. An
                        // in-place merge that wrote to a shared block instead of taking its own
                        // would show here.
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

// Larger operands grow the result's block and rebuild bigger trees; an
// iterator on a in-place operand keeps its element or becomes a deleted
// node.
TEST_F(MultisetSetsTest, RandomOperandsMatchTheSortedReference) {
    // The fixed seed gives the same rounds on each run, so the round named in a failure can be
    // repeated.
    std::mt19937 random(5);
    for (int round = 0; round < 300; round++) {
        ints av(random() % 60), bv(random() % 60);
        // Up to 59 elements are drawn from only 30 values, which makes duplicates within and
        // between the operands common.
        for (INT_TYPE &v : av) v = INT_TYPE(random() % 30);
        for (INT_TYPE &v : bv) v = INT_TYPE(random() % 30);
        const operation &op = operations[random() % (sizeof operations / sizeof operations[0])];
        bool in_place = random() & 1;
        SCOPED_TRACE("round " + std::to_string(round) + " " + op.name);
        multiset *a = with_duplicates(av), *b = with_duplicates(bv);
        int32_t iterator = -1;
        svalue held = svalue_int_zero;
        // An empty multiset has no element to hold, and a remainder by a size of zero would be
        // undefined.
        if (in_place && !av.empty()) {
            iterator = multiset_get_nth(a, int32_t(random() % av.size()));
            held = msnode_element(&multiset_nodes(a->msd)[iterator]);
        }
        multiset *r = merge_multisets(a, b, op.mode | (in_place ? MULTISET_MERGE_IN_PLACE : 0));
        EXPECT_EQ(ints_of(r), expected(op, av, bv));
        check_block(r);
        if (iterator >= 0) {
            // The block is looked up again through a, since the merge may have replaced it. The
            // index stays meaningful because the node reference is still held.
            const msnode *n = &multiset_nodes(a->msd)[iterator];
            if (n->rb.flags != MSNODE_DELETED) {
                EXPECT_EQ(msnode_element(n).u.integer, held.u.integer);
            }
            // Giving the reference back lets deleted nodes be cleared away, so the block is
            // checked once more in that state.
            do_sub_msnode_ref(a);
            check_block(a);
        }
        // After an in-place merge r and a are the same pointer, and freeing both would release one
        // reference too many.
        if (!in_place) free_multiset(r);
        free_multiset(a);
        free_multiset(b);
        if (HasFailure()) break;
    }
}

TEST_F(MultisetSetsTest, ASetOperationOnAMultisetWithAnOrderFunctionRaises) {
    svalue descending = function_value(greater_than, "greater_than");
    multiset *a = real_allocate_multiset(0, 0, &descending);
    for (INT_TYPE v : {1, 3, 2}) {
        svalue s = int_value(v);
        multiset_insert(a, &s);
    }
    multiset *b = of_ints({2, 4});
    for (const operation &op : operations) {
        for (INT_TYPE in_place : {INT_TYPE(0), MULTISET_MERGE_IN_PLACE}) {
            SCOPED_TRACE(std::string(op.name) + (in_place ? " in place" : ""));
            // The count of living multisets is compared after the error, to catch a half-built
            // result that was not released.
            int32_t multisets = num_multisets;
            EXPECT_EQ(error_of([&] { merge_multisets(a, b, op.mode | in_place); }),
                      MULTISET_ORDERED_MERGE_ERROR);
            EXPECT_EQ(num_multisets, multisets);
            EXPECT_EQ(ints_of(a), (ints{3, 2, 1}));
            // The merge may hold the blocks while it works. A count above 1 after the error would
            // mean that such a hold was never let go.
            EXPECT_EQ(a->msd->refs, 1);
            EXPECT_EQ(b->msd->refs, 1);
            check_block(a);
        }
    }
    // With an empty operand nothing is merged: the answer keeps a's order.
    multiset *empty = real_allocate_multiset(0, 0, nullptr);
    multiset *same = merge_multisets(a, empty, SET_OP_UNION);
    EXPECT_EQ(ints_of(same), (ints{3, 2, 1}));
    // Here the first operand is the empty one without an order function, so the elements of a come
    // back in ascending order.
    multiset *reordered = merge_multisets(empty, a, SET_OP_UNION);
    EXPECT_EQ(ints_of(reordered), (ints{1, 2, 3}));
    // An ordered b is re-sorted by a's order first.
    multiset *plain = of_ints({1, 2});
    // Plain holds 1 and 2 in ascending order and a holds 3, 2, 1, so only 3 is on one side alone.
    // The re-sorting must work on something other than a's own block, as the next check of a
    // shows.
    multiset *r = merge_multisets(plain, a, SET_OP_SYMMETRIC_DIFFERENCE);
    EXPECT_EQ(ints_of(r), (ints{3}));
    EXPECT_EQ(ints_of(a), (ints{3, 2, 1}));
    for (multiset *m : {a, b, empty, same, reordered, plain, r}) free_multiset(m);
    free_svalue(&descending);
}

TEST_F(MultisetSetsTest, DroppedElementsOfAnIteratedMultisetBecomeDeletedNodes) {
    multiset *a = of_ints({1, 2, 3, 4, 5});
    multiset *b = of_ints({2, 4});
    // Two node references are now out, one for each element that the difference is about to
    // remove.
    int32_t two = multiset_get_nth(a, 1), four = multiset_get_nth(a, 3);
    int32_t allocsize = a->msd->allocsize;
    EXPECT_EQ(merge_multisets(a, b, SET_OP_DIFFERENCE | MULTISET_MERGE_IN_PLACE), a);
    EXPECT_EQ(ints_of(a), (ints{1, 3, 5}));
    // The block keeps its size, because shrinking it would move nodes whose indices are held.
    EXPECT_EQ(a->msd->allocsize, allocsize);
    check_block(a);
    for (int32_t index : {two, four}) EXPECT_TRUE(msnode_is_deleted(a, index));
    // A deleted node still knows its neighbours: from the former 2 the walk goes on to 3 and back
    // to 1.
    EXPECT_EQ(element_int_at(a, multiset_next(a, two)), 3);
    EXPECT_EQ(element_int_at(a, multiset_prev(a, two)), 1);
    EXPECT_EQ(element_int_at(a, multiset_next(a, four)), 5);
    // Taking b's elements into a keeps the held indices too.
    multiset *c = of_ints({0, 2, 6, 7, 8, 9, 10, 11, 12});
    merge_multisets(a, c, SET_OP_UNION | MULTISET_MERGE_IN_PLACE);
    // The nine values of c join the three left in a. The value 2, removed before, is an ordinary
    // element again.
    EXPECT_EQ(ints_of(a), (ints{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(element_int_at(a, multiset_next(a, four)), 5);
    check_block(a);
    // One release for each of the two indices taken at the start. Only after the last one may the
    // deleted nodes go.
    do_sub_msnode_ref(a);
    do_sub_msnode_ref(a);
    check_block(a);
    for (multiset *m : {a, b, c}) free_multiset(m);
}

TEST_F(MultisetSetsTest, AddingKeepsEveryElementWithoutFlags) {
    struct Case {
        const char *what;
        std::vector<ints> operands;
        ints sum;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"all empty", {{}, {}}, {}},
        {"equal elements", {{1}, {1}}, {1, 1}},
        {"empty ones between", {{}, {2, 1}, {}, {3, 1}}, {1, 1, 2, 3}},
        {"one non-empty", {{}, {5, 4}}, {4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<svalue> slots;
        for (const ints &values : c.operands) {
            multiset *m = with_duplicates(values);
            // The operands are made weak so that the test can tell whether the sum takes its flags
            // from them; it must have none.
            multiset_set_flags(m, VESK_WEAK_INDICES);
            slots.push_back(multiset_value(m));
        }
        // With no operands the count is 0 and the vector's data pointer may be null, so the slots
        // must not be read in that case.
        multiset *sum = add_multisets(slots.data(), INT_TYPE(slots.size()));
        EXPECT_EQ(ints_of(sum), c.sum);
        EXPECT_EQ(sum->msd->flags, 0);
        EXPECT_EQ(sum->refs, 1);
        check_block(sum);
        for (size_t i = 0; i < slots.size(); i++) {
            EXPECT_EQ(ints_of(slots[i].u.multiset), sorted(c.operands[i]));
            EXPECT_EQ(slots[i].u.multiset->msd->flags, VESK_WEAK_INDICES);
            free_svalue(&slots[i]);
        }
        free_multiset(sum);
    }
}

TEST_F(MultisetSetsTest, DeepEquality) {
    svalue descending = function_value(greater_than, "greater_than");
    multiset *a = with_duplicates({1, 2, 2}), *b = with_duplicates({2, 1, 2});
    multiset *shorter = of_ints({1, 2}), *other = of_ints({1, 2, 3});
    multiset *weak = with_duplicates({1, 2, 2});
    multiset_set_flags(weak, VESK_WEAK_INDICES);
    multiset *weak_too = with_duplicates({1, 2, 2});
    multiset_set_flags(weak_too, VESK_WEAK_INDICES);
    // Its order function puts 2 before 1, so it holds the same elements as shorter but must still
    // count as different.
    multiset *ordered = real_allocate_multiset(0, 0, &descending);
    for (INT_TYPE v : {1, 2}) {
        svalue s = int_value(v);
        multiset_insert(ordered, &s);
    }
    multiset *copy = copy_multiset(a);
    // Two multisets that hold each other.
    multiset *x = real_allocate_multiset(0, 0, nullptr), *y = real_allocate_multiset(0, 0, nullptr);
    svalue xv = multiset_value(x), yv = multiset_value(y);
    // The two insertions close a cycle. Comparing x with y leads to comparing y with x, so the
    // comparison has to take a pair already under way as equal, or it would not end.
    multiset_insert(x, &yv);
    multiset_insert(y, &xv);
    struct Case {
        const char *what;
        multiset *first, *second;
        int equal;
    };
    const Case cases[] = {
        {"same elements", a, b, 1},
        {"a copy", a, copy, 1},
        {"itself", a, a, 1},
        {"fewer elements", a, shorter, 0},
        {"another element", a, other, 0},
        {"weak", a, weak, 0},
        {"both weak", weak, weak_too, 0},
        {"ordered by a function", shorter, ordered, 0},
        {"holding each other", x, y, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        svalue first = multiset_value(c.first), second = multiset_value(c.second);
        EXPECT_EQ(is_equal(&first, &second), c.equal);
        // Asked both ways round, since a check made on one operand only could give different
        // answers.
        EXPECT_EQ(is_equal(&second, &first), c.equal);
    }
    // Break the cycle before releasing.
    multiset_delete(x, &yv);
    for (multiset *m : {a, b, shorter, other, weak, weak_too, ordered, copy, x, y}) free_multiset(m);
    free_svalue(&descending);
}

// `< of the elements of b below: answers "not before" until the call that
// raises.
int comparisons_before_error = 0;
// When set, the first comparison adds 99 to it and empties it of 3.
multiset *changed_by_comparison = nullptr;
void lt_raising(int args) {
    // The test comes before the decrement: a start of 0 raises at the first call, 2 lets two calls
    // pass, and -1 only moves further from zero and so does not raise.
    if (comparisons_before_error-- == 0) Vesk_error("No order.\n");
    if (multiset *m = changed_by_comparison) {
        // Cleared first, so that a comparison made by the two changes below does not start them
        // again.
        changed_by_comparison = nullptr;
        svalue v = int_value(99), three = int_value(3);
        multiset_insert(m, &v);
        multiset_delete(m, &three);
    }
    pop_n_elems(args);
    // A zero says that neither operand comes before the other by this method, whichever way round
    // they are compared.
    push_int(0);
}

object *clone_raising_comparisons() {
    debug_start_new_program(__LINE__, "element.cpp");
    quick_add_function("`<", 2, lt_raising, "\x04\x11\xfb\xfb", 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

TEST_F(MultisetSetsTest, AComparisonThatRaisesLeavesTheOperandsWhole) {
    object *o = clone_raising_comparisons();
    svalue ov = {T_OBJECT, 0, {.object = o}};
    for (int calls : {0, 2, 4}) {
        // The three ways are a merge into a new multiset, one in place, and one in place while an
        // index is held.
        for (int how : {0, 1, 2}) {
            INT_TYPE in_place = how ? MULTISET_MERGE_IN_PLACE : 0;
            bool iterated = how == 2;
            SCOPED_TRACE(std::to_string(calls) + " comparisons" + (in_place ? " in place" : "") +
                         (iterated ? " with an iterator" : ""));
            multiset *a = of_ints({1, 2, 3, 4, 5});
            int32_t iterator = iterated ? multiset_get_nth(a, 2) : -1;
            multiset *b = real_allocate_multiset(0, 0, nullptr);
            multiset_insert(b, &ov);
            int32_t refs = o->refs, multisets = num_multisets;
            // Set after b has been filled, so that only comparisons made by the merge are counted.
            comparisons_before_error = calls;
            EXPECT_EQ(error_of([&] { merge_multisets(a, b, SET_OP_UNION | in_place); }), "No order.\n");
            EXPECT_EQ(ints_of(a), (ints{1, 2, 3, 4, 5}));
            // The object's count was read once b held it. A partly built result that kept the
            // object would leave the count higher.
            EXPECT_EQ(o->refs, refs);
            EXPECT_EQ(num_multisets, multisets);
            EXPECT_EQ(a->msd->refs, 1);
            EXPECT_EQ(b->msd->refs, 1);
            EXPECT_EQ(a->node_refs, iterated ? 1 : 0);
            check_block(a);
            check_block(b);
            if (iterated) {
                // The third of the elements 1 to 5 is 3, and its index must still lead to it after
                // the failed merge.
                EXPECT_EQ(element_int_at(a, iterator), 3);
                do_sub_msnode_ref(a);
            }
            free_multiset(a);
            free_multiset(b);
        }
    }

    // Script code that changes a while it is merged in place sees it whole;
    // a then holds the merge of what it held when the merge began.
    multiset *a = of_ints({1, 2, 3, 4, 5});
    multiset *b = real_allocate_multiset(0, 0, nullptr);
    multiset_insert(b, &ov);
    comparisons_before_error = -1;
    changed_by_comparison = a;
    EXPECT_EQ(merge_multisets(a, b, SET_OP_UNION | MULTISET_MERGE_IN_PLACE), a);
    // A null pointer proves that the comparison method ran and made its changes, so the two checks
    // below are not passed by accident.
    EXPECT_EQ(changed_by_comparison, nullptr);
    // The five integers and the object of b make six. The 99 added and the 3 removed during the
    // merge have no effect on the result.
    EXPECT_EQ(multiset_sizeof(a), 6);
    EXPECT_EQ(ints_of_kind(a), (ints{1, 2, 3, 4, 5}));
    check_block(a);
    free_multiset(a);
    free_multiset(b);
    free_svalue(&ov);
}
} // namespace
