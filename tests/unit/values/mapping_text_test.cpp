// Descriptions of mappings: entries one per line in the order of their
// keys, nesting, cycles through mappings and arrays, and the collector's
// in-place form.
#include <gtest/gtest.h>

#include <string>

#include "gc/gc.h"
#include "program/object.h"
#include "support/class_support.h"
#include "values/mapping.h"
#include "values/mapping_text.h"
#include "support/text_support.h"

namespace {

class MappingTextTest : public ClassTest {};

svalue map(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

mapping *mapping_of(svalue key, svalue value) {
    mapping *m = allocate_mapping(1);
    mapping_insert(m, &key, &value);
    free_svalue(&key);
    free_svalue(&value);
    return m;
}

TEST_F(MappingTextTest, EntriesPrintOnePerLine) {
    const struct {
        mapping *m;
        const char *text;
    } rows[] = {
        {allocate_mapping(0), "([ ])"},
        {mapping_of(str("a"), int_value(1)), "([ /* 1 element */\n  \"a\": 1\n])"},
        {mapping_of(str("a"), map(mapping_of(int_value(1), int_value(2)))),
         "([ /* 1 element */\n  \"a\": ([ /* 1 element */\n      1: 2\n    ])\n])"},
        {mapping_of(int_value(1), arr(array_of({int_value(2)}))),
         "([ /* 1 element */\n  1: ({ /* 1 element */\n        2\n    })\n])"},
    };
    for (const auto &r : rows) {
        svalue v = map(r.m);
        EXPECT_EQ(described(&v), r.text);
        // The collector's form reads the block as it lies, to the same text.
        Vesk_in_gc = GC_PASS_CHECK;
        EXPECT_EQ(described(&v), r.text);
        Vesk_in_gc = 0;
        free_mapping(r.m);
    }
    mapping *two = mapping_of(int_value(1), int_value(1));
    svalue k = int_value(2);
    mapping_insert(two, &k, &k);
    svalue v = map(two);
    EXPECT_EQ(described(&v), "([ /* 2 elements */\n  1: 1,\n  2: 2\n])");
    free_mapping(two);
}

// The entries come in the alpha order of their keys, not in the order of
// the hashes: kinds by number, then numbers by value and strings by their
// characters.
TEST_F(MappingTextTest, EntriesFollowTheOrderOfTheirKeys) {
    mapping *m = allocate_mapping(8);
    svalue one = int_value(1);
    for (svalue key : {str("b"), int_value(33), str("a"), int_value(-4), int_value(2), str("ab"),
                       int_value(10), int_value(1000000)}) {
        mapping_insert(m, &key, &one);
        free_svalue(&key);
    }
    svalue v = map(m);
    EXPECT_EQ(described(&v), "([ /* 8 elements */\n  -4: 1,\n  2: 1,\n  10: 1,\n  33: 1,\n"
                             "  1000000: 1,\n  \"a\": 1,\n  \"ab\": 1,\n  \"b\": 1\n])");
    free_mapping(m);
}

void refuse_to_compare(int) { Vesk_error("No order.\n"); }

// A comparison method that raises stops the sort, not the description.
TEST_F(MappingTextTest, AnErrorInTheSortLeavesTheKeysAsTheyAre) {
    debug_start_new_program(__LINE__, "unordered.cpp");
    for (const char *name : {"`<", "`>"})
        quick_add_function(name, 2, refuse_to_compare, "\x04\x11\xfb\xfb", 4, 0, 0);
    program *p = debug_end_program();
    object *a = debug_clone_object(p, 0), *b = debug_clone_object(p, 0);
    mapping *m = allocate_mapping(2);
    svalue one = int_value(1), two = int_value(2);
    svalue ka = {T_OBJECT, 0, {.object = a}}, kb = {T_OBJECT, 0, {.object = b}};
    mapping_insert(m, &ka, &one);
    mapping_insert(m, &kb, &two);
    svalue v = map(m);
    std::string text = described(&v);
    EXPECT_EQ(text.rfind("([ /* 2 elements */\n", 0), 0u) << text;
    EXPECT_NE(text.find(": 1"), std::string::npos) << text;
    EXPECT_NE(text.find(": 2"), std::string::npos) << text;
    EXPECT_EQ(throw_value.type, T_FREE);
    EXPECT_EQ(vesk_stack_depth(), 0);
    free_mapping(m);
    do_free_object(a);
    do_free_object(b);
    do_free_program(p);
}

TEST_F(MappingTextTest, CyclesThroughMappingsAndArraysPrintTheirDepth) {
    mapping *m = allocate_mapping(1);
    svalue key = str("self");
    svalue self = map(m);
    mapping_insert(m, &key, &self);
    svalue v = map(m);
    EXPECT_EQ(described(&v), "([ /* 1 element */\n  \"self\": @0\n])");
    // m holds an array that holds m: the array is the innermost container.
    m->refs++;
    svalue a = arr(array_of({map(m)}));
    mapping_insert(m, &key, &a);
    EXPECT_EQ(described(&v), "([ /* 1 element */\n  \"self\": ({ /* 1 element */\n        @1\n    })\n])");
    // The cycles are broken before the release.
    map_delete(m, &key);
    free_svalue(&a);
    free_svalue(&key);
    free_mapping(m);
}

} // namespace
