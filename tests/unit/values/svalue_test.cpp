/*
 * Checks how svalues and short svalues take, copy and release references to strings and types. The
 * tests create objects with a known count, pass them through one operation, and then read the
 * counts. Once an object should be gone its pointer is no longer usable, so they look for its text
 * in the string table or count the type nodes in use. Tests hand back the references they took,
 * since leftovers would upset these lookups and counts in later ones. Stores of the wrong kind and
 * sizes of kinds without one must end the process with code 99.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "strings/stralloc.h"
#include "values/svalue.h"
#include "support/type_test_support.h"
#include "types/vesk_types.h"

using ::testing::ExitedWithCode;

using type_test::nodes_in_use;

namespace {

class Values : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_shared_string_table(); }
};

// A string made for one test only, so that its count starts at 1.
vesk_string *fresh_string(const std::string &text) {
    // Equal texts share one record, so a text still present from an earlier test would come back
    // with a count above 1 and spoil the checks that follow.
    EXPECT_EQ(find_shared_cstring(text.c_str()), nullptr) << text;
    return debug_make_shared_binary_string(text.data(), ptrdiff_t(text.size()));
}

// The svalue shares the caller's reference and adds none. Releasing the svalue therefore uses up
// that reference.
svalue string_value(vesk_string *s) { return {T_STRING, 0, {.string = s}}; }
svalue int_value(INT_TYPE n) { return {T_INT, 0, {.integer = n}}; }

// The array is pushed after its element type and takes it as car.type. The caller owns one
// reference to the result.
vesk_type *array_of_float() {
    push_type_mark();
    push_type(T_FLOAT);
    push_type(T_ARRAY);
    return pop_unfinished_type();
}
} // namespace

TEST_F(Values, Constants) {
    EXPECT_EQ(svalue_int_zero.type, T_INT);
    EXPECT_EQ(svalue_int_zero.subtype, SUBTYPE_NUMBER);
    EXPECT_EQ(svalue_int_zero.u.integer, 0);
    EXPECT_EQ(svalue_int_one.type, T_INT);
    EXPECT_EQ(svalue_int_one.subtype, SUBTYPE_NUMBER);
    EXPECT_EQ(svalue_int_one.u.integer, 1);
    // Undefined is an integer 0 that differs from svalue_int_zero in its subtype alone.
    EXPECT_EQ(svalue_undefined.type, T_INT);
    EXPECT_EQ(svalue_undefined.subtype, UNDEFINED);
    EXPECT_EQ(svalue_undefined.u.integer, 0);
}

TEST_F(Values, KindSets) {
    // Tags below 16 have a bit of their own, so tag 3 gives 8. From 16 on there is no bit left,
    // and the tag reads as all sixteen kinds, 0xffff. The counted kinds are exactly the tags 8 to
    // 15.
    for (unsigned tag = 0; tag < 32; tag++) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(refcounted_type(tag), tag >= 8 && tag <= 15);
        EXPECT_EQ(type_field_of(tag), tag < 16 ? 1u << tag : 0xffffu);
    }
    EXPECT_EQ(BIT_COUNTED, BIT_ARRAY | BIT_MAPPING | BIT_MULTISET | BIT_OBJECT | BIT_FUNCTION |
                               BIT_PROGRAM | BIT_STRING | BIT_TYPE);
    EXPECT_EQ(BIT_CYCLIC, BIT_COUNTED & ~(BIT_STRING | BIT_TYPE));
}

TEST_F(Values, ReleasingTheLastStringReference) {
    vesk_string *s = fresh_string("released-last");
    svalue v = string_value(s);
    add_ref_svalue(&v);
    EXPECT_EQ(s->refs, 2);
    free_svalue(&v);
    EXPECT_EQ(s->refs, 1);
    // The tag changes to T_FREE only when the release drops the last reference. After the first
    // release the string still has a holder, so the slot keeps its kind and can be released once
    // more.
    EXPECT_EQ(v.type, T_STRING);
    free_svalue(&v);
    EXPECT_EQ(v.type, T_FREE);
    // The string's memory is gone by now, so s must not be read. The lookup by text shows that the
    // record has left the table.
    EXPECT_EQ(find_shared_cstring("released-last"), nullptr);

    // Values of kinds that are not counted are untouched.
    svalue n = int_value(7);
    add_ref_svalue(&n);
    free_svalue(&n);
    EXPECT_EQ(n.type, T_INT);
    EXPECT_EQ(n.u.integer, 7);

    svalue cleanup = string_value(fresh_string("cleanup-shaped"));
    do_free_svalue(&cleanup);
    EXPECT_EQ(cleanup.type, T_FREE);
    EXPECT_EQ(find_shared_cstring("cleanup-shaped"), nullptr);
}

TEST_F(Values, ReleasingATypeValueFreesItsNodes) {
    // Other code may hold type nodes already, so the checks compare against this starting number
    // and not against zero.
    size_t before = nodes_in_use();
    vesk_type *array = array_of_float();
    vesk_type *element = array->car.type;
    add_type_ref(element);
    // One reference belongs to the array node and one to this test. Releasing the array must give
    // back the first, which leaves the element as the single node above the starting number.
    EXPECT_EQ(element->refs, 2);
    svalue v = {T_TYPE, 0, {.type = array}};
    free_svalue(&v);
    EXPECT_EQ(v.type, T_FREE);
    EXPECT_EQ(element->refs, 1);
    EXPECT_EQ(nodes_in_use(), before + 1);
    drop_type_ref(element);
    EXPECT_EQ(nodes_in_use(), before);
}

TEST_F(Values, ReleasingRunsFollowsTheHint) {
    // Each row releases a run of two strings, with an int or an empty slot
    // between them where the hint calls for tag tests.
    struct {
        // A hint without any counted bit releases nothing, even though the run holds strings. A
        // hint of counted bits alone gets a run of strings only, since an integer there could be
        // taken for a pointer. A hint that mixes both, such as bit 7 with BIT_STRING, has to test
        // the tag of each slot.
        type_field hint;
        bool mixed_run; // int and T_FREE slots in the run
        bool releases;
    } rows[] = {
        {0, true, false},           {BIT_INT, true, false},
        {BIT_FLOAT, true, false},   {BIT_INT | BIT_FLOAT, true, false},
        {BIT_STRING, false, true},  {BIT_STRING | BIT_TYPE, false, true},
        {BIT_MIXED, true, true},    {BIT_INT | BIT_STRING, true, true},
        {1 << 7 | BIT_STRING, true, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.hint);
        vesk_string *a = fresh_string("run-a"), *b = fresh_string("run-b");
        svalue run[4];
        size_t n = 0;
        run[n++] = string_value(a);
        if (r.mixed_run) {
            run[n++] = int_value(3);
            run[n++] = {T_FREE, 0, {.ptr = nullptr}};
        }
        run[n++] = string_value(b);
        // With a second reference on both strings, their counts stay readable after the run is
        // released: 1 if the release happened, 2 if it did not.
        for (vesk_string *s : {a, b}) add_ref(s); // observe the counts
        debug_free_svalues(run, n, r.hint);
        EXPECT_EQ(a->refs, r.releases ? 1 : 2);
        EXPECT_EQ(b->refs, r.releases ? 1 : 2);
        for (vesk_string *s : {a, b}) {
            debug_free_string(s);
            // Where the hint released nothing, the run's own reference is still outstanding and is
            // dropped here. Otherwise the next row's fresh_string would find the old text.
            if (!r.releases) debug_free_string(s);
        }
        EXPECT_EQ(find_shared_cstring("run-a"), nullptr);
        EXPECT_EQ(find_shared_cstring("run-b"), nullptr);
    }
}

TEST_F(Values, ReleasingRunsFreesAtZero) {
    size_t before = nodes_in_use();
    // Unlike the rows above, these strings have no second holder, so the release must bring them
    // to zero and free them.
    svalue strings[] = {string_value(fresh_string("zero-a")), string_value(fresh_string("zero-b"))};
    debug_free_svalues(strings, 2, BIT_STRING);
    EXPECT_EQ(find_shared_cstring("zero-a"), nullptr);
    EXPECT_EQ(find_shared_cstring("zero-b"), nullptr);

    svalue types[] = {{T_TYPE, 0, {.type = array_of_float()}}, string_value(fresh_string("zero-c"))};
    // One run may hold different counted kinds, so the release must still tell a type from a
    // string.
    debug_free_svalues(types, 2, BIT_TYPE | BIT_STRING);
    EXPECT_EQ(nodes_in_use(), before);
    EXPECT_EQ(find_shared_cstring("zero-c"), nullptr);

    svalue mixed[] = {int_value(1), string_value(fresh_string("zero-d")), {T_FREE, 0, {.ptr = nullptr}},
                      {T_TYPE, 0, {.type = array_of_float()}}};
    debug_free_mixed_svalues(mixed, 4);
    EXPECT_EQ(find_shared_cstring("zero-d"), nullptr);
    EXPECT_EQ(nodes_in_use(), before);
    EXPECT_EQ(mixed[0].type, T_INT);
    // The slot that lost its last reference is marked empty, while the integer before it keeps its
    // tag.
    EXPECT_EQ(mixed[1].type, T_FREE);
}

TEST_F(Values, CopyingRunsAddsReferencesAndCollectsKinds) {
    vesk_string *s = fresh_string("copied");
    vesk_type *t = array_of_float();
    const svalue from[] = {int_value(5), string_value(s), {T_TYPE, 0, {.type = t}}};
    svalue to[3];
    // The result names the kinds found in the run, not those in the hint: BIT_MIXED goes in and
    // three bits come out.
    EXPECT_EQ(assign_svalues_no_free(to, from, 3, BIT_MIXED), BIT_INT | BIT_STRING | BIT_TYPE);
    EXPECT_EQ(s->refs, 2);
    EXPECT_EQ(t->refs, 2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(to[i].type, from[i].type);
        EXPECT_EQ(to[i].u.ptr, from[i].u.ptr);
    }
    // Only counted bits: every value gets a reference and the hint returns.
    EXPECT_EQ(assign_svalues_no_free(to, from + 1, 2, BIT_STRING | BIT_TYPE), BIT_STRING | BIT_TYPE);
    // The copy does not release what the target slots held, so the references from the first copy
    // still count: one original and one for each of the two copies make 3.
    EXPECT_EQ(s->refs, 3);
    EXPECT_EQ(t->refs, 3);
    // No counted bit: bits only.
    const svalue ints[] = {int_value(1), int_value(2)};
    EXPECT_EQ(assign_svalues_no_free(to, ints, 2, BIT_INT), BIT_INT);
    EXPECT_EQ(to[1].u.integer, 2);
    // An empty run has no kinds; a tag of 16 or more stands for all of them.
    EXPECT_EQ(assign_svalues_no_free(to, from, 0, BIT_MIXED), 0);
    const svalue odd[] = {int_value(1), {T_VOID, 0, {.ptr = nullptr}}};
    EXPECT_EQ(assign_svalues_no_free(to, odd, 2, BIT_MIXED), BIT_MIXED);
    // The target was overwritten without any release, so the two references each copy pair took on
    // s and t are given back by hand. The slots of the target must not be released as well.
    for (int i = 0; i < 2; i++) {
        debug_free_string(s);
        drop_type_ref(t);
    }
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(t->refs, 1);
    debug_free_string(s);
    drop_type_ref(t);
}

TEST_F(Values, AssigningRunsReleasesTheOldValues) {
    vesk_string *old_value = fresh_string("assign-old"), *new_value = fresh_string("assign-new");
    svalue to[] = {string_value(old_value), int_value(4)};
    const svalue from[] = {int_value(9), string_value(new_value)};
    assign_svalues(to, from, 2, BIT_MIXED);
    EXPECT_EQ(find_shared_cstring("assign-old"), nullptr);
    // from[1] and to[1] now hold one reference each, while the old string's only reference was in
    // to[0] and went away with the assignment.
    EXPECT_EQ(new_value->refs, 2);
    EXPECT_EQ(to[0].type, T_INT);
    EXPECT_EQ(to[0].u.integer, 9);
    EXPECT_EQ(to[1].u.string, new_value);

    debug_free_string(new_value); // from[1] is not used again

    // Runs that are the same or overlap, holding the only reference, stay valid.
    assign_svalues(to, to, 2, BIT_MIXED);
    // The string has a single reference here. Releasing the old values before adding references
    // for the new ones would take it from 1 to 0 and free a string that is still to be copied.
    EXPECT_EQ(new_value->refs, 1);
    EXPECT_EQ(to[1].u.string, new_value);
    svalue overlapping[] = {int_value(0), to[1], int_value(1)}; // takes over to[1]
    // The run 0, string, 1 becomes string, 1, 1. The string gains a reference in slot 0 and loses
    // the one in slot 1, so the count is 1 again.
    assign_svalues(overlapping, overlapping + 1, 2, BIT_MIXED);
    EXPECT_EQ(new_value->refs, 1);
    EXPECT_EQ(overlapping[0].u.string, new_value);
    EXPECT_EQ(overlapping[1].type, T_INT);
    EXPECT_EQ(overlapping[1].u.integer, 1);
    // Slot 0 is now the string's only holder, and to[1] must not be released, because its
    // reference moved here.
    debug_free_mixed_svalues(overlapping, 3);
    EXPECT_EQ(find_shared_cstring("assign-new"), nullptr);
}

TEST_F(Values, ShortValuesBecomeFullValues) {
    vesk_string *s = fresh_string("short-full");
    struct {
        int type;
        short_svalue from;
        uint16_t tag;
    } rows[] = {
        {T_INT, {.integer = -3}, T_INT},
        {T_FLOAT, {.float_number = 1.5f}, T_FLOAT},
        {T_STRING, {.string = nullptr}, T_INT}, // an empty counted slot reads as 0
        {T_TYPE, {.type = nullptr}, T_INT},
        {T_STRING, {.string = s}, T_STRING},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        // v starts out unset, so the call has to write tag, subtype and payload, and it must not
        // try to release what was there.
        svalue v;
        assign_from_short_svalue_no_free(&v, &r.from, r.type);
        EXPECT_EQ(v.type, r.tag);
        EXPECT_EQ(v.subtype, SUBTYPE_NUMBER);
        switch (r.type) {
        case T_INT: EXPECT_EQ(v.u.integer, r.from.integer); break;
        case T_FLOAT: EXPECT_EQ(v.u.float_number, r.from.float_number); break;
        default:
            // A null pointer turns into the integer 0, so a full value never shows a string or
            // type tag with nothing behind it.
            if (r.from.ptr) EXPECT_EQ(v.u.ptr, r.from.ptr);
            else EXPECT_EQ(v.u.integer, 0);
        }
    }
    // One reference belongs to this test and one to the v of the last row, which went out of scope
    // without a release. Both are dropped below.
    EXPECT_EQ(s->refs, 2);
    debug_free_string(s);
    debug_free_string(s);
}

TEST_F(Values, ShortValueAssignment) {
    vesk_string *a = fresh_string("short-a"), *b = fresh_string("short-b");
    short_svalue slot, other = {.string = b};
    // The slot is not initialised yet, so the first store must be the form that does not release
    // old contents.
    assign_short_svalue_no_free(&slot, &other, T_STRING);
    EXPECT_EQ(b->refs, 2);
    short_svalue with_a = {.string = a};
    assign_short_svalue(&slot, &with_a, T_STRING); // the slot's b goes, a comes
    EXPECT_EQ(slot.string, a);
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(b->refs, 1);
    // This leaves the slot as the only holder, which is the case where a self-assignment could
    // free the string too early.
    debug_free_string(a);
    // Assigning a slot to itself with the only reference keeps the string.
    assign_short_svalue(&slot, &slot, T_STRING);
    EXPECT_EQ(slot.string, a);
    EXPECT_EQ(a->refs, 1);
    short_svalue empty = {.string = nullptr};
    // Storing null takes the count of a from 1 to 0, and the text disappears from the table.
    assign_short_svalue(&slot, &empty, T_STRING);
    EXPECT_EQ(slot.string, nullptr);
    EXPECT_EQ(find_shared_cstring("short-a"), nullptr);
    assign_short_svalue(&slot, &other, T_STRING);
    assign_short_svalue(&slot, &empty, T_STRING);
    EXPECT_EQ(b->refs, 1);

    short_svalue number = {.integer = 12}, copy;
    assign_short_svalue_no_free(&copy, &number, T_INT);
    EXPECT_EQ(copy.integer, 12);
    number.float_number = 2.5f;
    // The slot holds the bits of 12 at this point. The kind passed in says that nothing counted is
    // involved, so those bits are not treated as a pointer to release.
    assign_short_svalue(&copy, &number, T_FLOAT);
    EXPECT_EQ(copy.float_number, 2.5f);
    debug_free_string(b);
}

TEST_F(Values, ReleasingTheLastShortTypeReferenceUnlinksTheNode) {
    size_t before = nodes_in_use();
    vesk_type *t = array_of_float();
    short_svalue slot = {.type = t}, empty = {.type = nullptr};
    assign_short_svalue(&slot, &empty, T_TYPE);
    EXPECT_EQ(slot.type, nullptr);
    EXPECT_EQ(nodes_in_use(), before);
    // The node left the node table with its element: a new one is made.
    vesk_type *again = array_of_float();
    // Had the freed node stayed in the table, this second build could have found it. Counts of 1
    // on both the array and its element show that they are new.
    EXPECT_EQ(again->refs, 1);
    EXPECT_EQ(again->car.type->refs, 1);
    slot.type = again;
    // The slot took over the reference from array_of_float, so this releases the last one. The
    // pointer is cleared too, leaving nothing stale behind.
    really_free_short_svalue_ptr(&slot, T_TYPE);
    EXPECT_EQ(slot.type, nullptr);
    EXPECT_EQ(nodes_in_use(), before);
}

TEST_F(Values, StoringIntoTypedSlots) {
    vesk_string *s = fresh_string("typed-slot");
    short_svalue slot;
    svalue v = string_value(s);
    assign_to_short_svalue_no_free(&slot, T_STRING, &v);
    EXPECT_EQ(s->refs, 2);
    // Storing the string the slot already holds adds one reference and gives one back, so the
    // count stays at 2.
    assign_to_short_svalue(&slot, T_STRING, &v); // the same string again
    EXPECT_EQ(s->refs, 2);
    svalue zero = int_value(0);
    assign_to_short_svalue(&slot, T_STRING, &zero); // 0 empties a counted slot
    EXPECT_EQ(slot.string, nullptr);
    EXPECT_EQ(s->refs, 1);
    svalue undefined = svalue_undefined;
    // The undefined value empties a counted slot just as a plain 0 does, since both are the
    // integer 0. The slot may change kind between these calls because it is null: a live pointer
    // would be released as the wrong kind.
    assign_to_short_svalue(&slot, T_ARRAY, &undefined);
    EXPECT_EQ(slot.array, nullptr);
    assign_to_short_svalue_no_free(&slot, T_TYPE, &zero);
    EXPECT_EQ(slot.type, nullptr);

    svalue n = int_value(-8), f = {T_FLOAT, 0, {.float_number = 0.25f}};
    assign_to_short_svalue(&slot, T_INT, &n);
    EXPECT_EQ(slot.integer, -8);
    assign_to_short_svalue(&slot, T_FLOAT, &f);
    EXPECT_EQ(slot.float_number, 0.25f);
    debug_free_string(s);
}

TEST_F(Values, SizeOfAString) {
    vesk_string *s = debug_make_shared_string("abc");
    // The size counts characters, not bytes: three of them before the final 0, which ends the
    // string and is not counted.
    const p_wchar2 wide[] = {0x10000, 'x', 0x10ffff, 0};
    vesk_string *w = debug_make_shared_string2(wide);
    svalue v = string_value(s), wv = string_value(w), empty = string_value(empty_vesk_string);
    EXPECT_EQ(vesk_sizeof(&v), 3);
    EXPECT_EQ(vesk_sizeof(&wv), 3);
    EXPECT_EQ(vesk_sizeof(&empty), 0);
    debug_free_string(s);
    debug_free_string(w);
}

namespace {
void store(int slot_type, svalue v) {
    // The slot must start as null because the store releases the old contents of a counted slot
    // first.
    short_svalue slot = {.ptr = nullptr};
    assign_to_short_svalue(&slot, slot_type, &v);
}

void size_of(svalue v) { vesk_sizeof(&v); }
} // namespace

// These tests use no fixture, as none of them needs the string table.
TEST(ValuesDeathTest, WrongTypesInAssignmentRaise) {
    // The pattern matches a literal %s, so the message is expected with its directives unfilled.
    const char *message = "No error recovery context!\n"
                          "Wrong type in assignment, expected %s, got %s.\n";
    // A nonzero integer does not fit a counted slot, although 0 would be accepted as "empty". A
    // float slot makes no such exception: the integer 0 is refused there too.
    EXPECT_EXIT(store(T_ARRAY, int_value(5)), ExitedWithCode(99), message);
    EXPECT_EXIT(store(T_INT, {T_FLOAT, 0, {.float_number = 1}}), ExitedWithCode(99), message);
    EXPECT_EXIT(store(T_FLOAT, int_value(0)), ExitedWithCode(99), message);
    EXPECT_EXIT(store(T_TYPE, {T_STRING, 0, {.string = nullptr}}), ExitedWithCode(99), message);
}

TEST(ValuesDeathTest, SizeOfOtherKindsRaises) {
    EXPECT_EXIT(size_of(int_value(3)), ExitedWithCode(99), "Bad argument 1 to sizeof\\(\\).\n");
    EXPECT_EXIT(size_of({T_FLOAT, 0, {.float_number = 1}}), ExitedWithCode(99),
                "Bad argument 1 to sizeof\\(\\).\n");
    // The tag alone decides the error, so a null type pointer is enough for this case.
    EXPECT_EXIT(size_of({T_TYPE, 0, {.type = nullptr}}), ExitedWithCode(99),
                "Bad argument 1 to sizeof\\(\\).\n");
}
