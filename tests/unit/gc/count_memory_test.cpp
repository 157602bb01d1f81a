// Memory counting and cycle identification over small graphs of arrays and
// mappings built here, with their results and messages.
#include <gtest/gtest.h>

#include <string>

#include "gc/count_memory.h"
#include "gc/gc_array.h"
#include "program/builtin_constants.h"
#include "support/class_support.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {
class CountMemory : public ClassTest {
  protected:
    // The initialisers must run once per process, while the suite set-up can run again when tests
    // are repeated; the static flag separates the two.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_count_memory();
    }
};

// The svalue only borrows a and adds no reference. Pass it to something that takes its own, such
// as store() or push_svalue().
svalue array_value(array *a) { return {T_ARRAY, 0, {.array = a}}; }

// Replaces slot i of a by 0, breaking what it held.
void clear(array *a, ptrdiff_t i) {
    // The caller must hold its own reference to a. In a cycle the slot may lead back to a, and the
    // writes below need the array to be still there.
    free_svalue(&a->item[i]);
    a->item[i] = {T_INT, 0, {.integer = 0}};
    array_fix_type_field(a);
}

// Stores v in slot i of a (a new reference).
void store(array *a, ptrdiff_t i, svalue v) {
    // Pushing adds the reference, and taking the value off without freeing it moves that reference
    // into the slot. The old content is overwritten, not released, so the slot must not hold
    // anything counted.
    push_svalue(&v);
    a->item[i] = *--Vesk_sp();
    array_fix_type_field(a);
}

// An options mapping with integer entries.
mapping *options(std::initializer_list<std::pair<const char *, INT_TYPE>> entries) {
    mapping *m = allocate_mapping(8);
    for (const auto &e : entries) {
        svalue v = {T_INT, 0, {.integer = e.second}};
        vesk_string *k = make_shared_string(e.first);
        mapping_string_insert(m, k, &v);
        // Drops only the reference made here; the mapping's own keeps the key alive.
        free_string(k);
    }
    return m;
}

INT_TYPE entry(mapping *m, const char *key) {
    // A missing key is recorded as a failure and answered with -1, so the caller can go on without
    // following a null pointer.
    svalue *v = simple_mapping_string_lookup(m, key);
    EXPECT_NE(v, nullptr) << key;
    return v ? v->u.integer : -1;
}

// count_memory(options, things...): the integer answer; the options mapping
// stays referenced by the caller.
INT_TYPE count(mapping *opts, std::initializer_list<svalue> things) {
    svalue o = {T_MAPPING, 0, {.mapping = opts}};
    push_svalue(&o);
    for (const svalue &t : things) push_svalue(&t);
    // The argument count includes the options mapping, hence the + 1. The call replaces all its
    // arguments by one integer. Statistics are written into the same mapping, which is why callers
    // read them with entry() afterwards.
    f_count_memory(int(things.size()) + 1);
    INT_TYPE result = Vesk_sp()[-1].u.integer;
    pop_stack();
    return result;
}
} // namespace

TEST_F(CountMemory, AnEmptyArrayCountsItsOwnBlock) {
    array *a = allocate_array(0);
    svalue v = array_value(a);
    // An integer 0 stands in place of the options mapping. Without "return_count" the answer is a
    // size in bytes, so it is compared with the block size of the array.
    push_int(0);
    push_svalue(&v);
    f_count_memory(2);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, INT_TYPE(array_block_size(size_t(a->malloced_size))));
    pop_stack();
    free_array(a);
}

TEST_F(CountMemory, WithoutLookaheadOnlyInternalPartsAreFollowed) {
    mapping *m = allocate_mapping(4);
    svalue v = {T_MAPPING, 0, {.mapping = m}};
    mapping *o = options({{"lookahead", -1}, {"return_count", 1}});
    EXPECT_EQ(count(o, {v}), 2); // the mapping and its data block
    free_mapping(o);
    free_mapping(m);
}

// A string that something else also holds is not private, unless strings
// are counted as internal whenever an internal thing refers to them.
TEST_F(CountMemory, SharedStringsByTheStringOption) {
    // The string has two holders, this function and the slot. The count is 1 for the array alone
    // and 2 when the string is taken as internal, which happens only with -1.
    array *a = allocate_array(1);
    vesk_string *s = make_shared_string("shared between two holders");
    store(a, 0, {T_STRING, 0, {.string = s}});
    svalue v = array_value(a);
    struct {
        INT_TYPE block_strings, internal;
    } cases[] = {{0, 1}, {-1, 2}, {1, 1}};
    for (const auto &c : cases) {
        mapping *o = options({{"block_strings", c.block_strings}, {"return_count", 1}});
        EXPECT_EQ(count(o, {v}), c.internal) << c.block_strings;
        free_mapping(o);
    }
    // Released after the loop, because the outside reference is what makes the string shared in
    // each case.
    free_string(s);
    free_array(a);
}

