// Set operations on arrays, concatenation and element-wise equality.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "values/array.h"
#include "values/array_sets.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "values/svalue_compare.h"

namespace {

// The type string is passed together with an explicit length of 4, so changing its bytes means
// changing that count in each quick_add_function call.
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Pops its own arguments before pushing, so that exactly one value is left in their place whatever
// the number of arguments.
void answer_zero(int args) {
    pop_n_elems(args);
    push_int(0);
}

// Pushes no result, because the error ends the call before one could be used.
void raise_boom(int) { Vesk_error("boom\n"); }

void answer_one(int args) {
    pop_n_elems(args);
    push_int(1);
}

// An object that tests false: its `! answers 1.
object *false_object() {
    // The program's own reference is dropped as soon as the clone exists. The object is used long
    // after that, so it has to keep its program alive by itself.
    debug_start_new_program(__LINE__, "sets.cpp");
    // The 2 is the byte length of the name, just as `== below is registered with 3, so a renamed
    // function needs its count changed too.
    quick_add_function("`!", 2, answer_one, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

// With raising_eq the object also gets a `== that raises, which turns a comparison with it into a
// failure at a known element. Without it, equality is left to the default.
object *plain_object(bool raising_eq = false) {
    debug_start_new_program(__LINE__, "sets.cpp");
    quick_add_function("f", 1, answer_zero, ANY_FUNCTION_TYPE, 4, 0, 0);
    if (raising_eq) quick_add_function("`==", 3, raise_boom, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

class ArraySets : public ClassTest {};

// Subtraction removes every equal element, while intersection pairs elements off: {3, 1, 2, 1}
// minus {1} is {3, 2}, but {1, 1, 2} and {1} have only one 1 in common. SET_OP_INTERSECTION_B
// takes its order from the second operand, so {4, 2, 3} with {3, 9, 4} gives {3, 4} and not {4,
// 3}.
TEST_F(ArraySets, OperationsKeepTheOperandsOrder) {
    using ints = std::vector<INT_TYPE>;
    struct row {
        ints a, b;
        // A value other than 0 and 1 is passed on as the operation of merge_array_with_order, so
        // the table relies on the SET_OP constants being different from those two.
        INT_TYPE word; // 0: subtract_arrays, 1: and_arrays
        ints result;
    } rows[] = {
        {{3, 1, 2, 1}, {1}, 0, {3, 2}},
        {{3, 1, 2, 1}, {1, 5}, 0, {3, 2}},
        {{3, 1, 2, 1}, {}, 0, {3, 1, 2, 1}},
        {{1, 1, 2}, {1}, 1, {1}},
        {{1, 1, 2}, {2, 1}, 1, {1, 2}}, // equal elements match one for one
        {{1, 2}, {2, 3}, SET_OP_UNION, {1, 2, 3}},
        {{2, 2, 1}, {2}, SET_OP_UNION, {2, 2, 1}},
        {{1, 2}, {2, 3}, SET_OP_SYMMETRIC_DIFFERENCE, {1, 3}},
        {{4, 2, 3}, {3, 9, 4}, SET_OP_INTERSECTION_B, {3, 4}},
        {{}, {3, 2}, SET_OP_UNION, {3, 2}},
    };
    for (const row &r : rows) {
        array *a = allocate_array(ptrdiff_t(r.a.size())), *b = allocate_array(ptrdiff_t(r.b.size()));
        for (size_t i = 0; i < r.a.size(); i++) a->item[i] = int_value(r.a[i]);
        for (size_t i = 0; i < r.b.size(); i++) b->item[i] = int_value(r.b[i]);
        // The slots are written directly, so the kinds have to be recorded by hand. An empty
        // operand may be the shared empty_array, whose type_field must stay 0, and is therefore
        // left alone.
        if (a->size) a->type_field = BIT_INT;
        if (b->size) b->type_field = BIT_INT;
        a->refs++; // shared, so that no operand is changed in place
        array *c = r.word == 0 ? subtract_arrays(a, b)
                   : r.word == 1 ? and_arrays(a, b)
                                 : merge_array_with_order(a, b, r.word);
        EXPECT_EQ(ints_of(c), r.result) << &r - rows;
        // The operand has to come through with its order and contents intact, because a second
        // holder would see any change.
        EXPECT_EQ(ints_of(a), r.a) << &r - rows;
        free_array(c);
        // Two releases for the two references: the one from the allocation and the one added to
        // make the array shared.
        free_array(a);
        free_array(a);
        free_array(b);
    }

    vesk_string *sa = make_shared_string("a"), *sb = make_shared_string("b"), *sc = make_shared_string("c");
    // The first operand is deliberately not in alphabetical order, so a union that returned its
    // elements sorted would fail the checks below.
    array *a = array_of({string_value(sb), string_value(sa)}), *b = array_of({string_value(sc)});
    array *c = merge_array_with_order(a, b, SET_OP_UNION);
    ASSERT_EQ(c->size, 3);
    // Shared strings with the same text are one record, so comparing the pointers is enough to
    // compare the strings.
    EXPECT_EQ(c->item[0].u.string, sb);
    EXPECT_EQ(c->item[1].u.string, sa);
    EXPECT_EQ(c->item[2].u.string, sc);
    // The arrays are released first and the strings after them, which works because array_of takes
    // references of its own beside those the test holds.
    for (array *x : {a, b, c}) free_array(x);
    for (vesk_string *s : {sa, sb, sc}) free_string(s);
}

// Subtracting 0 drops every false value: 0 of any subtype, destructed
// objects; the float 0.0 and live objects stay. Shared and unshared alike.
TEST_F(ArraySets, SubtractingZeroDropsFalseValues) {
    object *live = plain_object(), *gone = plain_object();
    // Keeps the record in memory across the destruct. The two releases of gone at the end pair
    // with this reference and with the one from the clone.
    gone->refs++;
    destruct_object(gone, DESTRUCT_EXPLICIT);
    svalue undefined = svalue_undefined, zero_float = {T_FLOAT, 0, {.float_number = 0}},
           live_v = {T_OBJECT, 0, {.object = live}}, gone_v = {T_OBJECT, 0, {.object = gone}},
           destructed_zero = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}}, zero = int_value(0);
    // Of the seven elements four go: the plain 0, the undefined value, the destructed object and
    // the destructed zero. That leaves 0.0, the live object and 4, in that order.
    for (bool shared : {true, false}) {
        array *a = array_of({int_value(0), undefined, zero_float, live_v, gone_v, destructed_zero, int_value(4)});
        if (shared) a->refs++;
        array *r = subtract_one_value(a, &zero);
        // Only an unshared operand may be filtered in its own record. With a second holder the
        // result has to be another array.
        EXPECT_EQ(r == a, !shared);
        ASSERT_EQ(r->size, 3);
        EXPECT_EQ(r->item[0].type, T_FLOAT);
        EXPECT_EQ(r->item[1].u.object, live);
        EXPECT_EQ(r->item[2].u.integer, 4);
        // The kinds are those of the survivors: BIT_INT is there for the 4, not for the zeros that
        // were dropped.
        EXPECT_EQ(r->type_field, BIT_FLOAT | BIT_OBJECT | BIT_INT);
        if (shared) {
            EXPECT_EQ(a->size, 7);
            free_array(a);
        }
        free_array(a);
        if (r != a) free_array(r);
    }
    do_free_object(live);
    do_free_object(gone);
    do_free_object(gone);
}

// A raising `== in the middle of an in-place removal leaves the operand
// whole: the elements dropped so far are gone, the rest closed up.
TEST_F(ArraySets, ARaisingEqualityLeavesTheOperandConsistent) {
    object *o = plain_object(true);
    svalue one = int_value(1), ov = {T_OBJECT, 0, {.object = o}};
    array *a = array_of({one, int_value(1), ov, int_value(2)});
    // The two leading 1s are dropped before the comparison with the object raises. The gap of two
    // is then closed, so {1, 1, o, 2} becomes {o, 2}; the 2 was never reached but must still be
    // kept.
    EXPECT_EQ(error_of([&] { free_array(subtract_one_value(a, &one)); }), "boom\n");
    ASSERT_EQ(a->size, 2);
    EXPECT_EQ(a->item[0].u.object, o);
    EXPECT_EQ(a->item[1].u.integer, 2);
    // Shared: the operand is untouched, and the copy being made goes with
    // the error (the sanitizer build sees leaks).
    a->refs++;
    svalue two = int_value(2);
    array *b = array_of({two, ov});
    b->refs++;
    EXPECT_EQ(error_of([&] { free_array(subtract_one_value(b, &two)); }), "boom\n");
    // Size 2 shows that the 2, which did match before the error, was left out of the copy only and
    // not taken from the operand.
    EXPECT_EQ(b->size, 2);
    free_array(b);
    free_array(b);
    free_array(a);
    free_array(a);
    do_free_object(o);
}

// An integer never equals a string, so subtracting strings from integers removes nothing and
// intersecting the two leaves nothing.
TEST_F(ArraySets, DisjointKindsAndSingleValues) {
    vesk_string *x = make_shared_string("x"), *y = make_shared_string("y");
    array *strings = array_of({string_value(x), string_value(y)});
    // Unshared: the very array; shared: an equal copy.
    array *a = int_array({1, 2});
    array *r = subtract_arrays(a, strings);
    EXPECT_EQ(r, a);
    // The result is a counted reference to the operand itself, so result and operand are each
    // released once.
    EXPECT_EQ(a->refs, 2);
    free_array(r);
    // The count was back at 1 after the release above; raising it makes the same array shared for
    // the second round.
    a->refs++;
    r = subtract_arrays(a, strings);
    EXPECT_NE(r, a);
    EXPECT_EQ(ints_of(r), (std::vector<INT_TYPE>{1, 2}));
    free_array(r);
    r = and_arrays(a, strings);
    EXPECT_EQ(r, &empty_array);
    free_array(r);
    free_array(a);
    free_array(a);

    // Removing the last element leaves the shared empty array.
    svalue one = int_value(1);
    // Runs once with a sole holder and once with two. Both must give the shared empty array, and
    // the second holder must still see {1, 1}.
    for (int refs : {1, 2}) {
        a = int_array({1, 1});
        if (refs == 2) a->refs++;
        r = subtract_one_value(a, &one);
        EXPECT_EQ(r, &empty_array);
        free_array(r);
        if (refs == 2) {
            EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 1}));
        }
        for (int i = 0; i < refs; i++) free_array(a);
    }
    free_array(strings);
    free_string(x);
    free_string(y);
}

