// Deep copies of arrays and mappings.
#include <gtest/gtest.h>

#include "values/array.h"
#include "values/deep_copy.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"
#include "support/array_support.h"
#include "support/interpreter_support.h"
#include "runtime/opcodes.h"
#include "gc/gc_alloc.h"
#include "strings/stralloc.h"

namespace {
class DeepCopy : public InterpreterTest {};

// No reference is added; a caller that stores the value in a container counts it itself.
svalue mapping_value(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

// out is uninitialised, so the copy has to be written without releasing an old value there. The
// caller owns the result.
svalue deep_copy(const svalue &v) {
    svalue out;
    copy_svalues_recursively_no_free(&out, &v, 1, nullptr);
    return out;
}
} // namespace

// A container held twice is copied once; the copy is apart from the
// original and equal to it.
TEST_F(DeepCopy, SharedPartsStaySharedAndApart) {
    array *inner = int_array({1, 2});
    svalue in = array_value(inner);
    // array_of counts a reference for each element it is given, so inner ends up with three: two
    // in outer and the test's own, freed last.
    svalue outer = array_value(array_of({in, in, int_value(3)}));
    svalue copy = deep_copy(outer);
    array *c = copy.u.array;
    ASSERT_NE(c, outer.u.array);
    EXPECT_TRUE(is_equal(&copy, &outer));
    EXPECT_NE(c->item[0].u.array, inner);
    // Two slots that shared one array share one copy, so a change through one slot of the copy
    // shows in the other, as it did in the original.
    EXPECT_EQ(c->item[0].u.array, c->item[1].u.array);
    EXPECT_EQ(c->type_field, outer.u.array->type_field);
    free_svalue(&copy);
    free_svalue(&outer);
    free_array(inner);
}

TEST_F(DeepCopy, CyclesLeadBackToTheCopy) {
    array *a = allocate_array(2);
    mapping *m = allocate_mapping(1);
    svalue av = array_value(a), mv = mapping_value(m), key = int_value(1);
    // The slots are filled by plain assignment, so each reference is counted by hand.
    // mapping_insert counts its own, which gives a three references: the test's, its own first
    // slot and the mapping's value.
    a->item[0] = av;
    a->refs++;
    a->item[1] = mv;
    m->refs++;
    mapping_insert(m, &key, &av);
    // Direct writes to item leave type_field behind, so it is brought up to date before the copy
    // is made.
    array_fix_type_field(a);

    svalue copy = deep_copy(av);
    array *c = copy.u.array;
    ASSERT_NE(c, a);
    // The copy's first slot must lead to the copy, not to a. The mapping inside is copied too, and
    // its value leads back to the same c.
    EXPECT_EQ(c->item[0].u.array, c);
    mapping *cm = c->item[1].u.mapping;
    ASSERT_NE(cm, m);
    const svalue *back = low_mapping_lookup(cm, &key);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->u.array, c);

    // Break the cycles so that the counts can reach zero.
    for (array *x : {a, c}) {
        mapping *inner = x->item[1].u.mapping;
        // This drops the reference that the mapping holds, and the slot's own goes next. What then
        // remains is the one freed by free_array(x), which also releases the mapping in slot 1.
        map_delete(inner, &key);
        svalue self = x->item[0];
        // The slot is overwritten before its old value is freed, so the array does not hold a
        // reference that has been given back.
        x->item[0] = int_value(0);
        x->type_field |= BIT_INT;
        free_svalue(&self);
        free_array(x);
    }
    free_mapping(m);
}

TEST_F(DeepCopy, MappingsOfPlainValuesShareTheirBlock) {
    mapping *plain = allocate_mapping(1);
    svalue k = int_value(1), v = int_value(2);
    mapping_insert(plain, &k, &v);
    svalue pv = mapping_value(plain);
    svalue copy = deep_copy(pv);
    EXPECT_NE(copy.u.mapping, plain);
    // The mapping records are two, but with only integers inside both refer to the same data
    // block.
    EXPECT_EQ(copy.u.mapping->data, plain->data);
    free_svalue(&copy);

    svalue empty = array_value(&weak_empty_array);
    // The svalue gets a reference of its own, so freeing it does not use up one that belongs to
    // the global array. The copy is that same array, with a further reference to free.
    weak_empty_array.refs++;
    svalue ecopy = deep_copy(empty);
    EXPECT_EQ(ecopy.u.array, &weak_empty_array);
    free_svalue(&ecopy);
    free_svalue(&empty);
    free_mapping(plain);
}

// A seen mapping is made only for contents that can form cycles: the
// allocations are the copies and, for a cycle-capable copy, that mapping.
TEST_F(DeepCopy, SeenMappingOnlyForContentsThatCanFormCycles) {
    svalue text = string_value(make_shared_string("text"));
    array *flat = array_of({int_value(1), text});
    free_svalue(&text);
    array *inner = int_array({1});
    array *nested = array_of({array_value(inner)});
    const struct {
        array *a;
        int64_t allocations;
    } cases[] = {{flat, 1}, {nested, 2 + 1}};
    for (const auto &c : cases) {
        int64_t before = num_allocs;
        // flat holds an integer and a string, so one array is allocated. nested needs two arrays
        // and the seen mapping, three in all.
        svalue copy = deep_copy(array_value(c.a));
        EXPECT_EQ(num_allocs - before, c.allocations);
        free_svalue(&copy);
    }
    free_array(nested);
    free_array(inner);
    free_array(flat);
}

// The copy_value instruction replaces the top of the stack by its copy.
TEST_F(DeepCopy, InstructionReplacesTheTopByItsCopy) {
    init_opcode_table();
    const opcode_entry &row = opcode_table[F_COPY_VALUE - FIRST_OPCODE_TABLE_CODE];
    ASSERT_NE(row.routine, nullptr);
    array *inner = int_array({1});
    array *outer = array_of({array_value(inner)});
    // The push hands over the test's only reference to outer. Once the instruction has replaced
    // it, outer is compared as an address and not followed.
    push_array(outer);
    // The routine takes no arguments and returns nothing, since it works on the interpreter's
    // stack.
    reinterpret_cast<void (*)(void)>(const_cast<void *>(row.routine))();
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    array *copy = Vesk_sp()[-1].u.array;
    EXPECT_NE(copy, outer);
    EXPECT_NE(copy->item[0].u.array, inner);
    EXPECT_EQ(copy->item[0].u.array->item[0].u.integer, 1);
    pop_stack();
    free_array(inner);
}
