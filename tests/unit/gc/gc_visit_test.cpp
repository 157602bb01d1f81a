/*
 * Checks what the visit functions report about arrays, mappings, strings and types. The three
 * global hooks are replaced by recorders that append to one shared list, while the visit functions
 * add sizes to the global mc_counted_bytes. A test visits one thing and compares the list with the
 * expected sequence: enter, the references in order, leave. Both the list and the byte count
 * accumulate, so they are reset before a further visit is measured.
 */
#include <gtest/gtest.h>

#include <vector>

#include "values/array.h"
#include "gc/gc_mapping.h"
#include "gc/gc_visit.h"
#include "support/interpreter_support.h"
#include "values/mapping.h"
#include "types/vesk_types.h"

namespace {
struct Event {
    char what; // 'e'nter, 'r'eference, 'l'eave
    void *thing;
    int kind_or_ref_type;
    visit_thing_fn *visit_fn;
    bool operator==(const Event &) const = default;
};
std::vector<Event> events;

void note_enter(void *thing, int kind, void *) {
    events.push_back({'e', thing, kind, nullptr});
}
void note_leave(void *thing, int kind, void *) {
    events.push_back({'l', thing, kind, nullptr});
}
// Records the reference without following it, so a visit stays one level deep and the contents of
// an inner thing do not show up in the list.
void note_ref(void *thing, int ref_type, visit_thing_fn *fn, void *) {
    events.push_back({'r', thing, ref_type, fn});
}

class Visits : public InterpreterTest {
  protected:
    void SetUp() override {
        visit_enter = note_enter;
        visit_ref = note_ref;
        visit_leave = note_leave;
        events.clear();
        mc_counted_bytes = 0;
    }
};

// Adds no reference: the value borrows the caller's, so a slot filled with it must be emptied
// before its container is freed, unless the reference is meant to go with it.
svalue array_value(array *a) {
    return {T_ARRAY, 0, {.array = a}};
}
svalue mapping_value(mapping *m) {
    return {T_MAPPING, 0, {.mapping = m}};
}
} // namespace

TEST(VisitTable, KindsAndTheirVisitFunctions) {
    EXPECT_EQ(visit_fn_from_type[T_ARRAY], visit_array);
    EXPECT_EQ(visit_fn_from_type[T_MAPPING], visit_mapping);
    EXPECT_EQ(visit_fn_from_type[T_OBJECT], visit_object);
    EXPECT_EQ(visit_fn_from_type[T_PROGRAM], visit_program);
    EXPECT_EQ(visit_fn_from_type[T_STRING], visit_string);
    EXPECT_EQ(visit_fn_from_type[T_TYPE], visit_type);
    EXPECT_EQ(visit_fn_from_type[T_FUNCTION], nullptr);
    EXPECT_EQ(visit_fn_from_type[T_INT], nullptr);
    EXPECT_EQ(type_from_visit_fn(visit_array), T_ARRAY);
    EXPECT_EQ(type_from_visit_fn(visit_mapping), T_MAPPING);
    EXPECT_EQ(type_from_visit_fn(visit_object), T_OBJECT);
    EXPECT_EQ(type_from_visit_fn(visit_program), T_PROGRAM);
    EXPECT_EQ(type_from_visit_fn(visit_string), T_STRING);
    EXPECT_EQ(type_from_visit_fn(visit_type), T_TYPE);
    EXPECT_EQ(type_from_visit_fn(visit_mapping_data), VISIT_NO_KIND);
    // A null function must not match the empty table entries of T_INT and T_FUNCTION.
    EXPECT_EQ(type_from_visit_fn(nullptr), VISIT_NO_KIND);
}