TEST_F(ArraySets, ConcatenationReusesAnUnsharedOperandWithRoom) {
    // The middle operand has room in front (a slice) and behind.
    array *big = int_array({0, 0, 3, 4, 0, 0, 0});
    // The slice keeps 2 of 7 slots in place, which leaves 2 free slots in front and 3 behind. That
    // is just enough for {1, 2} before and more than enough for {5} after.
    array *middle = slice_array(big, 2, 4);
    ASSERT_EQ(middle, big);
    // Slicing in place added a reference. Dropping one makes middle unshared again, without which
    // its record could not be reused.
    free_array(big);
    array *first = int_array({1, 2}), *last = int_array({5});
    // One reference goes to the slot and the other stays with the test, so first and last are
    // shared and cannot be picked for reuse.
    first->refs++;
    last->refs++;
    svalue slots[] = {array_value(first), array_value(middle), array_value(last)};
    array *r = add_arrays(slots, 3);
    EXPECT_EQ(r, middle);
    // The reference in the slot has moved into the result. Marking the slot T_FREE keeps the
    // caller from releasing it a second time.
    EXPECT_EQ(slots[1].type, T_FREE);
    EXPECT_EQ(ints_of(r), (std::vector<INT_TYPE>{1, 2, 3, 4, 5}));
    free_array(r);
    for (svalue &s : slots)
        if (s.type != T_FREE) free_svalue(&s);
    EXPECT_EQ(ints_of(first), (std::vector<INT_TYPE>{1, 2}));
    free_array(first);
    free_array(last);

    // Nothing unshared: a new array; the first unshared one grows otherwise.
    struct row {
        bool first_unshared;
    } rows[] = {{false}, {true}};
    for (const row &c : rows) {
        array *a = int_array({1}), *b = int_array({2, 3});
        if (!c.first_unshared) a->refs++;
        b->refs++;
        svalue two[] = {array_value(a), array_value(b)};
        array *sum = add_arrays(two, 2);
        EXPECT_EQ(ints_of(sum), (std::vector<INT_TYPE>{1, 2, 3}));
        // A taken slot is the sign that the first array itself was grown. If it was shared, its
        // slot stays filled and still has to be released.
        EXPECT_EQ(two[0].type == T_FREE, c.first_unshared);
        for (svalue &s : two)
            if (s.type != T_FREE) free_svalue(&s);
        // With first_unshared the only reference went into the sum, so there is nothing of the
        // test's own left to release.
        if (!c.first_unshared) free_array(a);
        free_array(b);
        free_array(sum);
    }
}

