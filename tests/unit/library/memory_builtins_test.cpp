// The memory statistics: _memory_usage with its callbacks, and the share of
// an object and of single values.
#include <gtest/gtest.h>

#include <string>

#include "library/memory_builtins.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "values/mapping.h"

namespace {

class MemoryBuiltinsTest : public ClassTest {};

// A callback reports by leaving a key and its value on the stack, in that order, and they become
// one more entry of the mapping.
void add_own_statistic(callback *, void *, void *) {
    push_text("own_bytes");
    push_int(123);
}

// The length of this list is also the expected size of the mapping, so a new statistic has to be
// added here too.
const char *const usage_keys[] = {
    "num_malloc_blocks", "malloc_block_bytes", "num_malloc", "malloc_bytes", "num_free_blocks",
    "free_block_bytes", "num_arrays", "array_bytes", "num_ba_mixed_frames", "ba_mixed_frame_bytes",
    "num_callables", "callable_bytes", "num_callbacks", "callback_bytes", "num_catch_contexts",
    "catch_context_bytes", "num_compat_cb_boxs", "compat_cb_box_bytes", "num_destroy_called_marks",
    "destroy_called_mark_bytes", "num_gc_rec_frames", "gc_rec_frame_bytes", "num_mappings", "mapping_bytes",
    "num_markers", "marker_bytes", "num_mc_markers", "mc_marker_bytes", "num_multisets", "multiset_bytes",
    "num_node_ss", "node_s_bytes", "num_objects", "object_bytes", "num_vesk_frames", "vesk_frame_bytes",
    "num_vesk_list_nodes", "vesk_list_node_bytes", "num_vesk_types", "vesk_type_bytes", "num_programs",
    "program_bytes", "num_short_vesk_strings", "short_vesk_string_bytes", "num_strings", "string_bytes",
};

TEST_F(MemoryBuiltinsTest, MemoryUsageHasEveryKeyAndWhatTheCallbacksAdd) {
    // Held over the call so that at least one array is alive when num_arrays is checked.
    array *kept = int_array({1, 2});
    callback *own = add_memory_usage_callback(add_own_statistic, nullptr, nullptr);
    push_int(9);
    f__memory_usage(1);
    // The mapping member of the union may be read only once the type is known, so a wrong type
    // ends the test.
    ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
    // Borrowed from the stack without a reference of its own, so it may be used only until the pop
    // below.
    mapping *usage = Vesk_sp()[-1].u.mapping;
    // The extra entry is own_bytes. Together with the lookup of each listed key, the exact size
    // rules out unexpected keys.
    EXPECT_EQ(usage->data->size, INT32_C(std::size(usage_keys)) + 1);
    for (const char *key : usage_keys) {
        SCOPED_TRACE(key);
        svalue *v = simple_mapping_string_lookup(usage, key);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, T_INT);
        EXPECT_GE(v->u.integer, 0);
    }
    EXPECT_GE(simple_mapping_string_lookup(usage, "num_arrays")->u.integer, 1);
    EXPECT_EQ(simple_mapping_string_lookup(usage, "num_free_blocks")->u.integer, 1);
    EXPECT_EQ(simple_mapping_string_lookup(usage, "own_bytes")->u.integer, 123);
    pop_stack();
    // The callback would otherwise stay registered and add its entry to later calls.
    remove_callback(own);
    free_array(kept);
}

TEST_F(MemoryBuiltinsTest, ValueShares) {
    array *a = int_array({1, 2, 3});
    svalue av = array_value(a);
    // Without a mapping to record shares in, the array counts as 0.
    EXPECT_EQ(low_size_svalue(&av, nullptr), 0u);
    mapping *seen = allocate_mapping(4);
    // An array of three takes 36 + 3 * 8 = 60 bytes, all counted to its one reference.
    EXPECT_EQ(low_size_svalue(&av, seen), 36u + 3 * 8);
    a->refs++;
    // A value seen before gives its stored share.
    EXPECT_EQ(low_size_svalue(&av, seen), 36u + 3 * 8);
    free_mapping(seen);
    // A fresh mapping forgets the stored share, so the second reference now counts and the share
    // is 60 / 2 = 30.
    seen = allocate_mapping(4);
    EXPECT_EQ(low_size_svalue(&av, seen), (36u + 3 * 8) / 2);
    free_mapping(seen);
    // Freed twice, once for the reference from its creation and once for the one added above.
    free_array(a);
    free_array(a);
    svalue i = int_value(5);
    EXPECT_EQ(low_size_svalue(&i, nullptr), 0u);
}

TEST_F(MemoryBuiltinsTest, SizeObjectAddsTheVariablesShares) {
    debug_start_new_program(__LINE__, "sized.cpp");
    int list = simple_add_variable("list", "array", 0);
    simple_add_variable("count", "int", 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    array *a = int_array({1, 2});
    svalue av = array_value(a);
    object_low_set_index(o, list, &av);
    // Leaves the object as the only holder. With the test's reference still there, the array would
    // count by half, 26 instead of 52.
    free_array(a);

    svalue ov = {T_OBJECT, 0, {.object = o}};
    push_svalue(&ov);
    f__size_object(1);
    // The list variable adds 36 + 2 * 8 = 52 for its array of two, and the integer variable adds
    // nothing.
    EXPECT_EQ(Vesk_sp()[-1].u.integer, p->storage_size + 24 + 36 + 2 * 8);
    pop_stack();

    EXPECT_EQ(error_of([] {
                  push_int(1);
                  f__size_object(1);
              }),
              "Expected an object as argument\n");
    // Destructing ends the object but not the test's reference, so the value can still be pushed,
    // and its size is then 0. The reference itself is given up at the end, before that of the
    // program.
    destruct_object(o, DESTRUCT_EXPLICIT);
    push_svalue(&ov);
    f__size_object(1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
    pop_stack();
    do_free_object(o);
    do_free_program(p);
}

} // namespace