TEST_F(Visits, ArrayReportsItsCountedElements) {
    array *inner = allocate_array(1);
    mapping *m = allocate_mapping(0);
    for (int weak : {0, 1}) {
        SCOPED_TRACE(weak);
        array *a = allocate_array(4);
        if (weak) a = array_set_flags(a, ARRAY_FLAG_WEAK);
        a->item[1] = array_value(inner);
        a->item[3] = mapping_value(m);
        events.clear();
        mc_counted_bytes = 0;
        visit_array(a, VISIT_COUNT_BYTES, nullptr);
        int ref_type = weak ? REF_TYPE_WEAK : 0;
        std::vector<Event> expected = {{'e', a, T_ARRAY, nullptr},
                                       {'r', inner, ref_type, visit_array},
                                       {'r', m, ref_type, visit_mapping},
                                       {'l', a, T_ARRAY, nullptr}};
        EXPECT_EQ(events, expected);
        // The four slots count in full, though slots 0 and 2 hold nothing to report.
        EXPECT_EQ(mc_counted_bytes, sizeof(array) + 4 * sizeof(svalue));
        // Without references asked for, or only counting, nothing else.
        events.clear();
        mc_counted_bytes = 0;
        visit_array(a, VISIT_NO_REFS, nullptr);
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(mc_counted_bytes, 0u);
        // The slots borrowed their references; freeing the array with them in place would release
        // what the second round and the frees after the loop still need.
        a->item[1] = svalue_int_zero;
        a->item[3] = svalue_int_zero;
        free_array(a);
    }
    free_array(inner);
    free_mapping(m);
}

TEST_F(Visits, ComplexOnlyFollowsNoArrayOfStrings) {
    array *a = allocate_array(2);
    a->item[0] = string_value(make_shared_string("visited"));
    // The two bits promise strings and integers at most, so with VISIT_COMPLEX_ONLY the elements
    // are passed over. With action 0 the same array reports its string, giving three events in
    // place of two.
    a->type_field = BIT_STRING | BIT_INT;
    visit_array(a, VISIT_COMPLEX_ONLY, nullptr);
    EXPECT_EQ(events.size(), 2u);
    events.clear();
    visit_array(a, 0, nullptr);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].thing, a->item[0].u.string);
    EXPECT_EQ(events[1].visit_fn, visit_fn_from_type[T_STRING]);
    free_array(a);
}

