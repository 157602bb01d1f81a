// Descriptions of mappings: entries one per line, nesting, cycles through
// mappings and arrays, and the collector's in-place form.
#include <gtest/gtest.h>

#include <string>

#include "gc/gc.h"
#include "values/mapping.h"
#include "values/mapping_text.h"
#include "support/text_support.h"

namespace {

class MappingTextTest : public InterpreterTest {};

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
    std::string text = described(&v);
    EXPECT_EQ(text.rfind("([ /* 2 elements */\n", 0), 0u) << text;
    EXPECT_NE(text.find("  1: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("  2: 2"), std::string::npos) << text;
    free_mapping(two);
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
