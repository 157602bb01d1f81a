/*
 * Exercises reading, assigning and taking a typed pointer through an lvalue, a pair of svalues in
 * which the first cell names the container or variable and the second the index. The same three
 * calls are run on plain variables, array elements, mapping entries, lists of places and objects,
 * and on values that cannot be indexed. A typed pointer is given only when the place currently
 * holds the asked type, otherwise the result is null. Reference counts and the number of live
 * arrays are compared along the way to show that each assignment or failed read releases what it
 * should.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>

#include "support/array_support.h"
#include "support/class_support.h"
#include "support/interpreter_support.h"
#include "runtime/lvalue.h"
#include "values/mapping.h"
#include "program/program_lookup.h"

namespace {
class Lvalue : public InterpreterTest {};
} // namespace

TEST_F(Lvalue, AVariableLvalueReadsAndAssignsTheSlot) {
    svalue variable = int_value(1);
    // A variable's pair leaves its second cell void. The third cell is room for the value that
    // assign_lvalue_from_top finds directly above the pair.
    svalue lval[3] = {{T_SVALUE_PTR, 0, {.lval = &variable}}, {T_VOID, 0, {.integer = 0}}};
    svalue read;
    lvalue_to_svalue_no_free(&read, lval);
    EXPECT_EQ(read.u.integer, 1);

    vesk_string *s = make_shared_string("assigned through an lvalue");
    svalue value = string_value(s);
    assign_lvalue(lval, &value);
    EXPECT_EQ(variable.u.string, s);
    // One reference is ours and the other belongs to the variable, so assigning took its own.
    EXPECT_EQ(s->refs, 2);
    // Assigning the slot its own value changes nothing.
    assign_lvalue(lval, &variable);
    EXPECT_EQ(s->refs, 2);

    EXPECT_EQ(get_pointer_if_this_type(lval, T_STRING), &variable.u);
    EXPECT_EQ(get_pointer_if_this_type(lval, T_ARRAY), nullptr);

    lval[2] = int_value(4);
    assign_lvalue_from_top(lval);
    EXPECT_EQ(variable.type, T_INT);
    EXPECT_EQ(variable.u.integer, 4);
    // Overwriting the string with an int released the variable's reference.
    EXPECT_EQ(s->refs, 1);
    free_string(s);
}

namespace {
// Walks the global list of arrays, so comparing two counts shows whether an array was leaked in
// between.
size_t arrays_alive() {
    size_t n = 0;
    for (array *a = first_array; a; a = a->next) n++;
    return n;
}

// A list of places: the lvalue pairs of the given variables.
array *places_of(std::initializer_list<svalue *> variables) {
    // Each place takes two cells, so two variables give an array of four.
    array *places = allocate_array(2 * ptrdiff_t(variables.size()));
    ptrdiff_t i = 0;
    for (svalue *v : variables) {
        // Only the address is stored, so the variables must outlive the list.
        places->item[i++] = {T_SVALUE_PTR, 0, {.lval = v}};
        places->item[i++] = {T_VOID, 0, {.integer = 0}};
    }
    // The cells were written directly, so the type summary has to be set by hand; BIT_MIXED allows
    // for whatever they hold.
    places->type_field = BIT_MIXED;
    return places;
}
} // namespace

TEST_F(Lvalue, AnArrayElementLvalue) {
    array *a = int_array({1, 2, 3});
    // A negative index counts from the end: -1 in an array of three is item[2].
    svalue lval[3] = {{T_ARRAY, 0, {.array = a}}, int_value(-1)};
    svalue read;
    lvalue_to_svalue_no_free(&read, lval);
    EXPECT_EQ(read.u.integer, 3);
    svalue value = int_value(9);
    assign_lvalue(lval, &value);
    EXPECT_EQ(a->item[2].u.integer, 9);
    EXPECT_EQ(get_pointer_if_this_type(lval, T_INT), &a->item[2].u);
    EXPECT_EQ(get_pointer_if_this_type(lval, T_STRING), nullptr);
    lval[1] = int_value(3);
    EXPECT_EQ(error_of([&] { lvalue_to_svalue_no_free(&read, lval); }),
              "Index 3 is out of array range -3..2.\n");
    free_array(a);
}

TEST_F(Lvalue, AMappingEntryLvalue) {
    mapping *m = allocate_mapping(4);
    svalue lval[2] = {{T_MAPPING, 0, {.mapping = m}}, int_value(5)};
    svalue read;
    lvalue_to_svalue_no_free(&read, lval);
    EXPECT_EQ(read.type, T_INT);
    // A missing key reads as an int marked UNDEFINED rather than raising. Once 6 is stored, the
    // same read gives SUBTYPE_NUMBER, which is how the two cases are told apart.
    EXPECT_EQ(read.subtype, UNDEFINED);
    svalue value = int_value(6);
    assign_lvalue(lval, &value);
    lvalue_to_svalue_no_free(&read, lval);
    EXPECT_EQ(read.u.integer, 6);
    EXPECT_EQ(read.subtype, SUBTYPE_NUMBER);
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(get_pointer_if_this_type(lval, T_INT), nullptr);
    EXPECT_EQ(get_pointer_if_this_type(lval, T_INT)->integer, 6);
    EXPECT_EQ(get_pointer_if_this_type(lval, T_STRING), nullptr);
    free_mapping(m);
}

TEST_F(Lvalue, AListOfPlacesReadsAndAssignsInOrder) {
    // y owns the new string. The list assignment further down replaces it with 8 and so releases
    // it, which is why it is not freed here.
    svalue x = int_value(1), y = string_value(make_shared_string("y"));
    array *places = places_of({&x, &y});
    // For a list the first cell is only a tag, and the array of places sits in the second.
    svalue lval[2] = {{T_LVALUE_LIST, 0, {.integer = 0}}, {T_ARRAY, 0, {.array = places}}};
    svalue read;
    lvalue_to_svalue_no_free(&read, lval);
    ASSERT_EQ(read.type, T_ARRAY);
    ASSERT_EQ(read.u.array->size, 2);
    EXPECT_EQ(read.u.array->item[0].u.integer, 1);
    EXPECT_EQ(read.u.array->item[1].u.string, y.u.string);
    // The result's type summary names exactly the types read, not the BIT_MIXED of the list of
    // places.
    EXPECT_EQ(read.u.array->type_field, BIT_INT | BIT_STRING);
    free_svalue(&read);
    // A list is spread over several variables, so there is no single slot to point to, even though
    // reading it gives an array.
    EXPECT_EQ(get_pointer_if_this_type(lval, T_ARRAY), nullptr);

    svalue values = {T_ARRAY, 0, {.array = int_array({7, 8})}};
    assign_lvalue(lval, &values);
    EXPECT_EQ(x.u.integer, 7);
    EXPECT_EQ(y.type, T_INT);
    EXPECT_EQ(y.u.integer, 8);
    free_svalue(&values);

    struct {
        svalue from;
        const char *message;
    } rows[] = {
        {int_value(3), "Trying to assign combined lvalue from non-array.\n"},
        {{T_ARRAY, 0, {.array = int_array({1})}}, "Not enough values for multiple assign.\n"},
        {{T_ARRAY, 0, {.array = int_array({1, 2, 3})}}, "Too many values for multiple assign.\n"},
    };
    // The length is checked before the first place is written. Both arrays of the wrong length
    // start with 1, so a late check would leave x at 1 instead of 7.
    for (auto &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(error_of([&] { assign_lvalue(lval, &row.from); }), row.message);
        // Nothing was assigned.
        EXPECT_EQ(x.u.integer, 7);
        EXPECT_EQ(y.u.integer, 8);
        free_svalue(&row.from);
    }
    free_array(places);
}

TEST_F(Lvalue, AListWhosePlaceCannotBeReadReleasesWhatItRead) {
    svalue x = int_value(1);
    array *a = int_array({1});
    // The first place can be read and the second cannot, since index 5 is outside an array of one.
    // The read therefore fails when its result is already partly filled.
    array *places = allocate_array(4);
    places->item[0] = {T_SVALUE_PTR, 0, {.lval = &x}};
    places->item[1] = {T_VOID, 0, {.integer = 0}};
    places->item[2] = {T_ARRAY, 0, {.array = a}};
    places->item[3] = int_value(5);
    svalue lval[2] = {{T_LVALUE_LIST, 0, {.integer = 0}}, {T_ARRAY, 0, {.array = places}}};
    svalue read;
    // Taken after both arrays exist, so the only array that could raise the count is the
    // half-built result of the failed read.
    size_t before = arrays_alive();
    EXPECT_EQ(error_of([&] { lvalue_to_svalue_no_free(&read, lval); }),
              "Index 5 is out of array range -1..0.\n");
    EXPECT_EQ(arrays_alive(), before);
    free_array(places); // also releases a
}

TEST_F(Lvalue, IndexingWhatIsNoContainer) {
    struct {
        svalue container;
        const char *message;
    } rows[] = {
        {int_value(0), "Indexing the NULL value.\n"},
        {int_value(5), "Indexing a basic type.\n"},
        {{T_FLOAT, 0, {.float_number = 1}}, "Indexing a basic type.\n"},
    };
    // Zero gets a message of its own, apart from other ints. Reading, assigning and asking for a
    // pointer must all refuse the container with the same text.
    for (auto &row : rows) {
        SCOPED_TRACE(row.message);
        svalue lval[2] = {row.container, int_value(1)};
        svalue read;
        svalue value = int_value(2);
        EXPECT_EQ(error_of([&] { lvalue_to_svalue_no_free(&read, lval); }), row.message);
        EXPECT_EQ(error_of([&] { assign_lvalue(lval, &value); }), row.message);
        EXPECT_EQ(error_of([&] { get_pointer_if_this_type(lval, T_INT); }), row.message);
    }
}

namespace {
class LvalueObjects : public ClassTest {};

// The mixed variable needs a full svalue with its own type. count is declared as an int, so it is
// kept as a bare short_svalue and its type comes from the variable's declaration.
struct holder_storage {
    svalue value;
    short_svalue count;
};

std::string assigned; // what the last `[]= was called with

// Answers 42 whatever the index is. Like the method below, it replaces its arguments with exactly
// one result.
void index_method(int args) {
    pop_n_elems(args);
    push_int(42);
}

void index_assign_method(int args) {
    // The index lies below the value on the stack. Both are read before the pop, which may free
    // the string.
    assigned = text_of(Vesk_sp()[-2].u.string) + "=" + std::to_string(Vesk_sp()[-1].u.integer);
    pop_n_elems(args);
    push_int(0);
}

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// A class of two variables, or one with the indexing methods instead.
program *object_class(bool indexing_methods) {
    // Functions, storage and variables are all added to the program opened here, so they must come
    // before debug_end_program, which closes and returns it.
    debug_start_new_program(__LINE__, "holder.cpp");
    if (indexing_methods) {
        quick_add_function("`[]", 3, index_method, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("`[]=", 4, index_assign_method, ANY_FUNCTION_TYPE, 4, 0, 0);
    } else {
        // The storage is reserved first because the variables are mapped at its returned offset
        // plus their place in holder_storage.
        ptrdiff_t base = low_add_storage(sizeof(holder_storage), alignof(holder_storage), 0);
        quick_map_variable("value", 5, base + offsetof(holder_storage, value), "\xfb", 1, VESK_T_MIXED, 0);
        quick_map_variable("count", 5, base + offsetof(holder_storage, count), "\x12", 1, T_INT, 0);
    }
    return debug_end_program();
}
} // namespace

// An object place: a variable by identifier number or by name, or the
// object's indexing methods when it has them.
TEST_F(LvalueObjects, AnObjectVariableLvalue) {
    program *p = object_class(false);
    object *o = debug_clone_object(p, 0);
    // The class's own data starts at its inherit's offset within the object's storage. Through st
    // the test sees the very memory the lvalue calls change.
    holder_storage *st = reinterpret_cast<holder_storage *>(o->storage + p->inherits[0].storage_offset);
    svalue by_number[2] = {{T_OBJECT, 0, {.object = o}},
                           {T_OBJ_INDEX, 0, {.integer = find_identifier("count", p)}}};
    svalue seven = int_value(7), read;
    assign_lvalue(by_number, &seven);
    EXPECT_EQ(st->count.integer, 7);
    lvalue_to_svalue_no_free(&read, by_number);
    EXPECT_EQ(read.type, T_INT);
    EXPECT_EQ(read.u.integer, 7);
    // The pointer leads to the short_svalue itself, as this variable has no full svalue around it.
    EXPECT_EQ(get_pointer_if_this_type(by_number, T_INT), &st->count);
    EXPECT_EQ(get_pointer_if_this_type(by_number, T_STRING), nullptr);

    vesk_string *name = make_shared_string("value"), *text = make_shared_string("held");
    svalue by_name[2] = {{T_OBJECT, 0, {.object = o}}, string_value(name)};
    svalue held = string_value(text);
    assign_lvalue(by_name, &held);
    EXPECT_EQ(st->value.u.string, text);
    EXPECT_EQ(text->refs, 2);
    lvalue_to_svalue_no_free(&read, by_name);
    EXPECT_EQ(read.u.string, text);
    // The read took a reference of its own, which has to be given back.
    free_svalue(&read);
    EXPECT_EQ(get_pointer_if_this_type(by_name, T_STRING), &st->value.u);
    // The object's variable still holds the string after this and releases it along with the
    // object.
    free_string(text);
    do_free_object(o);
    do_free_program(p);

    program *q = object_class(true);
    object *x = debug_clone_object(q, 0);
    // Has the same shape as by_name; what differs is that this object's class defines the indexing
    // methods, so the calls go to them.
    svalue through_methods[2] = {{T_OBJECT, 0, {.object = x}}, string_value(name)};
    lvalue_to_svalue_no_free(&read, through_methods);
    EXPECT_EQ(read.u.integer, 42);
    assign_lvalue(through_methods, &seven);
    EXPECT_EQ(assigned, "value=7");
    // Assignments through a method have no place to change in place.
    EXPECT_EQ(get_pointer_if_this_type(through_methods, T_INT), nullptr);
    // Each method leaves a result on the stack, and the lvalue calls must have taken both off
    // again.
    EXPECT_EQ(vesk_stack_depth(), 0);
    // Both by_name and through_methods borrow this one reference, so it is freed once, after their
    // last use.
    free_string(name);
    do_free_object(x);
    do_free_program(q);
}