TEST_F(ArraySets, ElementWiseEquality) {
    array *a = int_array({1, 2}), *b = int_array({1, 2}), *c = int_array({1, 3}), *d = int_array({1});
    vesk_string *s = make_shared_string("s");
    array *e = array_of({string_value(s), string_value(s)});
    EXPECT_TRUE(array_equal_p(a, a, nullptr));
    EXPECT_TRUE(array_equal_p(a, b, nullptr));
    EXPECT_FALSE(array_equal_p(a, c, nullptr));
    EXPECT_FALSE(array_equal_p(a, d, nullptr));
    EXPECT_FALSE(array_equal_p(a, e, nullptr));
    // The two empty arrays differ in their weak flag alone, which does not count for equality.
    EXPECT_TRUE(array_equal_p(&empty_array, &weak_empty_array, nullptr));
    // A pair under comparison further up counts as equal.
    comparison_chain up{nullptr, a, c};
    // These two differ in their second element, 2 against 3, and compared unequal above with no
    // chain. The answer here can therefore come only from the chain.
    EXPECT_TRUE(array_equal_p(a, c, &up));
    for (array *x : {a, b, c, d, e}) free_array(x);
    free_string(s);
}

// equal() of arrays: nested arrays compare element by element, arrays that
// hold themselves end, and a destructed object matches the destructed zero.
TEST_F(ArraySets, DeepEqualityOfArrays) {
    // The first two hold equal elements in separate records, so equality has to look inside them.
    // The third has the same elements in the other order and must differ.
    array *inner1 = int_array({1, 2}), *inner2 = int_array({1, 2}), *inner3 = int_array({2, 1});
    array *a = array_of({array_value(inner1), int_value(7)});
    array *b = array_of({array_value(inner2), int_value(7)});
    array *c = array_of({array_value(inner3), int_value(7)});
    svalue va = array_value(a), vb = array_value(b), vc = array_value(c);
    EXPECT_TRUE(is_equal(&va, &vb));
    EXPECT_FALSE(is_equal(&va, &vc));

    array *x = allocate_array(1), *y = allocate_array(1);
    x->item[0] = array_value(x);
    // Counts the reference that the array's own element holds to it.
    x->refs++;
    y->item[0] = array_value(y);
    y->refs++;
    x->type_field = y->type_field = BIT_ARRAY;
    svalue vx = array_value(x), vy = array_value(y);
    // Comparing the elements leads back to the same pair x and y, which then counts as equal;
    // without that the comparison would not end.
    EXPECT_TRUE(is_equal(&vx, &vy));

    object *o = plain_object();
    array *d = array_of({{T_OBJECT, 0, {.object = o}}});
    array *z = array_of({int_value(0)});
    // Destructed only after it was stored, so the array still refers to the object itself when it
    // is compared with the 0.
    destruct_object(o, DESTRUCT_EXPLICIT);
    svalue vd = array_value(d), vz = array_value(z);
    EXPECT_TRUE(is_equal(&vd, &vz));

    for (array *t : {x, y}) {
        // Breaks the cycle by hand: the element is overwritten without a release, so its reference
        // is taken off the count below. The count goes from 2 to 1, and the release that follows
        // is the last.
        t->item[0] = svalue_int_zero;
        t->type_field = BIT_INT;
        t->refs--;
    }
    for (array *t : {inner1, inner2, inner3, a, b, c, x, y, d, z}) free_array(t);
    do_free_object(o);
}

} // namespace

