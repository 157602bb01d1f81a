/*
 * Builds type nodes on the type stack and checks their sharing, reference counts, flags and
 * release. A construction opens with push_type_mark, pushes operands before the kind that consumes
 * them, and ends with pop_unfinished_type, which hands one reference to the caller for
 * drop_type_ref. Equal constructions yield the same node, so tests compare nodes by pointer. The
 * Types fixture compares the number of live nodes before and after a test, which turns a lost or
 * surplus reference into a failure. Misuse that ends the process is tested in separate suites
 * without that fixture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "types/literal_types.h"
#include "strings/stralloc.h"
#include "types/vesk_types.h"

using ::testing::ExitedWithCode;

namespace {
// Both outputs have to be supplied, but the byte total is dropped: the tests count nodes.
size_t nodes_in_use() {
    size_t num, bytes;
    count_memory_in_vesk_types(&num, &bytes);
    return num;
}

// Every test leaves the type stack empty and frees every node it made.
class Types : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_shared_string_table(); }
    // The baseline is taken per test, so nodes that were already alive do not count as leaks.
    void SetUp() override { nodes_before = nodes_in_use(); }
    void TearDown() override {
        EXPECT_EQ(peek_type_stack(), nullptr);
        EXPECT_EQ(nodes_in_use(), nodes_before);
    }
    size_t nodes_before = 0;
};

// The mark lets pop_unfinished_type see exactly the one entry pushed here. The caller owns the
// returned reference. The range 0..0 gives a T_ZERO node instead of a T_INT one.
vesk_type *make_int(INT_TYPE min, INT_TYPE max) {
    push_type_mark();
    push_int_range_type(min, max);
    return pop_unfinished_type();
}

vesk_type *make_leaf(type_kind kind) {
    push_type_mark();
    push_type(kind);
    return pop_unfinished_type();
}

// function(int, string : void), built as the parser does: the return type
// and further arguments first, then the arguments from the last.
vesk_type *make_function() {
    push_type_mark();
    push_type(T_VOID);
    push_type(T_VOID);
    push_type(T_MANY);
    // The string node takes this range, the top entry, as its operand. The first T_FUNCTION then
    // joins string (car) with the many node (cdr), and the second puts int in front, giving
    // function(int, function(string, many(void, void))).
    push_int_range_type(0, 255);
    push_type(T_STRING);
    push_type(T_FUNCTION);
    push_int_range_type(INT_MIN, INT_MAX);
    push_type(T_FUNCTION);
    return pop_unfinished_type();
}
} // namespace

TEST_F(Types, HashConsingSharesEqualNodes) {
    vesk_type *all = make_int(INT_MIN, INT_MAX);
    // A literal hash makes the test fail when the hash calculation changes, even if sharing still
    // works.
    EXPECT_EQ(all->hash, 0x11211u);
    EXPECT_EQ(all->kind, T_INT);
    EXPECT_EQ(all->car.number, INT_MIN);
    EXPECT_EQ(all->cdr.number, INT_MAX);
    EXPECT_EQ(all->refs, 1);

    vesk_type *f = make_function();
    EXPECT_EQ(f->refs, 1);
    EXPECT_EQ(all->refs, 2); // the function's first argument
    EXPECT_EQ(f->car.type, all);
    vesk_type *rest = f->cdr.type;
    EXPECT_EQ(rest->kind, T_FUNCTION);
    EXPECT_EQ(rest->car.type->kind, T_STRING);
    EXPECT_EQ(rest->cdr.type->kind, T_MANY);

    // A second construction finds the same nodes and releases what it built.
    vesk_type *again = make_function();
    EXPECT_EQ(again, f);
    EXPECT_EQ(f->refs, 2);
    // Still 2: the second construction found the existing function node, and a node holds its
    // operands once however many references it has itself.
    EXPECT_EQ(all->refs, 2);
    EXPECT_EQ(rest->refs, 1);
    vesk_type *a = make_int(0, 1), *b = make_int(0, 2);
    EXPECT_NE(a, b);
    drop_type_ref(a);
    drop_type_ref(b);
    // again and f are the same node, so it takes both drops to free it. The int node then survives
    // on the reference in all.
    drop_type_ref(again);
    drop_type_ref(f);
    drop_type_ref(all);
}

TEST_F(Types, ReleaseFreesOnlyUnsharedNodes) {
    vesk_type *void_type = make_leaf(T_VOID); // shared with the function below
    size_t held = nodes_in_use();
    vesk_type *f = make_function();
    // The function is made of seven distinct nodes, but void was already counted in held, which
    // leaves six new ones.
    EXPECT_EQ(nodes_in_use(), held + 6); // int, int(0..255), string, many, two functions
    EXPECT_EQ(void_type->refs, 3);       // the many node holds void twice
    drop_type_ref(f);
    EXPECT_EQ(nodes_in_use(), held);
    EXPECT_EQ(void_type->refs, 1);
    // The freed nodes left the node table: a new construction makes fresh ones.
    vesk_type *fresh = make_function();
    EXPECT_EQ(fresh->refs, 1);
    EXPECT_EQ(nodes_in_use(), held + 6);
    drop_type_ref(fresh);
    drop_type_ref(void_type);
}

TEST_F(Types, LongChainsAreReleasedByLooping) {
    // The functions are linked through cdr, so a release that recursed along the chain would need
    // a native stack frame per argument.
    constexpr int arguments = 300000;
    push_type_mark();
    push_type(T_VOID);
    push_type(T_VOID);
    push_type(T_MANY);
    for (int i = 0; i < arguments; i++) {
        push_int_range_type(i, i + 1);
        // Joins the new range with the chain so far, so the type stack stays at two entries or
        // fewer and its limit of 100000 is not reached.
        push_type(T_FUNCTION);
    }
    vesk_type *f = pop_unfinished_type();
    // Void and many make 2, and an argument adds a range and a function node. The ranges i..i+1
    // all differ, so none is shared, and the total is 600002.
    EXPECT_EQ(nodes_in_use(), nodes_before + 2 + 2 * arguments);
    drop_type_ref(f);
}

TEST_F(Types, ChainsInOneBucketSurviveRemovals) {
    // More nodes than buckets, released in an order that unlinks from the
    // middle and both ends of chains.
    constexpr int n = 200000;
    std::vector<vesk_type *> nodes;
    for (int i = 0; i < n; i++) nodes.push_back(make_int(i, i + 7));
    // Releases 0, 3, 6 and so on, 66667 nodes in all, and leaves 133333 that must still be
    // reachable.
    for (int i = 0; i < n; i += 3) drop_type_ref(nodes[i]);
    for (int i = 0; i < n; i++) {
        if (i % 3 == 0) continue;
        // Building the same range again goes through the table: if a removal had broken a chain,
        // the lookup would miss and return a different node with one reference.
        vesk_type *again = make_int(i, i + 7);
        ASSERT_EQ(again, nodes[i]);
        ASSERT_EQ(again->refs, 2);
        drop_type_ref(again);
    }
    for (int i = 0; i < n; i++)
        if (i % 3) drop_type_ref(nodes[i]);
}

TEST_F(Types, SerialsFollowCreation) {
    vesk_type *a = make_leaf(T_FLOAT);
    vesk_type *b = make_leaf(T_MIXED);
    EXPECT_LT(a->serial, b->serial);
    uint64_t serial_of_a = a->serial;
    vesk_type *a_again = make_leaf(T_FLOAT);
    // The float node was still alive, so the second construction found it and no new serial was
    // given out.
    EXPECT_EQ(a_again->serial, serial_of_a);
    drop_type_ref(a_again);
    // This drop gives back the last reference and frees the node. The next float leaf is a new
    // node, and its serial must exceed that of b, so serials are not reused.
    drop_type_ref(a);
    vesk_type *a_new = make_leaf(T_FLOAT);
    EXPECT_GT(a_new->serial, b->serial);
    drop_type_ref(a_new);
    drop_type_ref(b);
}

TEST_F(Types, PushersBuildTheirKinds) {
    vesk_type *zero = make_int(0, 0);
    EXPECT_EQ(zero->kind, T_ZERO);
    drop_type_ref(zero);

    auto object_of = [](int is, int32_t id) {
        push_type_mark();
        // Stores the id unchanged, whereas push_object_type passes it through the function set by
        // set_program_id_to_id: below, 5 becomes 105.
        push_object_type_node(is, id);
        return pop_unfinished_type();
    };
    vesk_type *object = object_of(1, 5);
    EXPECT_EQ(object->car.number, 1);
    EXPECT_EQ(object->cdr.number, 5);
    set_program_id_to_id([](int32_t id) { return id + 100; });
    push_type_mark();
    push_object_type(0, 5);
    vesk_type *translated = pop_unfinished_type();
    // The translation function is global state, so it is reset before it can affect later
    // constructions.
    set_program_id_to_id(nullptr);
    EXPECT_EQ(translated->car.number, 0);
    EXPECT_EQ(translated->cdr.number, 105);

    // program() over an object type, also through names and attributes, is a
    // program type; over anything else it is a type type.
    vesk_string *name = debug_make_shared_string("Thing");
    push_type_mark();
    // The stack takes its own reference here, so object still has to be dropped at the end.
    push_existing_type(object);
    push_name_type_node(name);
    push_attribute_type_node(name);
    push_type(T_PROGRAM);
    vesk_type *program = pop_unfinished_type();
    EXPECT_EQ(program->kind, T_PROGRAM);
    EXPECT_EQ(program->car.type->kind, T_ATTRIBUTE);
    EXPECT_EQ(program->car.type->car.name, name);
    // One reference belongs to the test, one to the name node and one to the attribute node.
    EXPECT_EQ(name->refs, 3);
    push_type_mark();
    push_int_range_type(1, 2);
    push_type(T_PROGRAM);
    vesk_type *type = pop_unfinished_type();
    EXPECT_EQ(type->kind, T_TYPE);
    drop_type_ref(type);
    drop_type_ref(program);
    EXPECT_EQ(name->refs, 1); // names are released with their nodes
    debug_free_string(name);
    drop_type_ref(translated);
    drop_type_ref(object);
}

TEST_F(Types, FlagsTrackMarkers) {
    vesk_string *name = debug_make_shared_string("label");
    push_type_mark();
    push_type('3');
    // Marker '3' sets bit 3. Arrays and names pass the flags of their operand upwards unchanged.
    EXPECT_EQ(peek_type_stack()->flags, 1u << 3);
    push_type(T_ARRAY);
    push_name_type_node(name);
    EXPECT_EQ(peek_type_stack()->flags, 1u << 3);
    // An assign node keeps the flags beneath it and adds the assigned bit for its own marker, here
    // 5.
    push_assign_type_node('5');
    EXPECT_EQ(peek_type_stack()->flags, 1u << 3 | TYPE_FLAG_ASSIGNED_0 << 5);
    push_type('7');
    // A mapping has two operands, the '7' marker and the assign node, and its flags are the union
    // of both.
    push_type(T_MAPPING);
    EXPECT_EQ(peek_type_stack()->flags, 1u << 3 | 1u << 7 | TYPE_FLAG_ASSIGNED_0 << 5);
    // A scope node stops the flags from passing further up, although the nodes inside it keep
    // theirs.
    push_scope_type_node(0);
    EXPECT_EQ(peek_type_stack()->flags, 0u);
    drop_type_ref(pop_unfinished_type());
    debug_free_string(name);
}

TEST_F(Types, ReverseTypeTakesTheFirstPushedAsCar) {
    vesk_type *i = make_int(1, 1), *f = make_leaf(T_FLOAT);
    push_type_mark();
    push_existing_type(i);
    push_existing_type(f);
    push_reverse_type(T_MAPPING);
    vesk_type *reversed = pop_unfinished_type();
    EXPECT_EQ(reversed->car.type, i);
    EXPECT_EQ(reversed->cdr.type, f);
    push_type_mark();
    push_existing_type(i);
    push_existing_type(f);
    push_type(T_MAPPING);
    vesk_type *plain = pop_unfinished_type();
    EXPECT_EQ(plain->car.type, f);
    EXPECT_EQ(plain->cdr.type, i);
    // One-operand kinds are not swapped.
    push_type_mark();
    push_existing_type(i);
    push_existing_type(f);
    // An array consumes just the top entry, f, and i stays below it. With two entries above the
    // mark pop_unfinished_type would be fatal, so the test peeks and then releases down to the
    // mark.
    push_reverse_type(T_ARRAY);
    EXPECT_EQ(peek_type_stack()->car.type, f);
    type_stack_pop_to_mark();
    drop_type_ref(plain);
    drop_type_ref(reversed);
    EXPECT_EQ(i->refs, 1);
    EXPECT_EQ(f->refs, 1);
    drop_type_ref(i);
    drop_type_ref(f);
}

TEST_F(Types, JoiningATypeWithItself) {
    vesk_type *t = make_leaf(T_FLOAT);
    for (type_kind joiner : {T_AND, T_OR}) {
        push_type_mark();
        push_existing_type(t);
        push_existing_type(t);
        // One reference is held by the test and two by the stack entries. Joining equal operands
        // makes no new node: it releases one entry and leaves t itself on the stack.
        EXPECT_EQ(t->refs, 3);
        push_type(joiner);
        EXPECT_EQ(t->refs, 2);
        EXPECT_EQ(pop_unfinished_type(), t);
        // Returns the reference that the pop moved from the stack to the caller, so the next
        // joiner starts from 1 again.
        drop_type_ref(t);
    }
    drop_type_ref(t);
}

TEST_F(Types, AndJoinsChainsMemberByMember) {
    vesk_type *a = make_int(1, 1), *b = make_int(2, 2), *c = make_int(3, 3);
    push_type_mark();
    push_existing_type(b);
    push_existing_type(a);
    push_type(T_AND); // the top entry becomes the car
    vesk_type *ab = pop_unfinished_type();
    EXPECT_EQ(ab->car.type, a);
    EXPECT_EQ(ab->cdr.type, b);
    push_type_mark();
    push_existing_type(c);
    push_existing_type(ab);
    push_type(T_AND); // c and (a and b) is and(a, and(b, c))
    vesk_type *abc = pop_unfinished_type();
    EXPECT_EQ(abc->car.type, a);
    EXPECT_EQ(abc->cdr.type->car.type, b);
    EXPECT_EQ(abc->cdr.type->cdr.type, c);
    // The new chain does not contain ab: its tail is a separate node, and(b, c), so ab is left
    // with the test's own reference.
    EXPECT_EQ(ab->refs, 1);
    EXPECT_EQ(abc->refs, 1);
    EXPECT_EQ(abc->cdr.type->refs, 1);
    drop_type_ref(abc);
    drop_type_ref(ab);
    for (vesk_type *t : {a, b, c}) {
        EXPECT_EQ(t->refs, 1);
        drop_type_ref(t);
    }
}

namespace {
// Global because the row lambdas are stored as plain function pointers and so cannot capture
// anything.
vesk_string *list_name;
vesk_type *void_or_mixed() {
    // The references of the two leaves pass to the new node, so they are not dropped here.
    return intern_type_node(T_OR, {.type = make_leaf(T_VOID)}, {.type = make_leaf(T_MIXED)},
                            TYPE_FLAGS_OF_BOTH);
}

// The entries since the last mark, joined into one node by tuples, so that
// stack contents compare as nodes.
vesk_type *joined_entries(int entries) {
    // Joining n entries takes n - 1 tuples, so a single entry is returned as it is. Should an
    // extra entry be left over, pop_unfinished_type fails on the length.
    for (int i = 1; i < entries; i++) push_type(T_TUPLE);
    return pop_unfinished_type();
}
} // namespace

TEST_F(Types, PopTypeStackReplacesANodeByItsOperands) {
    list_name = debug_make_shared_string("list");
    // The rows for void | mixed push this global, so it has to be set before the loop. It is
    // dropped and cleared afterwards, or the node count in TearDown would be off.
    any_type_string = void_or_mixed();
    // A row's build pushes one node, pop_type_stack(expected) takes it apart, and left pushes from
    // scratch what should remain, as the given number of entries. For mapping(int : float) that is
    // float with int on top, the same two entries the mapping was built from.
    struct row {
        const char *what;
        void (*build)();
        type_kind expected;
        void (*left)();
        int entries;
    } rows[] = {
        {"array(int) leaves int", [] { push_int_range_type(1, 9), push_type(T_ARRAY); }, T_ARRAY,
         [] { push_int_range_type(1, 9); }, 1},
        {"a name over array(int) leaves int",
         [] { push_int_range_type(1, 9), push_type(T_ARRAY), push_name_type_node(list_name); }, T_ARRAY,
         [] { push_int_range_type(1, 9); }, 1},
        {"an attribute over mixed leaves mixed",
         [] { push_type(T_MIXED), push_attribute_type_node(list_name); }, T_ARRAY, [] { push_type(T_MIXED); },
         1},
        {"mixed stays", [] { push_type(T_MIXED); }, T_ARRAY, [] { push_type(T_MIXED); }, 1},
        {"void | mixed stays", [] { push_existing_type(any_type_string); }, T_ARRAY,
         [] { push_existing_type(any_type_string); }, 1},
        {"void | mixed splits when an or is expected", [] { push_existing_type(any_type_string); }, T_OR,
         [] { push_type(T_MIXED), push_type(T_VOID); }, 2},
        {"mapping(int : float) leaves float below int",
         [] { push_type(T_FLOAT), push_int_range_type(1, 9), push_type(T_MAPPING); }, T_MAPPING,
         [] { push_type(T_FLOAT), push_int_range_type(1, 9); }, 2},
        {"a scope leaves its inner type unpopped",
         [] { push_int_range_type(1, 9), push_type(T_ARRAY), push_scope_type_node(1); }, T_ARRAY,
         [] { push_int_range_type(1, 9), push_type(T_ARRAY); }, 1},
        {"an assign leaves its inner type unpopped",
         [] { push_type(T_FLOAT), push_type(T_ARRAY), push_assign_type_node('2'); }, T_ARRAY,
         [] { push_type(T_FLOAT), push_type(T_ARRAY); }, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        push_type_mark();
        r.build();
        pop_type_stack(r.expected);
        vesk_type *got = joined_entries(r.entries);
        push_type_mark();
        r.left();
        vesk_type *want = joined_entries(r.entries);
        // Interning makes equal stacks yield the same node. got must stay alive until this
        // comparison, since a freed node's address could be used again.
        EXPECT_EQ(got, want);
        drop_type_ref(got);
        drop_type_ref(want);
    }
    // A leaf leaves nothing.
    push_type_mark();
    push_type(T_FLOAT);
    pop_type_stack(T_ARRAY);
    // pop_type_mark returns the number of entries above the mark it removes.
    EXPECT_EQ(pop_type_mark(), 0);

    drop_type_ref(any_type_string);
    any_type_string = nullptr;
    EXPECT_EQ(list_name->refs, 1);
    debug_free_string(list_name);
}

TEST_F(Types, MarksCountAndReleaseEntries) {
    vesk_type *t = make_leaf(T_FLOAT);
    push_type_mark(); // kept to the end
    push_type_mark();
    push_existing_type(t);
    push_type_mark();
    push_existing_type(t);
    push_existing_type(t);
    EXPECT_EQ(t->refs, 4);
    // Releases the two entries above the latest mark, taking the count from 4 to 2, and leaves a
    // mark in place for the next push.
    discard_types_and_remark();
    EXPECT_EQ(t->refs, 2);
    push_existing_type(t);
    EXPECT_EQ(pop_type_mark(), 1);
    // Removing a mark keeps its entries, which then count towards the mark below: one pushed there
    // plus the one just counted.
    EXPECT_EQ(pop_type_mark(), 2);
    push_type_mark();
    EXPECT_EQ(pop_type_mark(), 0);
    EXPECT_EQ(t->refs, 3);
    // Two entries still lie above the first mark. Releasing them leaves the reference of the test.
    type_stack_pop_to_mark();
    EXPECT_EQ(t->refs, 1);
    drop_type_ref(t);
}

TEST_F(Types, FindTypeSearchesDepthFirst) {
    vesk_string *name = debug_make_shared_string("n");
    push_type_mark();
    push_int_range_type(2, 2);
    push_int_range_type(1, 1);
    push_type(T_TUPLE);
    push_int_range_type(3, 3);
    push_type(T_ARRAY);
    push_name_type_node(name);
    push_type(T_MAPPING); // mapping({ n = array(int(3..3)) } : [int(1..1), int(2..2)])
    vesk_type *t = pop_unfinished_type();
    // Static because the callback has to be a plain function without captures, and cleared because
    // its contents outlive a run of the test.
    static std::vector<INT_TYPE> seen;
    seen.clear();
    vesk_type *found = find_type(t, [](vesk_type *node) -> vesk_type * {
        if (node->kind != T_INT) return nullptr;
        seen.push_back(INT_TYPE(node->car.number));
        return node->car.number == 1 ? node : nullptr;
    });
    // The result is borrowed from t, so it gets no drop of its own.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->car.number, 1);
    // The car is searched before the cdr: 3 lies under the name and array in the mapping's car,
    // then comes 1. The match ends the search, so 2 is not visited.
    EXPECT_EQ(seen, (std::vector<INT_TYPE>{3, 1}));
    EXPECT_EQ(find_type(t, [](vesk_type *) -> vesk_type * { return nullptr; }), nullptr);
    drop_type_ref(t);
    debug_free_string(name);
}

// Tags that are no value kind, such as T_OR, and numbers outside the range, such as -1 and 100000,
// must give "unknown" as well.
TEST(TypeNames, ValueKindsHaveNames) {
    struct {
        int tag;
        const char *name;
    } rows[] = {{T_INT, "int"},         {T_FLOAT, "float"},     {T_ZERO, "zero"},
                {T_ARRAY, "array"},     {T_MAPPING, "mapping"}, {T_MULTISET, "multiset"},
                {T_OBJECT, "object"},   {T_FUNCTION, "function"}, {T_PROGRAM, "program"},
                {T_STRING, "string"},   {T_TYPE, "type"},       {T_VOID, "void"},
                {T_MIXED, "mixed"},     {T_FREE, "unknown"},    {7, "unknown"},
                {T_OR, "unknown"},      {-1, "unknown"},        {100000, "unknown"}};
    for (auto &r : rows) EXPECT_STREQ(get_name_of_type(r.tag), r.name) << r.tag;
}

namespace {
void mark_overflow() {
    for (int i = 0; i < 6250; i++) push_type_mark();
    // Printed once the permitted marks are in place. The expected output starts with this text, so
    // an overflow that came too early would fail the test.
    fputs("6250 marks\n", stderr);
    push_type_mark();
}
void type_stack_overflow() {
    for (int i = 0; i < 100000; i++) push_type(T_FLOAT);
    fputs("100000 entries\n", stderr);
    push_type(T_FLOAT);
}
void unexpected_length() {
    push_type_mark();
    push_type(T_FLOAT);
    push_type(T_FLOAT);
    pop_unfinished_type();
}
void unhandled_kind() {
    // Interned directly because push_type ends the process for kinds it does not support.
    push_existing_type(intern_type_node(100, {}, {}, TYPE_FLAGS_NONE));
    pop_type_stack(T_ARRAY);
}
} // namespace

TEST(TypesDeathTest, MisuseOfTheStacksIsFatal) {
    // EXPECT_EXIT runs its statement in a child process, so a stack ruined there does not affect
    // later tests. The line number is matched as a pattern so that edits to the source do not
    // break the test.
    const char *at = "vesk_types.cpp:[0-9]+: Fatal error:\n";
    EXPECT_EXIT(mark_overflow(), ExitedWithCode(250),
                std::string("6250 marks\n") + at + "Type mark stack overflow.\n");
    EXPECT_EXIT(pop_type_mark(), ExitedWithCode(250), std::string(at) + "Type mark stack underflow\n");
    EXPECT_EXIT(type_stack_overflow(), ExitedWithCode(250),
                std::string("100000 entries\n") + at + "Type stack overflow.\n");
    EXPECT_EXIT(unexpected_length(), ExitedWithCode(250), "pop_unfinished_type\\(\\): Unexpected len: 2\n");
    EXPECT_EXIT(pop_type_stack(T_ARRAY), ExitedWithCode(250), std::string(at) + "Type stack underflow\n");
    EXPECT_EXIT(push_type(T_ARRAY), ExitedWithCode(250), "Type stack underflow\n");
    EXPECT_EXIT(push_type(T_MAPPING), ExitedWithCode(250), "Type stack underflow\n");
    EXPECT_EXIT(push_scope_type_node(0), ExitedWithCode(250), "Type stack underflow\n");
    EXPECT_EXIT(push_type(T_INT), ExitedWithCode(250), "Unsupported argument to push_type\\(\\): 0\n");
    EXPECT_EXIT(push_type(T_NAME), ExitedWithCode(250), "Unsupported argument to push_type\\(\\): 241\n");
}

TEST(TypesDeathTest, UnhandledNodeKindRaises) {
    // This is a raised error, not a fatal one: without a recovery context it ends the process with
    // 99 instead of 250.
    EXPECT_EXIT(unhandled_kind(), ExitedWithCode(99),
                "No error recovery context!\npop_type_stack\\(\\): Unhandled node type: %d\n");
}
