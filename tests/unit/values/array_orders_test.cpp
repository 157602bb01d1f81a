// The set, switch and alpha orders, the sorts of arrays and switch lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

#include "values/array.h"
#include "values/array_orders.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "base/heap.h"
#include "program/object.h"
#include "program/program_registration.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// The methods count their calls; `< and `> answer 0, `== answers 1 for the
// integer 7, and the raising `< raises "boom\n".
int method_calls = 0;
// A method called from a comparison has to replace its arguments on the stack with exactly one
// result.
void answer_false(int args) {
    method_calls++;
    pop_n_elems(args);
    push_int(0);
}
void eq_seven(int args) {
    method_calls++;
    // The argument is the top entry and must be read before pop_n_elems removes it.
    bool seven = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == 7;
    pop_n_elems(args);
    push_int(seven);
}
void raise_boom(int) { Vesk_error("boom\n"); }
// The fixed seed gives the same sequence of answers on every run, so a failing sort can be
// repeated.
std::mt19937 coin(7);
void answer_at_random(int args) {
    pop_n_elems(args);
    push_int(INT_TYPE(coin() % 2));
}

enum class methods { only_eq, lt_gt_false, raising_lt, random_lt_gt, none };

// Registers the chosen methods in a new program and returns one clone, whose reference belongs to
// the caller. The number after a method name is its length. For none, an unrelated f is
// registered, so that comparisons find no method to ask.
object *clone_with(methods m) {
    debug_start_new_program(__LINE__, "orders.cpp");
    switch (m) {
        case methods::only_eq: quick_add_function("`==", 3, eq_seven, ANY_FUNCTION_TYPE, 4, 0, 0); break;
        case methods::lt_gt_false:
            quick_add_function("`<", 2, answer_false, ANY_FUNCTION_TYPE, 4, 0, 0);
            quick_add_function("`>", 2, answer_false, ANY_FUNCTION_TYPE, 4, 0, 0);
            break;
        case methods::raising_lt: quick_add_function("`<", 2, raise_boom, ANY_FUNCTION_TYPE, 4, 0, 0); break;
        case methods::random_lt_gt:
            quick_add_function("`<", 2, answer_at_random, ANY_FUNCTION_TYPE, 4, 0, 0);
            quick_add_function("`>", 2, answer_at_random, ANY_FUNCTION_TYPE, 4, 0, 0);
            break;
        case methods::none: quick_add_function("f", 1, answer_false, ANY_FUNCTION_TYPE, 4, 0, 0); break;
    }
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }
svalue float_value(FLOAT_TYPE f) { return {T_FLOAT, 0, {.float_number = f}}; }
// Takes ownership of the permutation: it is copied into a vector for comparison and then freed.
// The count n must match the length of the sorted array.
std::vector<INT_TYPE> numbers(INT_TYPE *p, INT_TYPE n) {
    std::vector<INT_TYPE> out(p, p + n);
    dlfree(p);
    return out;
}

// Comparisons may return differences of any size, such as T_OBJECT - T_INT, so tests that care
// about direction reduce them to -1, 0 or 1.
int sign(int r) { return (r > 0) - (r < 0); }

class ArrayOrders : public ClassTest {};

TEST_F(ArrayOrders, IndexSortGivesThePermutationAndKeepsTiesInOrder) {
    array *a = int_array({3, 1, 2});
    // An entry names the element that belongs at that place: the smallest value, 1, is at index 1,
    // then 2 at index 2, then 3 at index 0.
    EXPECT_EQ(numbers(get_set_order(a), 3), (std::vector<INT_TYPE>{1, 2, 0}));
    free_array(a);
    a = int_array({5, 5});
    EXPECT_EQ(numbers(get_set_order(a), 2), (std::vector<INT_TYPE>{0, 1}));
    free_array(a);
    // Many ties and a long range: ties by element number, through heap sort too.
    a = allocate_array(1000);
    // Since 7919 ends in 9, the values run 0, 9, 8 down to 1 and repeat, so each digit occurs 100
    // times.
    for (INT_TYPE i = 0; i < 1000; i++) a->item[i] = int_value((i * 7919) % 10);
    // The items were written directly, so the kinds they hold have to be recorded by hand.
    a->type_field = BIT_INT;
    std::vector<INT_TYPE> p = numbers(get_alpha_order(a), 1000);
    for (INT_TYPE i = 1; i < 1000; i++) {
        svalue &x = a->item[p[i - 1]], &y = a->item[p[i]];
        EXPECT_TRUE(x.u.integer < y.u.integer || (x.u.integer == y.u.integer && p[i - 1] < p[i])) << i;
    }
    free_array(a);
    // An empty array gives a null pointer instead of an allocated permutation.
    EXPECT_EQ(get_set_order(&empty_array), nullptr);
}