// a - ({ x }) removes what a - ({ x, y }) removes of x: the elements level
// with x in the set order. A false x does not remove every false element.
TEST_F(ArraySets, SubtractingOneElementArrayMatchesTheGeneralPath) {
    object *falsy = false_object();
    svalue falsy_v = {T_OBJECT, 0, {.object = falsy}}, zero = int_value(0), seven = int_value(7),
           half = {T_FLOAT, 0, {.float_number = 0.5f}};
    struct row {
        const char *what;
        svalue removed;
        INT_TYPE left;
    } rows[] = {{"zero", zero, 3}, {"a float", half, 4}, {"an object", falsy_v, 4}};
    // The operand has five elements. Taking away 0 drops its two zeros and leaves 3, and the live
    // object that tests false stays. The float and the object each occur once and leave 4.
    for (const row &r : rows) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (shared ? ", shared" : ", unshared"));
            auto operand = [&] { return array_of({zero, falsy_v, half, int_value(2), zero}); };
            // The added 7 occurs nowhere in the operand, so it takes the subtraction off the
            // one-element path without changing what is removed.
            array *one = array_of({r.removed}), *two = array_of({r.removed, seven});
            // Each subtraction gets an operand of its own, since an unshared one may be changed in
            // place and would spoil the comparison.
            array *a1 = operand(), *a2 = operand();
            if (shared) a1->refs++, a2->refs++;
            array *general = subtract_arrays(a2, two), *single = subtract_arrays(a1, one);
            EXPECT_EQ(single->size, r.left);
            ASSERT_EQ(single->size, general->size);
            for (INT_TYPE i = 0; i < single->size; i++)
                EXPECT_TRUE(is_identical(&single->item[i], &general->item[i])) << i;
            // Holds for both outcomes: a result that is the operand itself carries a second
            // reference, and a new array carries its own.
            for (array *x : {single, general, a1, a2, one, two}) free_array(x);
            if (shared) free_array(a1), free_array(a2);
        }
    }
    do_free_object(falsy);
}