// R refers to X; X and Y refer to each other and nothing else refers to
// them: the look-ahead finds them held privately from lookahead 2 on.
TEST_F(CountMemory, CyclesBehindTheSetAreFoundByTheLookahead) {
    // Once the local references are dropped, x is held by r and y, and y by x alone. With
    // lookahead 1 only r counts as internal. With 2 the reference from y is found, so all three
    // are internal and two of them, x and y, are cyclic.
    array *r = allocate_array(1), *x = allocate_array(1), *y = allocate_array(1);
    store(r, 0, array_value(x));
    store(x, 0, array_value(y));
    store(y, 0, array_value(x));
    free_array(x);
    free_array(y);
    svalue v = array_value(r);
    struct {
        INT_TYPE lookahead, internal, cyclic;
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 3, 2}, {5, 3, 2}};
    for (const auto &c : cases) {
        mapping *o = options({{"lookahead", c.lookahead}, {"return_count", 1}, {"collect_stats", 1}});
        EXPECT_EQ(count(o, {v}), c.internal) << c.lookahead;
        EXPECT_EQ(entry(o, "internal"), c.internal);
        EXPECT_EQ(entry(o, "cyclic"), c.cyclic) << c.lookahead;
        free_mapping(o);
    }
    // Break the cycle so that the arrays go.
    clear(x, 0);
    // Clearing the slot of x released y, and y in turn released its reference to x. That leaves r
    // as the last holder of x, so this frees both.
    free_array(r);
}

TEST_F(CountMemory, InternalThingsAreCollectedInVisitingOrder) {
    array *r = allocate_array(1), *x = allocate_array(1);
    store(r, 0, array_value(x));
    free_array(x);
    // The entry is input and output at once: the 1 asks for the list, and the call puts an array
    // in its place under the same key.
    mapping *o = options({{"collect_internals", 1}});
    count(o, {array_value(r)});
    svalue *got = simple_mapping_string_lookup(o, "collect_internals");
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->type, T_ARRAY);
    ASSERT_EQ(got->u.array->size, 2);
    EXPECT_EQ(got->u.array->item[0].u.array, r);
    EXPECT_EQ(got->u.array->item[1].u.array, x);
    // The collected array belongs to the mapping, so it is examined before this line.
    free_mapping(o);
    free_array(r);
}

TEST_F(CountMemory, BadOptionsAreRefused) {
    struct {
        // The pushing is done by a function so that it happens inside error_of(), together with
        // the call that consumes the arguments.
        void (*push)();
        int args;
        const char *message;
    } cases[] = {
        {[] {}, 0, "Too few arguments to count_memory(). Expected at least 1 (got 0).\n"},
        {[] { push_float(1.0f); }, 1, "Bad argument 1 to count_memory(). Expected int|mapping(string:int).\n"},
        {[] {
             mapping *m = allocate_mapping(1);
             vesk_string *k = make_shared_string("lookahead");
             svalue v = {T_STRING, 0, {.string = k}};
             mapping_string_insert(m, k, &v);
             free_string(k);
             svalue mv = {T_MAPPING, 0, {.mapping = m}};
             push_svalue(&mv);
             // The stack took its own reference when mv was pushed, so after this the argument is
             // the mapping's only holder.
             free_mapping(m);
         },
         1, "Bad argument 1 to count_memory(). \"lookahead\" must be an integer.\n"},
    };
    for (const auto &c : cases) {
        int args = c.args;
        auto push = c.push;
        EXPECT_EQ(error_of([&] {
                      push();
                      f_count_memory(args);
                  }),
                  c.message);
    }
}

TEST_F(CountMemory, IdentifyCycle) {
    // After the store the array has two references, the local one and its own slot. A thing that
    // refers to itself is a cycle of length 1.
    array *self = allocate_array(1);
    store(self, 0, array_value(self));
    push_svalue(&self->item[0]);
    f_identify_cycle(1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    EXPECT_EQ(Vesk_sp()[-1].u.array->size, 1);
    EXPECT_EQ(Vesk_sp()[-1].u.array->item[0].u.array, self);
    pop_stack();

    // The answer lists the cycle once, beginning with the argument: a, then b, without a repeated
    // at the end.
    array *a = allocate_array(1), *b = allocate_array(1);
    store(a, 0, array_value(b));
    store(b, 0, array_value(a));
    svalue av = array_value(a);
    push_svalue(&av);
    f_identify_cycle(1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    ASSERT_EQ(Vesk_sp()[-1].u.array->size, 2);
    EXPECT_EQ(Vesk_sp()[-1].u.array->item[0].u.array, a);
    EXPECT_EQ(Vesk_sp()[-1].u.array->item[1].u.array, b);
    pop_stack();

    // This array refers to a cycle but nothing in the cycle refers back to it. It is therefore not
    // part of one, and the answer is an undefined 0.
    array *alone = allocate_array(1);
    store(alone, 0, array_value(a));
    svalue lv = array_value(alone);
    push_svalue(&lv);
    f_identify_cycle(1);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    EXPECT_EQ(Vesk_sp()[-1].subtype, UNDEFINED);
    pop_stack();

    EXPECT_EQ(error_of([] {
                  push_int(1);
                  f_identify_cycle(1);
              }),
              "Bad argument 1 to identify_loops(). Expected array|multiset|mapping|object|program|string|type.\n");
    // Each cycle is broken while the local references still hold the arrays, and only then are
    // those dropped. The array a outlives its own free_array() because alone still refers to it,
    // and goes with alone.
    for (array *c : {self, a, b}) clear(c, 0);
    free_array(self);
    free_array(a);
    free_array(b);
    free_array(alone);
}