TEST_F(ArrayOrders, OrdersOfPlainValues) {
    vesk_string *sa = make_shared_string("a"), *sb = make_shared_string("b");
    array *a12 = int_array({1, 2}), *a13 = int_array({1, 3}), *a0 = int_array({0});
    svalue one = int_value(1), half = float_value(0.5f), nan = float_value(std::nanf("")),
           two = float_value(2.0f), va = string_value(sa), vb = string_value(sb), x12 = array_value(a12),
           x13 = array_value(a13), x0 = array_value(a0), empty = array_value(&empty_array);
    // The alpha order looks at first elements, so {1, 2} and {1, 3} tie, while the other two
    // orders still tell them apart. Different kinds are ordered by kind and not by size: the
    // integer 1 comes before the float 0.5. NaN ties with 2.0 in all three orders.
    struct row {
        svalue *a, *b;
        int alpha, set, switch_order; // signs
    } rows[] = {
        {&x12, &x13, 0, -1, -1}, // by creation: a12 is the older array
        {&empty, &x0, -1, -1, -1}, // the shared empty array is older than every other
        {&one, &half, -1, -1, -1},
        {&va, &vb, -1, -1, -1},
        {&nan, &two, 0, 0, 0},
        {&two, &nan, 0, 0, 0},
        {&one, &va, -1, -1, -1},
    };
    for (const row &r : rows) {
        int alpha = sign(alpha_svalue_compare(r.a, r.b)), set = sign(set_svalue_compare(r.a, r.b)),
            sw = sign(switch_svalue_compare(r.a, r.b));
        EXPECT_EQ(alpha, r.alpha) << (&r - rows);
        EXPECT_EQ(set, r.set) << (&r - rows);
        EXPECT_EQ(sw, r.switch_order) << (&r - rows);
        // Swapping the operands must flip the sign, or a sort could depend on which side an
        // element was on.
        EXPECT_EQ(sign(set_svalue_compare(r.b, r.a)), -r.set) << (&r - rows);
    }
    free_array(a12);
    free_array(a13);
    free_array(a0);
    free_string(sa);
    free_string(sb);
}

TEST_F(ArrayOrders, ObjectsAnswerThroughTheirMethods) {
    object *eq = clone_with(methods::only_eq);
    object *u = clone_with(methods::lt_gt_false), *v = clone_with(methods::lt_gt_false);
    object *p = clone_with(methods::none), *q = clone_with(methods::none);
    svalue veq = object_value(eq), vu = object_value(u), vv = object_value(v), vp = object_value(p),
           vq = object_value(q), seven = int_value(7);
    // Only `==: never asked, the kinds decide.
    method_calls = 0;
    // The result is the plain difference of the two kinds, and the call count of 0 shows that no
    // method was run to get it.
    EXPECT_EQ(set_svalue_compare(&veq, &seven), T_OBJECT - T_INT);
    EXPECT_EQ(method_calls, 0);
    // `< and `> both false: unordered either way round.
    EXPECT_EQ(set_svalue_compare(&vu, &vv), ORDER_UNORDERED);
    EXPECT_EQ(set_svalue_compare(&vv, &vu), ORDER_UNORDERED);
    EXPECT_EQ(order_by_methods(&vp, &vq), ORDER_NO_METHODS);
    // Without methods: by creation order, never by address.
    EXPECT_EQ(set_svalue_compare(&vp, &vq), -1);
    EXPECT_EQ(set_svalue_compare(&vq, &vp), 1);
    EXPECT_EQ(set_svalue_compare(&vp, &vp), 0);

    // The index sort puts an unordered element after; the stable sort keeps
    // the starting order.
    array *a = array_of({vu, vv});
    // get_set_order leaves the array as it is and returns {1, 0}, so the stable sort below starts
    // from the same u, v order.
    EXPECT_EQ(numbers(get_set_order(a), 2), (std::vector<INT_TYPE>{1, 0}));
    EXPECT_EQ(numbers(stable_sort_array_destructively(a), 2), (std::vector<INT_TYPE>{0, 1}));
    EXPECT_EQ(a->item[0].u.object, u);
    free_array(a);

    // Destructed objects sort last.
    p->refs++;
    destruct_object(p, DESTRUCT_EXPLICIT);
    EXPECT_EQ(set_svalue_compare(&vp, &vq), 1);
    EXPECT_EQ(set_svalue_compare(&vq, &vp), -1);
    EXPECT_EQ(vesk_stack_depth(), 0);
    for (object *o : {eq, u, v, p, p, q}) do_free_object(o);
}

