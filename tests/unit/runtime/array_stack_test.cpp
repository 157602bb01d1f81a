// Arrays to and from the value stack, calling arrays, automap assignment
// and the += of arrays.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "values/array.h"
#include "runtime/array_stack.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "program/object.h"
#include "runtime/options.h"
#include "program/program_registration.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Returns its one argument.
void identity(int args) { EXPECT_EQ(args, 1); }

// `+= records the sizes of the arrays it is given.
std::vector<INT_TYPE> added_sizes;
// The size is read before the pop, which may free the array. The 0 pushed as result must be
// dropped by the operator, whose own result is the object.
void add_eq(int args) {
    added_sizes.push_back(Vesk_sp()[-1].u.array->size);
    pop_n_elems(args);
    push_int(0);
}

// The caller owns the one reference to the returned object. The program reference is released
// here, since the clone keeps the program in use.
object *clone_with(const char *name, void (*fun)(int)) {
    debug_start_new_program(__LINE__, "stack.cpp");
    quick_add_function(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

// The function value holds the method's reference number in its subtype and borrows the object. A
// caller that stores it where it will be released must add a reference first.
svalue method_value(object *o, const char *name) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    EXPECT_GE(ref, 0);
    return {T_FUNCTION, uint16_t(ref), {.object = o}};
}

class ArrayStack : public ClassTest {};

TEST_F(ArrayStack, PushingAndAggregating) {
    array *a = int_array({1, 2, 3});
    // Pushing the items consumes one reference, so the second one both makes the array shared and
    // lets it outlive the call.
    a->refs++;
    push_array_items(a); // shared: copies
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->size, 3);
    array *b = aggregate_array(3);
    EXPECT_EQ(vesk_stack_depth(), 0);
    EXPECT_EQ(ints_of(b), (std::vector<INT_TYPE>{1, 2, 3}));
    EXPECT_EQ(b->type_field, BIT_INT);
    a->refs++;
    push_array_items(b); // unshared: moved
    EXPECT_EQ(vesk_stack_depth(), 3);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 3);
    pop_n_elems(3);
    // Aggregating nothing returns the one static empty array with a reference added, which the
    // next line takes back by hand.
    EXPECT_EQ(aggregate_array(0), &empty_array);
    empty_array.refs--;

    // Too many elements: the overflow error, nothing pushed.
    array *big = allocate_array(ptrdiff_t(Vesk_stack_size) * 2);
    big->type_field = BIT_INT;
    std::string expected = "Svalue stack overflow. (0 of " + std::to_string(Vesk_stack_size) + " entries on stack, needed " +
                           std::to_string(big->size) + " more entries)\n";
    // The error comes before the array is consumed, so our reference is still there for the
    // free_array below.
    EXPECT_EQ(error_of([&] { push_array_items(big); }), expected);
    EXPECT_EQ(vesk_stack_depth(), 0);
    free_array(big);

    svalue four = int_value(4);
    a = append_array(a, &four);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 2, 3, 4}));
    free_array(a);
}

TEST_F(ArrayStack, CallingAnArrayCallsEveryElement) {
    object *o = clone_with("id", identity);
    svalue f = method_value(o, "id");
    for (bool reuse : {false, true}) {
        array *a = allocate_array(2);
        a->item[0] = a->item[1] = f;
        // Each of the two slots counts a reference to the object.
        o->refs += 2;
        a->type_field = BIT_FUNCTION;
        push_int(5);
        // The method leaves its argument on the stack, which makes it the result, so two calls
        // with 5 give ({ 5, 5 }). With reuse the results go into the given array itself instead of
        // a new one, and the type field changes from function to int either way.
        EXPECT_EQ(error_of([&] { apply_array(a, 1, reuse); }), "");
        ASSERT_EQ(vesk_stack_depth(), 1);
        ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
        array *r = Vesk_sp()[-1].u.array;
        EXPECT_EQ(r == a, reuse);
        EXPECT_EQ(ints_of(r), (std::vector<INT_TYPE>{5, 5}));
        EXPECT_EQ(r->type_field, BIT_INT);
        pop_stack();
        free_array(a);
    }
    do_free_object(o);
}

