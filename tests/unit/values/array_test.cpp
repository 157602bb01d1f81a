/*
 * Exercises the basic array operations: allocation, release, element access, columns, insertion,
 * removal, resizing, slicing, copying and searching. Most tests build small arrays of integers and
 * then check not only the values but also which record came back, how many slots it has and how
 * the reference counts moved. The rule behind many of them is that an array with a single
 * reference may be changed in place, while a shared one is copied. Many operations use up the
 * reference passed in and return another, so the tests go on with the returned pointer. The list
 * from first_array and the two shared empty arrays outlive each test, which is why references to
 * them are given back.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "values/array.h"
#include "support/array_support.h"
#include "runtime/interpret.h"
#include "support/interpreter_support.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "values/svalue.h"

namespace {
class Arrays : public InterpreterTest {};

// Serves as an index that is neither integer nor string, and as a search value of another kind
// than the integers stored.
svalue float_value(FLOAT_TYPE f) { return {T_FLOAT, 0, {.float_number = f}}; }
// A string made for one test only, so that its count starts at 1.
vesk_string *fresh_string(const std::string &text) {
    // If the text were still interned from elsewhere, the string would come back with more than
    // one reference and the exact counts checked by the tests would be off.
    EXPECT_EQ(find_shared_cstring(text.c_str()), nullptr) << text;
    return debug_make_shared_binary_string(text.data(), ptrdiff_t(text.size()));
}

// Compares addresses and never reads through the argument, so it may be asked about an array that
// has just been freed. The answer holds only until a new array is allocated at the same address.
bool listed(const array *a) {
    for (array *p = first_array; p; p = p->next)
        if (p == a) return true;
    return false;
}

// An unshared array of n integers 0 .. n-1 whose elements start `front`
// slots into a slot area of `slots` slots (made by an in-place slice).
array *offset_array(INT_TYPE n, INT_TYPE front, INT_TYPE slots) {
    // Slot i is given i - front, so that the slice starts at 0. With n = 5, front = 4 and slots =
    // 12 the slots hold -4 to 7 and the slice holds 0 to 4, with 4 free slots in front and 3
    // behind.
    array *a = real_allocate_array(slots, 0);
    for (INT_TYPE i = 0; i < slots; i++) a->item[i] = int_value(i - front);
    a->type_field = BIT_INT;
    // Works in place only while the slice is large enough for its record, so callers need n well
    // above a quarter of the slots or close to it, as in 4 of 12.
    array *s = slice_array(a, front, front + n);
    EXPECT_EQ(s, a) << "the slice was expected in place";
    // The slice in place added a reference to the same record. Dropping the first one returns the
    // array unshared.
    free_array(a);
    return s;
}
} // namespace

TEST_F(Arrays, SharedEmptyArraysAndTheList) {
    for (array *e : {&empty_array, &weak_empty_array}) {
        EXPECT_GE(e->refs, 1);
        EXPECT_EQ(e->size, 0);
        EXPECT_EQ(e->malloced_size, 0);
        EXPECT_EQ(e->type_field, 0);
        // Even with size 0 the item pointer leads to a slot that can be read.
        EXPECT_EQ(e->item->type, T_FREE);
    }
    EXPECT_EQ(empty_array.flags, 0);
    EXPECT_EQ(weak_empty_array.flags, ARRAY_FLAG_WEAK);
    // The two are the oldest arrays, in that order.
    array *last = first_array;
    while (last->next) last = last->next;
    // New arrays are linked in at the front, so the end of the list holds the oldest ones.
    EXPECT_EQ(last, &weak_empty_array);
    EXPECT_EQ(last->prev, &empty_array);
}

TEST_F(Arrays, Allocation) {
    // The shared array has other holders, so its count is compared with an earlier reading and not
    // with a fixed number.
    int32_t refs = empty_array.refs;
    EXPECT_EQ(real_allocate_array(0, 0), &empty_array);
    EXPECT_EQ(empty_array.refs, refs + 1);
    free_array(&empty_array);

    // The first case asks for no elements but 4 spare slots. It needs a record of its own, because
    // the shared empty array has no slots to grow into.
    struct Case {
        ptrdiff_t size, extra;
    } cases[] = {{0, 4}, {1, 0}, {3, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "+" << c.extra);
        array *a = real_allocate_array(c.size, c.extra);
        EXPECT_NE(a, &empty_array);
        EXPECT_EQ(a->refs, 1);
        EXPECT_EQ(a->size, c.size);
        EXPECT_EQ(a->malloced_size, c.size + c.extra);
        // A new array claims every kind although it holds only zeros. Code that fills it narrows
        // the type_field when the kinds matter.
        EXPECT_EQ(a->type_field, BIT_MIXED);
        EXPECT_EQ(a->flags, 0);
        EXPECT_EQ(a->item, array_slots(a));
        EXPECT_EQ(first_array, a);
        EXPECT_EQ(a->prev, nullptr);
        for (INT_TYPE i = 0; i < a->size; i++) {
            EXPECT_EQ(a->item[i].type, T_INT);
            EXPECT_EQ(a->item[i].subtype, 0);
            EXPECT_EQ(a->item[i].u.integer, 0);
        }
        free_array(a);
        EXPECT_FALSE(listed(a));
    }
    EXPECT_EQ(array_block_size(3), sizeof(array) + 3 * sizeof(svalue));
}

TEST_F(Arrays, AllocationLimits) {
    // The sum of size and extra is what gets checked, so one spare slot on top of the maximum is
    // refused as well. Negative sums are refused by the same message: -1 + 0 and 2 - 3 both come
    // to -1 and are reported as -2.
    struct Case {
        ptrdiff_t size, extra;
        const char *message;
    } cases[] = {
        {MAX_ARRAY_SLOTS + 1, 0, "Too large array (size 268435452 exceeds 268435451).\n"},
        {MAX_ARRAY_SLOTS, 1, "Too large array (size 268435452 exceeds 268435451).\n"},
        {-1, 0, "Too large array (size -2 exceeds 268435451).\n"},
        {2, -3, "Too large array (size -2 exceeds 268435451).\n"},
    };
    // Counted up before the failing calls and down after them, so the total returns to 0 only if
    // the list has as many arrays as before.
    size_t arrays = 0;
    for (array *p = first_array; p; p = p->next) arrays++;
    for (const Case &c : cases)
        EXPECT_EQ(error_of([&] { real_allocate_array(c.size, c.extra); }), c.message);
    // Nothing was allocated.
    for (array *p = first_array; p; p = p->next) arrays--;
    EXPECT_EQ(arrays, 0u);
}

TEST_F(Arrays, ReleaseFreesElementsOnce) {
    vesk_string *s = fresh_string("released-with-its-array");
    array *inner = int_array({1});
    array *a = allocate_array(3);
    // The array gets an added reference to the string but takes over the only one to inner, so
    // inner must vanish with it while the string survives.
    a->item[0] = string_value(add_ref(s));
    a->item[1] = array_value(inner);
    svalue copy = array_value(a);
    add_ref_svalue(&copy);
    free_svalue(&copy);
    // Releasing the copied value took the array's count from 2 to 1, which must not touch the
    // elements.
    EXPECT_EQ(s->refs, 2);
    EXPECT_TRUE(listed(inner));
    free_array(a);
    EXPECT_EQ(s->refs, 1);
    EXPECT_FALSE(listed(inner));
    free_string(s);

    // A value release of the last reference goes the same way.
    svalue v = array_value(int_array({1, 2}));
    // Kept only as an address to look for in the list, since releasing the value also clears it to
    // T_FREE.
    array *freed = v.u.array;
    free_svalue(&v);
    EXPECT_EQ(v.type, T_FREE);
    EXPECT_FALSE(listed(freed));
    // A null pointer is accepted, so callers need not test for one.
    do_free_array(nullptr);
}

TEST_F(Arrays, ReadingElements) {
    array *a = int_array({10, 20, 30});
    // Negative indices count from the end: with three elements -1 is the last, index 2, and -3 is
    // the first.
    struct Case {
        INT_TYPE index, expected;
    } cases[] = {{0, 10}, {2, 30}, {-1, 30}, {-3, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        svalue index = int_value(c.index), out;
        simple_array_index_no_free(&out, a, &index);
        EXPECT_EQ(out.type, T_INT);
        EXPECT_EQ(out.u.integer, c.expected);
    }

    // The copy carries a reference.
    vesk_string *s = fresh_string("read-from-array");
    array *b = allocate_array(1);
    // The array takes over the test's only reference. The count is thus 1 before the read, 2 while
    // out holds the copy, and the string goes with the array.
    b->item[0] = string_value(s);
    svalue zero = int_value(0), out;
    simple_array_index_no_free(&out, b, &zero);
    EXPECT_EQ(out.u.string, s);
    EXPECT_EQ(s->refs, 2);
    free_svalue(&out);
    free_array(b);
    free_array(a);
}

TEST_F(Arrays, ReadingErrors) {
    // The integers lie just outside the valid range of -3 to 2. An empty array has no range to
    // report, so it gets a message of its own.
    struct Case {
        std::vector<INT_TYPE> elements;
        svalue index;
        const char *message;
    } cases[] = {
        {{1, 2, 3}, int_value(3), "Index 3 is out of array range -3..2.\n"},
        {{1, 2, 3}, int_value(-4), "Index -4 is out of array range -3..2.\n"},
        {{}, int_value(0), "Attempt to index the empty array with 0.\n"},
        {{}, int_value(-1), "Attempt to index the empty array with -1.\n"},
        {{1}, float_value(0), "Array index is neither int nor string.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        array *a = allocate_array(ptrdiff_t(c.elements.size()));
        // No read succeeds in this table, so out holds nothing that would have to be released.
        svalue out;
        EXPECT_EQ(error_of([&] { simple_array_index_no_free(&out, a, &c.index); }), c.message);
        free_array(a);
    }
}

TEST_F(Arrays, ElementAssignment) {
    vesk_string *s = fresh_string("assigned-into-array");
    array *a = int_array({1, 2, 3});
    // Index -1 stands for the last slot, item[2], in each assignment that uses it below.
    svalue v = string_value(s), index = int_value(-1);
    simple_set_index(a, &index, &v);
    EXPECT_EQ(a->item[2].u.string, s);
    EXPECT_EQ(s->refs, 2);
    // Storing adds the new kind to the type_field; BIT_INT stays because of the other elements.
    EXPECT_EQ(a->type_field, BIT_INT | BIT_STRING);
    // Storing an element onto itself keeps its reference.
    simple_set_index(a, &index, &a->item[2]);
    // Two references remain, the test's and the slot's, so releasing the old value and counting
    // the new one balance out even when they are the same value.
    EXPECT_EQ(s->refs, 2);
    svalue seven = int_value(7), zero = int_value(0);
    // Overwriting the string releases the slot's reference, which brings its count back to 1.
    simple_set_index(a, &index, &seven);
    simple_set_index(a, &zero, &seven);
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{7, 2, 7}));

    // array_index replaces the slot's old value.
    svalue out = string_value(add_ref(s));
    // Unlike simple_array_index_no_free, this call releases what out held before, so out must
    // already contain a valid value.
    array_index(&out, a, 1);
    EXPECT_EQ(out.u.integer, 2);
    EXPECT_EQ(s->refs, 1);
    free_string(s);

    struct Case {
        svalue index;
        const char *message;
    } errors[] = {{int_value(3), "Index 3 is out of array range -3..2.\n"},
                  {int_value(-4), "Index -4 is out of array range -3..2.\n"},
                  {float_value(1), "Array index is neither int nor string.\n"}};
    for (const Case &c : errors)
        EXPECT_EQ(error_of([&] { simple_set_index(a, &c.index, &seven); }), c.message);
    // Assigning to index 0 of an empty array is an error and does not make the array grow.
    EXPECT_EQ(error_of([&] { simple_set_index(&empty_array, &zero, &seven); }),
              "Attempt to index the empty array with 0.\n");
    free_array(a);
}

TEST_F(Arrays, ItemPointers) {
    array *a = int_array({5, 6});
    svalue last = int_value(-1), name = float_value(1), out_of_range = int_value(2);
    // A pointer comes back only if the element has the requested type. Another type gives null and
    // no error, while a bad index raises one, so callers have to handle both.
    EXPECT_EQ(array_get_item_ptr(a, &last, T_INT), &a->item[1].u);
    EXPECT_EQ(array_get_item_ptr(a, &last, T_STRING), nullptr);
    // The low variant takes the position as a plain integer instead of a value.
    EXPECT_EQ(low_array_get_item_ptr(a, 0, T_INT), &a->item[0].u);
    EXPECT_EQ(error_of([&] { array_get_item_ptr(a, &name, T_INT); }),
              "Expected integer as array index, got float.\n");
    EXPECT_EQ(error_of([&] { array_get_item_ptr(a, &out_of_range, T_INT); }),
              "Index 2 is out of array range -2..1.\n");
    free_array(a);
}

TEST_F(Arrays, Columns) {
    // Reused: the unshared array itself gets the indexed elements.
    array *rows = allocate_array(2);
    rows->item[0] = array_value(int_array({1, 2}));
    rows->item[1] = array_value(int_array({3, 4}));
    svalue one = int_value(1);
    // The last argument allows reuse. The two rows are replaced by their second elements, 2 and 4,
    // in the same record.
    array *column = array_column(rows, &one, 1);
    EXPECT_EQ(column, rows);
    // The result is one more reference to the argument, so both pointers have to be released.
    EXPECT_EQ(column->refs, 2);
    EXPECT_EQ(ints_of(column), (std::vector<INT_TYPE>{2, 4}));
    EXPECT_EQ(column->type_field, BIT_INT);
    free_array(column);
    free_array(rows);

    // Shared, or not to be reused: a new array, the argument unchanged.
    rows = allocate_array(2);
    array *row = int_array({1, 2});
    rows->item[0] = array_value(row);
    rows->item[1] = array_value(int_array({3, 4}));
    svalue zero = int_value(0);
    // With 0 as the last argument even an unshared array must be left as it is.
    column = array_column(rows, &zero, 0);
    EXPECT_NE(column, rows);
    EXPECT_EQ(ints_of(column), (std::vector<INT_TYPE>{1, 3}));
    EXPECT_EQ(column->type_field, BIT_INT);
    EXPECT_EQ(rows->item[0].u.array, row);
    // The count of 1 shows that reading through the row left no reference to it behind.
    EXPECT_EQ(row->refs, 1);
    free_array(column);
    free_array(rows);
}

TEST_F(Arrays, StringIndicesReachIntoMappings) {
    vesk_string *key = fresh_string("set-in-every-mapping");
    array *a = allocate_array(3);
    // Each element needs a mapping of its own; a shared one would pass the checks after a single
    // store.
    for (INT_TYPE i = 0; i < 3; i++) a->item[i] = {T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
    a->type_field = BIT_MAPPING;
    svalue index = string_value(key), seven = int_value(7);
    // The stack pointer is remembered so that both the store and the read can be shown to leave
    // nothing on the stack.
    svalue *top = Vesk_sp();
    simple_set_index(a, &index, &seven);
    EXPECT_EQ(Vesk_sp(), top);
    for (INT_TYPE i = 0; i < 3; i++) {
        svalue *v = low_mapping_string_lookup(a->item[i].u.mapping, key);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->u.integer, 7);
    }
    // Reading the index gives the column of the mappings' values.
    mapping_string_insert(a->item[1].u.mapping, key, &index);
    // The second mapping now has the key string as its value too, so the column is 7, the string,
    // 7, and its type_field must name both kinds.
    svalue out;
    simple_array_index_no_free(&out, a, &index);
    ASSERT_EQ(out.type, T_ARRAY);
    array *column = out.u.array;
    ASSERT_EQ(column->size, 3);
    EXPECT_EQ(column->item[0].u.integer, 7);
    EXPECT_EQ(column->item[1].u.string, key);
    EXPECT_EQ(column->type_field, BIT_INT | BIT_STRING);
    EXPECT_EQ(Vesk_sp(), top);
    free_array(column);
    free_array(a);
    // The string served as a key in three mappings, as a value in one and as an element of the
    // column. All of those references must be gone by now.
    EXPECT_EQ(key->refs, 1);
    free_string(key);
}

TEST_F(Arrays, ErrorsInsideColumnsAndSetsReleaseWhatTheyHeld) {
    array *a = allocate_array(2);
    a->item[0] = array_value(int_array({1}));
    a->item[1] = int_value(5);
    svalue zero = int_value(0);
    // The first element is indexed without trouble, so the error strikes with a half-built column
    // that has to be released.
    EXPECT_EQ(error_of([&] { array_column(a, &zero, 0); }), "Cannot index int with 0.\n");
    // The recursion guard went with the error: a later column is built afresh.
    a->item[1] = array_value(int_array({2}));
    array *column = array_column(a, &zero, 0);
    EXPECT_EQ(ints_of(column), (std::vector<INT_TYPE>{1, 2}));
    free_array(column);

    // Every element before the failing one got the index set.
    vesk_string *key = fresh_string("set-until-the-error");
    array *b = allocate_array(3);
    b->item[0] = {T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
    // The 0 in the middle stops the assignment: the first mapping already has the key, and the
    // third is never reached. What was stored before the error is not undone.
    b->item[1] = int_value(0);
    b->item[2] = {T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
    svalue index = string_value(key), seven = int_value(7);
    EXPECT_EQ(error_of([&] { simple_set_index(b, &index, &seven); }), "Indexing the NULL value.\n");
    EXPECT_NE(low_mapping_string_lookup(b->item[0].u.mapping, key), nullptr);
    EXPECT_EQ(low_mapping_string_lookup(b->item[2].u.mapping, key), nullptr);
    free_array(b);
    free_array(a);
    // Shows that the failed assignment kept no reference to the key.
    EXPECT_EQ(key->refs, 1);
    free_string(key);
}

TEST_F(Arrays, ColumnOfAnArrayHoldingItself) {
    // a = ({ a }): a["x"] indexes a by "x" again, which gives the column
    // being built, so the result holds itself.
    array *a = allocate_array(1);
    a->item[0] = array_value(a);
    // The element is a reference of its own to the array and has to be counted by hand.
    a->refs++;
    vesk_string *x = fresh_string("column-key");
    svalue index = string_value(x), out;
    simple_array_index_no_free(&out, a, &index);
    ASSERT_EQ(out.type, T_ARRAY);
    array *column = out.u.array;
    EXPECT_NE(column, a);
    ASSERT_EQ(column->size, 1);
    EXPECT_EQ(column->item[0].u.array, column);
    // One reference belongs to out and one to the column's own element.
    EXPECT_EQ(column->refs, 2);
    // Break both cycles.
    clear_array(column);
    // Clearing replaced the element by 0 and took the count from 2 to 1, so this release is the
    // last one. Without the clearing the column would keep itself alive.
    free_array(column);
    clear_array(a);
    free_array(a);
    EXPECT_EQ(x->refs, 1);
    free_string(x);
}

TEST_F(Arrays, InsertionInPlace) {
    // There are front free slots before the elements and slots - front - size behind them. With
    // room on both sides the shorter part moves: of 5 elements, position 2 shifts two down and
    // position 3 shifts two up. In the case of 4 elements with 2 slots in front and 6 in all,
    // nothing is free behind, so three elements move down although only one follows the position.
    struct Case {
        const char *what;
        INT_TYPE size, front, slots, position;
        bool moves_front; // the elements before position move down
    } cases[] = {
        {"item at the first slot", 3, 0, 5, 1, false},
        {"room in front, near the front", 5, 4, 12, 2, true},
        {"room in front, near the back", 5, 4, 12, 3, false},
        {"room in front only", 4, 2, 6, 3, true},
        {"at the end", 5, 4, 12, 5, false},
        {"at the front", 5, 4, 12, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array *a = offset_array(c.size, c.front, c.slots);
        // Saved before the call, because an insertion that moves the front part also moves the
        // start of the elements one slot down.
        svalue *item = a->item;
        svalue v = int_value(100);
        array *b = array_insert(a, &v, c.position);
        ASSERT_EQ(b, a);
        EXPECT_EQ(b->item, c.moves_front ? item - 1 : item);
        std::vector<INT_TYPE> expected;
        for (INT_TYPE i = 0; i < c.size; i++) expected.push_back(i);
        // The elements are 0 to size - 1, so the expected list is the same run with 100 put in at
        // the position.
        expected.insert(expected.begin() + c.position, 100);
        EXPECT_EQ(ints_of(b), expected);
        free_array(b);
    }
}

TEST_F(Arrays, InsertionIntoANewRecord) {
    // No room: the capacity doubles and the values move.
    vesk_string *s = fresh_string("moved-by-insertion");
    array *a = allocate_array(2);
    a->item[0] = string_value(s);
    a->flags = ARRAY_FLAG_WEAK;
    a->type_field = BIT_INT | BIT_STRING;
    svalue v = int_value(9);
    array *b = array_insert(a, &v, 1);
    // The old record is gone after the move, so only the returned pointer may be used.
    EXPECT_FALSE(listed(a));
    EXPECT_EQ(b->size, 3);
    // The 2 slots have become 6: three for the elements and three spare.
    EXPECT_EQ(b->malloced_size, 6);
    EXPECT_EQ(b->flags, ARRAY_FLAG_WEAK);
    EXPECT_EQ(b->item[0].u.string, s);
    EXPECT_EQ(b->item[1].u.integer, 9);
    // The values were moved and not copied, so the string still has its single reference.
    EXPECT_EQ(s->refs, 1);
    free_array(b);

    // Shared: the other holder keeps its array, and every value is counted.
    s = fresh_string("shared-by-insertion");
    a = allocate_array(3);
    a->item[0] = string_value(s);
    a->item[2] = string_value(add_ref(s));
    a->type_field = BIT_INT | BIT_STRING;
    a->refs++;
    array *c = array_insert(a, &v, 1);
    ASSERT_NE(c, a);
    // The insertion used up the reference it was given, and the other holder's is the one left.
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->size, 3);
    EXPECT_EQ(a->item[1].u.integer, 0);
    EXPECT_EQ(c->size, 4);
    EXPECT_EQ(c->item[0].u.string, s);
    EXPECT_EQ(c->item[1].u.integer, 9);
    EXPECT_EQ(c->item[3].u.string, s);
    // Two references from each array, since the string is stored twice in both. Releasing the
    // first array leaves the 2 of the second.
    EXPECT_EQ(s->refs, 4);
    free_array(a);
    EXPECT_EQ(s->refs, 2);
    free_array(c);
}

// The sizes close in on a quarter of the 100 slots: 26 elements stay in the record, while 25 are
// moved to one of exactly their size.
TEST_F(Arrays, Shrinking) {
    struct Case {
        INT_TYPE n;
        bool same_record;
        INT_TYPE slots;
    } cases[] = {{100, true, 100}, {26, true, 100}, {25, false, 25}, {1, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        array *a = allocate_array(100);
        a->type_field = BIT_INT;
        for (INT_TYPE i = 0; i < 100; i++) a->item[i] = int_value(i);
        // Also checks the previous round: had its string leaked, the text would still be interned
        // here.
        vesk_string *s = fresh_string("cut-by-shrinking");
        // The string sits in the last slot, so every cut releases it. Only n = 100 cuts nothing
        // and keeps the count at 2.
        a->item[99] = string_value(add_ref(s));
        a->type_field |= BIT_STRING;
        array *b = array_shrink(a, c.n);
        EXPECT_EQ(b == a, c.same_record);
        EXPECT_EQ(b->size, c.n);
        EXPECT_EQ(b->malloced_size, c.slots);
        EXPECT_EQ(b->item[c.n - 1].type, c.n == 100 ? T_STRING : T_INT);
        EXPECT_EQ(s->refs, c.n == 100 ? 2 : 1);
        free_array(b);
        free_string(s);
    }
    array *weak = array_set_flags(int_array({1}), ARRAY_FLAG_WEAK);
    // Shrinking to nothing keeps the weak flag by choosing the matching shared empty array.
    EXPECT_EQ(array_shrink(weak, 0), &weak_empty_array);
    free_array(&weak_empty_array);
    EXPECT_EQ(array_shrink(int_array({1}), 0), &empty_array);
    free_array(&empty_array);
    // The shared empty arrays stay as they are.
    int32_t refs = empty_array.refs;
    EXPECT_EQ(array_shrink(&empty_array, 0), &empty_array);
    // The reference passed in is balanced by the one returned, so nothing is released here.
    EXPECT_EQ(empty_array.refs, refs);
}

TEST_F(Arrays, Resizing) {
    // Room behind the elements: grown in place with zeros.
    array *a = int_array({1, 2}, 3);
    // The array has 2 elements and 3 spare slots, so 4 elements still fit into its 5 slots.
    a = resize_array(a, 4);
    EXPECT_EQ(a->malloced_size, 5);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 2, 0, 0}));
    EXPECT_EQ(a->type_field, BIT_INT);
    // No room: a new record with n + 1 spare slots.
    array *b = resize_array(a, 6);
    EXPECT_FALSE(listed(a));
    // 6 elements and 6 + 1 spare slots make 13.
    EXPECT_EQ(b->malloced_size, 13);
    EXPECT_EQ(ints_of(b), (std::vector<INT_TYPE>{1, 2, 0, 0, 0, 0}));
    // Slots in front of the elements are no room for growth.
    array *c = offset_array(4, 8, 12);
    // The 4 elements fill the last slots of the record. The 8 free ones in front are not used, so
    // the fifth element needs a new record.
    array *d = resize_array(c, 5);
    EXPECT_NE(d, c);
    EXPECT_EQ(ints_of(d), (std::vector<INT_TYPE>{0, 1, 2, 3, 0}));
    free_array(d);
    // The result is assigned back, since a smaller size can also lead to another record.
    b = resize_array(b, 3);
    EXPECT_EQ(ints_of(b), (std::vector<INT_TYPE>{1, 2, 0}));
    EXPECT_EQ(resize_array(b, 0), &empty_array);
    EXPECT_EQ(resize_array(&empty_array, 0), &empty_array);
    array *weak = array_set_flags(allocate_array(0), ARRAY_FLAG_WEAK);
    // Setting the flag on the empty array gives the weak shared one and leaves the flags of
    // empty_array at 0.
    EXPECT_EQ(weak, &weak_empty_array);
    array *grown = resize_array(weak, 2);
    EXPECT_EQ(grown->flags, ARRAY_FLAG_WEAK);
    EXPECT_EQ(ints_of(grown), (std::vector<INT_TYPE>{0, 0}));
    free_array(grown);
    // Releases the reference gained when b was cut to nothing; the resize of empty_array to 0 only
    // passed it through.
    free_array(&empty_array);
}

TEST_F(Arrays, Removal) {
    array *a = int_array({1, 2, 3});
    // Each removal returns the array to go on with: {1, 2, 3} becomes {1, 3}, then {1}, then the
    // shared empty array.
    a = array_remove(a, 1);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{1, 3}));
    a = array_remove(a, 1);
    a = array_remove(a, 0);
    EXPECT_EQ(a, &empty_array);
    free_array(a);

    array *weak = array_set_flags(int_array({1}), ARRAY_FLAG_WEAK);
    EXPECT_EQ(array_remove(weak, 0), &weak_empty_array);
    free_array(&weak_empty_array);

    // Far too many slots for what is left: moved to a record of exact size.
    vesk_string *s = fresh_string("removed-from-array");
    // With 14 spare slots the record has 17. That is more than 4 * 3 + 4 = 16, so the removal
    // moves the two remaining elements.
    array *b = int_array({4, 5, 6}, 14);
    b->item[1] = string_value(add_ref(s));
    b->type_field |= BIT_STRING;
    array *c = array_remove(b, 1);
    EXPECT_NE(c, b);
    EXPECT_EQ(c->malloced_size, 2);
    EXPECT_EQ(ints_of(c), (std::vector<INT_TYPE>{4, 6}));
    EXPECT_EQ(s->refs, 1);
    free_string(s);
    // 4 * 3 + 4 is not below 16: the record stays.
    array *d = int_array({4, 5, 6}, 13);
    // Here 13 spare slots make exactly 16, one fewer than in the case above, which decides between
    // moving and staying.
    EXPECT_EQ(array_remove(d, 0), d);
    free_array(d);
    free_array(c);
}

TEST_F(Arrays, Search) {
    vesk_string *s = fresh_string("searched-for");
    array *a = int_array({7, 8, 7});
    a = resize_array(a, 4);
    a->item[3] = string_value(s);
    a->type_field |= BIT_STRING;
    svalue seven = int_value(7), str = string_value(s), nine = int_value(9), f = float_value(7);
    // The array is 7, 8, 7 and the string. The start is inclusive, so a search for 7 from 1 finds
    // index 2. A start at the size or beyond it gives -1 and no error, and the float 7 does not
    // match the integer 7.
    struct Case {
        svalue *value;
        INT_TYPE start, expected;
    } cases[] = {{&seven, 0, 0}, {&seven, 1, 2}, {&seven, 3, -1}, {&seven, 4, -1},
                 {&seven, 9, -1}, {&str, 0, 3},  {&nine, 0, -1},  {&f, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.expected);
        EXPECT_EQ(array_search(a, c.value, c.start), c.expected);
    }
    // A kind that the type_field lacks is not looked for.
    array *ints = int_array({7});
    // Deliberately wrong for the 7 in the array: the search goes by the type_field, so a missing
    // bit hides an element that is there. Code that stores into slots has to keep the bits up to
    // date.
    ints->type_field = BIT_FLOAT;
    EXPECT_EQ(array_search(ints, &seven, 0), -1);
    free_array(ints);
    free_array(a);
}

TEST_F(Arrays, Slices) {
    // Unshared with 12 slots: 4 elements are sliced in place, 3 are copied.
    vesk_string *s = fresh_string("outside-the-slice");
    array *a = int_array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    a->item[0] = string_value(add_ref(s));
    a->type_field |= BIT_STRING;
    array *slice = slice_array(a, 2, 6);
    ASSERT_EQ(slice, a);
    EXPECT_EQ(a->refs, 2);
    // Slicing in place only moves the start of the elements, so the record keeps all its slots and
    // has two free in front.
    EXPECT_EQ(a->item, array_slots(a) + 2);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{2, 3, 4, 5}));
    // Elements outside the slice are released at once and do not wait for the array to be freed.
    EXPECT_EQ(s->refs, 1);
    free_string(s);
    free_array(a);
    free_array(a);

    array *b = int_array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // 3 of 12 slots is exactly a quarter and is already too few to tie up the whole record.
    array *copy = slice_array(b, 2, 5);
    EXPECT_NE(copy, b);
    EXPECT_EQ(b->size, 12);
    EXPECT_EQ(ints_of(copy), (std::vector<INT_TYPE>{2, 3, 4}));
    EXPECT_EQ(copy->type_field, b->type_field);
    free_array(copy);
    // Shared: always copied.
    b->refs++;
    // Even the full range is copied, since a result in the same record could later be changed
    // under the other holder.
    copy = slice_array(b, 0, 12);
    EXPECT_NE(copy, b);
    free_array(copy);
    free_array(b);
    // An empty range gives the shared empty array and leaves the unshared argument alone, which is
    // why b is still released below.
    EXPECT_EQ(slice_array(b, 3, 3), &empty_array);
    free_array(&empty_array);
    free_array(b);
}

TEST_F(Arrays, Copies) {
    vesk_string *s = fresh_string("copied-element");
    array *a = int_array({1, 2});
    a->item[1] = string_value(s);
    // BIT_FLOAT is set although no float is stored. Finding it again in the copies shows that the
    // bits are taken over and not worked out anew.
    a->type_field = BIT_INT | BIT_STRING | BIT_FLOAT;
    a->flags = ARRAY_FLAG_WEAK;
    for (bool whole : {true, false}) {
        array *copy = whole ? copy_array(a) : friendly_slice_array(a, 0, 2);
        EXPECT_NE(copy, a);
        EXPECT_EQ(copy->size, 2);
        EXPECT_EQ(copy->item[1].u.string, s);
        EXPECT_EQ(copy->type_field, a->type_field);
        // A copy does not inherit the weak flag, which is also why copying the weak empty array
        // gives the plain one.
        EXPECT_EQ(copy->flags, 0);
        // The copy holds a reference to the string beside the one in the original, and releases it
        // before the next round.
        EXPECT_EQ(s->refs, 2);
        free_array(copy);
    }
    EXPECT_EQ(copy_array(&weak_empty_array), &empty_array);
    free_array(&empty_array);
    // An unshared argument is copied all the same.
    array *slice = friendly_slice_array(a, 1, 2);
    EXPECT_NE(slice, a);
    free_array(slice);
    free_array(a);
}

TEST_F(Arrays, ClearingFlagsAndKinds) {
    vesk_string *s = fresh_string("cleared-element");
    array *a = int_array({1, 2});
    a->item[0] = string_value(add_ref(s));
    a->type_field = BIT_MIXED;
    // The bits are worked out from the elements, so BIT_MIXED shrinks to the two kinds that are
    // present.
    EXPECT_EQ(array_fix_type_field(a), BIT_INT | BIT_STRING);
    EXPECT_EQ(array_find_destructed_object(a), -1);
    check_array_for_destruct(a);
    EXPECT_EQ(a->type_field, BIT_INT | BIT_STRING);
    a->flags = ARRAY_FLAG_LVALUES;
    // With the lvalue flag set, the kinds of the elements no longer bound what the array may hold,
    // so the answer stays BIT_MIXED.
    EXPECT_EQ(array_fix_type_field(a), BIT_MIXED);
    // Clearing releases the elements and fills the slots with 0 but keeps the size.
    clear_array(a);
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(ints_of(a), (std::vector<INT_TYPE>{0, 0}));
    EXPECT_EQ(a->type_field, BIT_INT);
    EXPECT_EQ(array_set_flags(a, ARRAY_FLAG_WEAK), a);
    EXPECT_EQ(a->flags, ARRAY_FLAG_WEAK);
    svalue tag = {T_SVALUE_PTR, 0, {.ptr = nullptr}};
    a->item[1] = tag;
    // Flags are reset so that the BIT_MIXED below can come only from the unusual element type.
    a->flags = 0;
    EXPECT_EQ(array_fix_type_field(a), BIT_MIXED);
    // Puts an ordinary value back before the release, so that freeing the array does not have to
    // deal with the special element.
    a->item[1] = int_value(0);
    free_array(a);
    free_string(s);
}

TEST_F(Arrays, SizeOfAValue) {
    array *a = int_array({1, 2, 3});
    svalue v = array_value(a);
    EXPECT_EQ(vesk_sizeof(&v), 3);
    free_array(a);
}