TEST_F(Visits, MappingReportsItsBlockAndTheBlockItsEntries) {
    mapping *m = allocate_mapping(2);
    mapping_set_flags(m, VESK_WEAK_VALUES);
    array *value = allocate_array(1);
    svalue key = int_value(3), v = array_value(value);
    mapping_insert(m, &key, &v);
    mapping_data *md = m->data;
    visit_mapping(m, VISIT_COUNT_BYTES, nullptr);
    std::vector<Event> expected = {{'e', m, T_MAPPING, nullptr},
                                   {'r', md, REF_TYPE_INTERNAL, visit_mapping_data},
                                   {'l', m, T_MAPPING, nullptr}};
    EXPECT_EQ(events, expected);
    // The mapping counts its head alone; the block adds its own size when it is visited, so
    // nothing is counted twice.
    EXPECT_EQ(mc_counted_bytes, sizeof(mapping));
    events.clear();
    mc_counted_bytes = 0;
    visit_mapping_data(md, VISIT_COUNT_BYTES, nullptr);
    // The integer key 3 gives no event, and the array is reported as weak because of
    // VESK_WEAK_VALUES.
    expected = {{'e', md, 10001, nullptr},
                {'r', value, REF_TYPE_WEAK, visit_array},
                {'l', md, 10001, nullptr}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(mc_counted_bytes, mapping_data_size(size_t(md->hashsize), size_t(md->num_keypairs)));
    free_array(value);
    free_mapping(m);
}

TEST_F(Visits, StringIsEnteredAndCountedByItsMemory) {
    vesk_string *short_one = make_shared_string("short");
    vesk_string *long_one = make_shared_string("a string too long for a short-string block");
    for (vesk_string *s : {short_one, long_one}) {
        SCOPED_TRACE(text_of(s));
        for (int action : {int(VISIT_COUNT_BYTES), 0, int(VISIT_COMPLEX_ONLY), VISIT_COUNT_BYTES | VISIT_NO_REFS}) {
            events.clear();
            mc_counted_bytes = 0;
            visit_string(s, action, nullptr);
            std::vector<Event> expected = {{'e', s, T_STRING, nullptr}, {'l', s, T_STRING, nullptr}};
            EXPECT_EQ(events, expected);
            // The mode is separate from the VISIT_NO_REFS bit. The mask strips that bit, so the
            // last action counts bytes like the first.
            bool counts = (action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES;
            EXPECT_EQ(mc_counted_bytes, counts ? string_memory_size(s) : 0u);
        }
    }
    EXPECT_EQ(string_memory_size(short_one), SHORT_STRING_BLOCK);
    EXPECT_GT(string_memory_size(long_one), SHORT_STRING_BLOCK);
    free_string(short_one);
    free_string(long_one);
}

TEST_F(Visits, TypeReportsItsChildrenAndNameAsInternalParts) {
    vesk_type *leaf = intern_type_node(T_INT, {.number = 0}, {.number = 5}, TYPE_FLAGS_NONE);
    // A new node takes over the references to its children, so one is added before a child is used
    // and the test keeps its own. The leaf is given away three times: to array_of, pair and
    // assigned. The name gets no extra reference, so it belongs to the named node alone.
    add_type_ref(leaf);
    vesk_type *array_of = intern_type_node(T_ARRAY, {.type = leaf}, {}, TYPE_FLAGS_OF_CAR);
    add_type_ref(leaf);
    add_type_ref(array_of);
    vesk_type *pair = intern_type_node(T_MAPPING, {.type = leaf}, {.type = array_of}, TYPE_FLAGS_OF_BOTH);
    vesk_string *name = make_shared_string("named");
    add_type_ref(pair);
    vesk_type *named = intern_type_node(T_NAME, {.name = name}, {.type = pair}, TYPE_FLAGS_OF_CDR);
    add_type_ref(leaf);
    vesk_type *assigned = intern_type_node(T_ASSIGN, {.number = 3}, {.type = leaf}, TYPE_FLAGS_OF_CDR);
    struct Case {
        vesk_type *t;
        std::vector<std::pair<void *, visit_thing_fn *>> parts;
    };
    // The numbers 0 and 5 in the leaf and the 3 in the assigned node are no children and must not
    // be reported.
    const Case cases[] = {
        {leaf, {}},
        {array_of, {{leaf, visit_type}}},
        {pair, {{leaf, visit_type}, {array_of, visit_type}}},
        {named, {{name, visit_string}, {pair, visit_type}}},
        {assigned, {{leaf, visit_type}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t->kind);
        std::vector<Event> all = {{'e', c.t, T_TYPE, nullptr}};
        for (auto [part, fn] : c.parts) all.push_back({'r', part, REF_TYPE_INTERNAL, fn});
        all.push_back({'l', c.t, T_TYPE, nullptr});
        const std::vector<Event> bare = {all.front(), all.back()};
        struct Visit {
            int action;
            const std::vector<Event> &expected;
            size_t bytes;
        };
        // Reporting parts and counting bytes are independent: action 0 lists the parts without
        // bytes, VISIT_NO_REFS keeps the bytes without parts, and VISIT_COMPLEX_ONLY gives
        // neither.
        const Visit visits[] = {
            {VISIT_COUNT_BYTES, all, sizeof(vesk_type)},
            {0, all, 0},
            {VISIT_COUNT_BYTES | VISIT_NO_REFS, bare, sizeof(vesk_type)},
            {VISIT_COMPLEX_ONLY, bare, 0},
        };
        for (const Visit &v : visits) {
            SCOPED_TRACE(v.action);
            events.clear();
            mc_counted_bytes = 0;
            visit_type(c.t, v.action, nullptr);
            EXPECT_EQ(events, v.expected);
            EXPECT_EQ(mc_counted_bytes, v.bytes);
        }
    }
    // Gives up the test's own references. The leaf comes first, yet it lasts until the nodes that
    // hold it have let go.
    for (vesk_type *t : {leaf, array_of, pair, named, assigned}) drop_type_ref(t);
}