TEST_F(ArrayStack, AutomapAssignment) {
    // a[*][*] = 0 on ({ ({ 1 }), 2 }): the first inner array is set, then
    // the second element is no array.
    array *inner = int_array({1});
    array *a = allocate_array(2);
    a->item[0] = array_value(inner);
    a->item[1] = int_value(2);
    a->type_field = BIT_ARRAY | BIT_INT;
    svalue zero = int_value(0), seven = int_value(7);
    EXPECT_EQ(error_of([&] { automap_assign_value(a, &zero, 2); }), "Too many automap levels.\n");
    // The assignment stops at the failing element without undoing the earlier one, so inner
    // already holds 0.
    EXPECT_EQ(ints_of(inner), (std::vector<INT_TYPE>{0}));

    array *pair = int_array({8, 9}), *one = int_array({1});
    // One source item cannot fill two elements. In the next check the sizes match, but the items
    // of pair are ints where a second level needs arrays.
    EXPECT_EQ(error_of([&] { automap_assign_array(a, one, 1); }), "Source and destination differs in size in automap?!\n");
    EXPECT_EQ(error_of([&] { automap_assign_array(a, pair, 2); }), "Not enough levels of mapping in RHS\n");
    // Overwriting the first element releases inner, whose one reference belonged to a, so inner
    // must not be used from here on.
    automap_assign_array(a, pair, 1);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{8, 9}));
    automap_assign_value(a, &seven, 1);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{7, 7}));
    EXPECT_EQ(a->type_field, BIT_INT);
    for (array *x : {a, pair, one}) free_array(x);
}

// The stack entries of a += on a variable: its lvalue pair, the slot and
// the values.
void run_append(svalue *variable, std::initializer_list<INT_TYPE> values) {
    push_svalue(&svalue_int_zero);
    // The pushed zero just makes a stack entry, which is then overwritten with the pointer to the
    // variable. The T_VOID entry below is the second half of the lvalue.
    Vesk_sp()[-1] = {T_SVALUE_PTR, 0, {.lval = variable}};
    push_int(0);
    Vesk_sp()[-1].type = T_VOID;
    push_int(0);
    for (INT_TYPE v : values) push_int(v);
    // The count covers the two lvalue entries and the slot besides the values: appending 2 and 3
    // passes 5. They are replaced by the single result.
    append_to_array_operator(INT_TYPE(values.size()) + 3);
    ASSERT_EQ(vesk_stack_depth(), 1);
}

TEST_F(ArrayStack, AppendingOperator) {
    // Unshared with room: in place.
    array *a = int_array({1}, 4);
    svalue variable = array_value(a);
    run_append(&variable, {2, 3});
    EXPECT_EQ(variable.u.array, a);
    EXPECT_EQ(Vesk_sp()[-1].u.array, a);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 2, 3}));
    pop_stack();
    run_append(&variable, {});
    EXPECT_EQ(variable.u.array, a);
    pop_stack();

    // Shared: the variable gets a new array, the other holder keeps the old.
    a->refs++;
    run_append(&variable, {4});
    EXPECT_NE(variable.u.array, a);
    EXPECT_EQ(ints_of(variable.u.array), (std::vector<INT_TYPE>{1, 2, 3, 4}));
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 2, 3}));
    pop_stack();
    free_svalue(&variable);
    variable = array_value(a);
    a->refs++;
    // Even with nothing to append, a shared array is copied, whereas the unshared one above stayed
    // the same.
    run_append(&variable, {});
    EXPECT_NE(variable.u.array, a);
    EXPECT_EQ(ints_of(variable.u.array), (std::vector<INT_TYPE>{1, 2, 3}));
    pop_stack();
    free_svalue(&variable);
    free_array(a);

    // An object with `+= held only by the variable: called, left in place.
    object *o = clone_with("`+=", add_eq);
    variable = {T_OBJECT, 0, {.object = o}};
    added_sizes.clear();
    run_append(&variable, {1, 2});
    // The two values arrive gathered in one array of size 2 in a single call, not in one call
    // each.
    EXPECT_EQ(added_sizes, (std::vector<INT_TYPE>{2}));
    EXPECT_EQ(variable.u.object, o);
    EXPECT_EQ(Vesk_sp()[-1].u.object, o);
    pop_stack();
    free_svalue(&variable);
}

} // namespace