// A raising method leaves no permutation behind (the sanitizer build sees
// leaks) and no values on the stack.
TEST_F(ArrayOrders, ARaisingMethodFreesThePermutation) {
    object *r = clone_with(methods::raising_lt);
    svalue vr = object_value(r);
    array *a = array_of({vr, vr, int_value(1)});
    // dlfree is reached only if no error is raised, so when one is, the sort itself has to free
    // the permutation.
    EXPECT_EQ(error_of([&] { dlfree(get_set_order(a)); }), "boom\n");
    EXPECT_EQ(error_of([&] { dlfree(stable_sort_array_destructively(a)); }), "boom\n");
    free_array(a);
    do_free_object(r);
}

TEST_F(ArrayOrders, ValueSortsSortInPlace) {
    vesk_string *sa = make_shared_string("a"), *sb = make_shared_string("b");
    array *a = array_of({string_value(sb), int_value(3), float_value(1.5f), string_value(sa), int_value(-2)});
    // Kinds come before values: the integers -2 and 3 are placed ahead of the float 1.5, and the
    // strings follow in their own order.
    sort_array_destructively(a);
    EXPECT_EQ(a->item[0].u.integer, -2);
    EXPECT_EQ(a->item[1].u.integer, 3);
    EXPECT_EQ(a->item[2].type, T_FLOAT);
    EXPECT_EQ(a->item[3].u.string, sa);
    EXPECT_EQ(a->item[4].u.string, sb);
    free_array(a);

    a = int_array({4, 1, 3, 1});
    sort_array_destructively(a);
    EXPECT_EQ(a->item[0].u.integer, 1);
    EXPECT_EQ(a->item[3].u.integer, 4);
    free_array(a);

    // Stable: the two arrays whose first elements tie keep their order.
    array *x = int_array({1, 9}), *y = int_array({1, 2}), *z = int_array({0});
    a = array_of({array_value(x), array_value(y), array_value(z)});
    // The first elements are 1, 1 and 0, so z moves to the front. x and y tie, and x stays ahead
    // although its second element is larger.
    EXPECT_EQ(numbers(stable_sort_array_destructively(a), 3), (std::vector<INT_TYPE>{2, 0, 1}));
    EXPECT_EQ(a->item[1].u.array, x);
    free_array(a);
    for (array *b : {x, y, z}) free_array(b);
    free_string(sa);
    free_string(sb);
}

TEST_F(ArrayOrders, PermutationsApply) {
    array *a = int_array({10, 20, 30});
    const INT_TYPE p[] = {2, 0, 1};
    // Place i takes the element at p[i]: p = {2, 0, 1} turns 10, 20, 30 into 30, 10, 20. The copy
    // leaves the source untouched, which is why order_array gives the same result from it.
    array *c = reorder_and_copy_array(a, p);
    EXPECT_EQ(c->item[0].u.integer, 30);
    EXPECT_EQ(c->item[2].u.integer, 20);
    // Reorders in place and returns the same array, so there is one array to free here and not
    // two.
    EXPECT_EQ(order_array(a, p), a);
    EXPECT_EQ(a->item[0].u.integer, 30);
    EXPECT_EQ(a->item[1].u.integer, 10);
    free_array(a);
    free_array(c);
}

TEST_F(ArrayOrders, SwitchLookup) {
    vesk_string *sa = make_shared_string("a"), *sb = make_shared_string("b"), *sc = make_shared_string("c");
    array *strings = array_of({string_value(sa), string_value(sb)});
    array *ints = int_array({1, 2, 4});
    svalue five = int_value(5), c = string_value(sc), b = string_value(sb), two = int_value(2), three = int_value(3),
           zero = int_value(0);
    // A hit returns the index, a miss the complement of the place where the value would go. An
    // integer sorts before the strings, so its place is 0 and the result is ~0, which is -1.
    // Complementing keeps a miss at 0 distinct from a hit at 0.
    EXPECT_EQ(switch_lookup(strings, &five), -1);
    EXPECT_EQ(switch_lookup(ints, &c), ~3);
    EXPECT_EQ(switch_lookup(strings, &b), 1);
    EXPECT_EQ(switch_lookup(strings, &c), ~2);
    EXPECT_EQ(switch_lookup(ints, &two), 1);
    // 3 belongs between 2 and 4, at index 2, so the result is ~2, which is -3.
    EXPECT_EQ(switch_lookup(ints, &three), ~2);
    EXPECT_EQ(switch_lookup(ints, &zero), ~0);
    EXPECT_EQ(switch_lookup(ints, &five), ~3);
    free_array(strings);
    free_array(ints);
    for (vesk_string *s : {sa, sb, sc}) free_string(s);
}

// Two arrays that each hold only themselves: the alpha order descends
// until the native stack check stops it.
TEST_F(ArrayOrders, EndlessNestingRaisesCStackOverflow) {
    array *a = allocate_array(1), *b = allocate_array(1);
    // Written without taking a reference, so the loop has to be undone below before free_array
    // releases the items.
    a->item[0] = array_value(a);
    b->item[0] = array_value(b);
    a->type_field = b->type_field = BIT_ARRAY;
    svalue va = array_value(a), vb = array_value(b);
    EXPECT_EQ(error_of([&] { alpha_svalue_compare(&va, &vb); }), "C stack overflow.\n");
    a->item[0] = int_value(0);
    b->item[0] = int_value(0);
    a->type_field = b->type_field = BIT_INT;
    free_array(a);
    free_array(b);
}

} // namespace

// Methods that answer at random never make a sort step outside the array
// (the sanitizer build watches the accesses): every sort ends with the same
// elements it started with.
TEST_F(ArrayOrders, SortsWithRandomAnswersStayInTheArray) {
    constexpr INT_TYPE n = 3000;
    array *a = allocate_array(n);
    for (INT_TYPE i = 0; i < n; i++) {
        if (i % 4 == 0) a->item[i] = int_value(i);
        else a->item[i] = object_value(clone_with(methods::random_lt_gt));
    }
    array_fix_type_field(a);
    // Collects the raw contents in sorted order, so that two results match when the array holds
    // the same elements in whatever arrangement.
    auto elements = [](array *x) {
        std::vector<void *> out;
        for (INT_TYPE i = 0; i < x->size; i++) out.push_back(x->item[i].u.ptr);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<void *> before = elements(a);
    sort_array_destructively(a);
    EXPECT_EQ(elements(a), before);
    dlfree(stable_sort_array_destructively(a));
    EXPECT_EQ(elements(a), before);
    // Random answers define no correct order to compare with. What must hold is that a result is
    // still a permutation: once sorted, it reads 0 to n - 1 with no index lost or repeated.
    for (INT_TYPE *order : {get_set_order(a), get_alpha_order(a)}) {
        std::vector<INT_TYPE> seen = numbers(order, n);
        std::sort(seen.begin(), seen.end());
        for (INT_TYPE i = 0; i < n; i++) ASSERT_EQ(seen[size_t(i)], i);
    }
    free_array(a);
}
