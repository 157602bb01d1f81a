// Questions about subtrees: values left, argument slots, calls of a given
// built-in, truth of constants, structural equality, the try-optimise sweep,
// and the variable dependencies between two subtrees.
#include <gtest/gtest.h>

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/variable_usage.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/array_stack.h"
#include "support/class_support.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// Asks questions about small hand-made trees and compares the answers with tables. Short helpers
// build the trees out of locals, globals, assignments, sequences and conditions, and the functions
// registered at setup differ just in name, return type and side-effect flag, which is what the
// queries look at. Most tests walk their rows, ask, and release the row's trees. Dependency
// queries take two subtrees in order of execution: the first may write, the second may read. The
// last test works on the usage records themselves, without a tree.
void nothing(int args) { pop_n_elems(args); }

class TreeQueries : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        // The four share one body, as the trees are examined and not run. quiet returns void and
        // value an int, for counting results; noisy differs from value by its side-effect flag
        // alone, for the dependency tests; aggregate is there for its name, which
        // describe_call_target treats specially.
        add_efun("quiet", nothing, "function(mixed...: void)", 0);
        add_efun("value", nothing, "function(mixed...: int)", 0);
        add_efun("noisy", nothing, "function(mixed...: int)", OPT_SIDE_EFFECT);
        add_efun("aggregate", nothing, "function(mixed...: array)", 0);
    }
    void SetUp() override { debug_start_new_program(__LINE__, "tree.cpp"); }
    void TearDown() override {
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

node_s *num(int i) { return make_int_node(i); }
// Either operand may be null, which gives a list with an empty place.
node_s *args(node_s *a, node_s *b) { return make_node(F_ARG_LIST, a, b); }
// A leaf holding two numbers (an external or get/set variable, a this node).
node_s *numbers_node(uint16_t kind, int32_t a, int32_t b) {
    node_s *n = new_node();
    n->kind = kind;
    n->u.integer.a = a;
    n->u.integer.b = b;
    // Filled in by hand because new_node knows nothing about the kind; the flag keeps the node
    // from passing as a constant.
    n->node_info = n->tree_info = OPT_NOT_CONST;
    return n;
}
// Local `number` at lexical depth `depth`.
node_s *local(int number, int depth = 0) { return numbers_node(F_LOCAL, number, depth); }
// The first number is the same for each global made here, so two of them differ by the second
// number alone.
node_s *global(int number) { return numbers_node(F_EXTERNAL, 7, number); }

// The value comes first and the target second: assign(local(1), local(0)) stands for x = y, with x
// as local 0 and y as local 1.
node_s *assign(node_s *value, node_s *target) { return make_node(F_ASSIGN, value, target); }
node_s *seq(node_s *a, node_s *b) { return make_node(F_COMMA_EXPR, a, b); }
node_s *cond(node_s *c, node_s *yes, node_s *no) {
    // The two alternatives share the second operand, joined by an F_COLON node.
    return make_node(F_QUESTION, c, make_node(F_COLON, yes, no));
}

// The node with the type that type checking gives it.
node_s *typed(node_s *n, vesk_type *t) {
    // The new reference is taken before the old one is dropped; if t is already the node's type,
    // the other order could free it in between.
    add_type_ref(t);
    if (n->type) drop_type_ref(n->type);
    n->type = t;
    return n;
}

TEST_F(TreeQueries, CountNodeValues) {
    // Used for both operands of one list below. Values are counted by place and not by record, so
    // the single node gives 2.
    node_s *twice = num(4);
    // Lists and sequences add up their parts, so seq(1, seq(2, 3)) gives 3. A condition gives what
    // is certain on either path: two values against one is 1. A single splice makes the whole
    // count -1, however deep it lies, because its length is not known from the tree. Whether a
    // call or an assignment leaves a value depends on its type, which is why typed sets it.
    struct {
        const char *what;
        node_s *tree;
        int count;
    } rows[] = {
        {"empty", nullptr, 0},
        {"three expressions", args(args(num(1), num(2)), local(0)), 3},
        {"a splice anywhere", args(num(1), args(make_node(F_PUSH_ARRAY, local(0), nullptr), num(2))), -1},
        {"a void native call", typed(make_efun_call_node("quiet", num(1)), void_type_string), 0},
        {"a native call with a value", typed(make_efun_call_node("value", num(1)), int_type_string), 1},
        {"a void expression", typed(make_node(F_ASSIGN, num(1), local(0)), void_type_string), 0},
        {"a cast to void", make_cast_node(void_type_string, num(1)), 0},
        {"the smaller alternative", cond(local(0), args(num(1), num(2)), num(3)), 1},
        {"one record as both operands", args(twice, share_node(twice)), 2},
        {"a return", make_node(F_RETURN, num(1), nullptr), 0},
        {"a sequence", seq(num(1), seq(num(2), num(3))), 3},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(count_node_values(r.tree), r.count);
        // The first row has no tree, so this also relies on release_node accepting null.
        release_node(r.tree);
    }
}

TEST_F(TreeQueries, ArgumentSlotsLookThroughListsAndSkipEmptyOperands) {
    // The two empty places take no number: slot 0 is 10, slot 1 is 11 and slot 2 is 12, so slot 3
    // does not exist.
    node_s *list = args(args(num(10), nullptr), args(nullptr, args(num(11), num(12))));
    for (int i = 0; i < 3; i++) {
        // The result is the address of the pointer inside the list and not the node, so one more
        // dereference is needed below.
        node_s **slot = node_argument_slot(&list, i);
        ASSERT_NE(slot, nullptr) << i;
        EXPECT_EQ((*slot)->u.sval.u.integer, 10 + i);
    }
    EXPECT_EQ(node_argument_slot(&list, 3), nullptr);
    release_node(list);
}

TEST_F(TreeQueries, BuiltinCallArgumentsOnlyForThatBuiltin) {
    node_s *call = make_efun_call_node("value", args(num(1), num(2)));
    node_s *other = make_efun_call_node("quiet", num(1));
    // Taken out of the call's own function constant, since the query compares against this
    // callable and not against a name.
    const callable *value = CAR(call)->u.sval.u.efun;
    // The result is the address of the operand itself, so a caller could put other arguments in
    // its place.
    EXPECT_EQ(get_builtin_call_args(call, value), &call->u.node.cdr);
    EXPECT_EQ(get_builtin_call_args(other, value), nullptr);
    EXPECT_EQ(get_builtin_call_args(num(1), value), nullptr); // not a call
    release_node(call);
    release_node(other);
}

TEST_F(TreeQueries, TruthOfConstants) {
    vesk_string *text = make_shared_string("");
    struct {
        const char *what;
        node_s *node;
        // Two separate answers, because both can be 0: a variable or a missing node is neither
        // known to be true nor known to be false. Of the numbers, integer zero is false, but the
        // float 0.0 is true.
        int is_true, is_false;
    } rows[] = {
        {"zero", num(0), 0, 1},
        {"a non-zero integer", num(-3), 1, 0},
        {"a float zero", make_float_node(0.0), 1, 0},
        {"an empty string", make_string_node(text), 1, 0},
        {"a variable", local(0), 0, 0},
        {"nothing", nullptr, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(node_is_true(r.node), r.is_true);
        EXPECT_EQ(node_is_false(r.node), r.is_false);
        release_node(r.node);
    }
    free_string(text);
}

TEST_F(TreeQueries, StructuralEquality) {
    // Each call makes an array of its own, so two equal ones can only be matched by their
    // contents. The node keeps the array alive after the local reference is freed.
    auto array_node = [](int a, int b) {
        push_int(a);
        push_int(b);
        array *arr = aggregate_array(2);
        svalue v = {T_ARRAY, 0, {.array = arr}};
        node_s *n = make_constant_node(&v);
        free_array(arr);
        return n;
    };
    // Both numbers of a leaf count: local 2 at depth 1 is not local 2 at depth 0. Constants must
    // agree in type as well as value, so 1 and 1.0 differ, and calls must have equal arguments in
    // the same order.
    struct {
        const char *what;
        node_s *a, *b;
        bool equal;
    } rows[] = {
        {"one local at one depth", local(2, 1), local(2, 1), true},
        {"one local at two depths", local(2, 1), local(2, 0), false},
        {"equal arrays", array_node(1, 2), array_node(1, 2), true},
        {"different arrays", array_node(1, 2), array_node(1, 3), false},
        {"an integer and a float", num(1), make_float_node(1.0), false},
        {"equal calls", make_efun_call_node("value", args(local(0), num(1))),
         make_efun_call_node("value", args(local(0), num(1))), true},
        {"calls with other arguments", make_efun_call_node("value", args(local(0), num(1))),
         make_efun_call_node("value", args(num(1), local(0))), false},
        {"one external", global(3), global(3), true},
        {"two externals", global(3), global(4), false},
        // A this node holds numbers, not operands: they decide.
        {"the object as two inherits", numbers_node(F_THIS, 7, 0), numbers_node(F_THIS, 7, 1), false},
        {"an operand against none", make_node(F_RETURN, num(1), nullptr), make_node(F_RETURN, nullptr, nullptr),
         false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(nodes_equal(r.a, r.b), r.equal);
        // Asked both ways round, since a missing operand could be handled on one side only.
        EXPECT_EQ(nodes_equal(r.b, r.a), r.equal);
        release_node(r.a);
        release_node(r.b);
    }
    // Two missing trees are equal, although a missing operand against a present one is not.
    EXPECT_TRUE(nodes_equal(nullptr, nullptr));
}

TEST_F(TreeQueries, DescriptionsOfCallTargets) {
    vesk_string *foo = make_shared_string("foo");
    node_s *array_constant = [] {
        array *arr = aggregate_array(0);
        svalue v = {T_ARRAY, 0, {.array = arr}};
        node_s *n = make_constant_node(&v);
        free_array(arr);
        return n;
    }();
    // Kept so that a row can share its function constant, the form in which a built-in appears as
    // a call target.
    node_s *native_call = make_efun_call_node("value", nullptr);
    // Nothing but the kind is set, because the expected text depends on nothing else.
    node_s *trampoline = new_node();
    trampoline->kind = F_TRAMPOLINE;
    // Some targets are described through what they contain. A cast gives the text of its operand,
    // and a call of aggregate that of its first argument, or "empty array" if there is none.
    // Indexing with a constant string gives that string, while a name held in a local is only
    // known at run time. An external with -1 as its second number is "this".
    struct {
        node_s *target;
        const char *text;
    } rows[] = {
        {nullptr, "NULL"},
        {share_node(CAR(native_call)), "value"},
        {array_constant, "array call"},
        {num(1), "`() (function call)"},
        {trampoline, "trampoline function"},
        {local(0), "local variable"},
        {numbers_node(F_EXTERNAL, 7, -1), "this"},
        {numbers_node(F_GET_SET, 12345, 0), "external symbol"},
        {make_node(F_INDEX, local(0), make_string_node(foo)), "foo"},
        {make_node(F_ARROW, local(0), local(1)), "dynamically resolved function"},
        {make_cast_node(int_type_string, local(0)), "local variable"},
        {make_efun_call_node("aggregate", args(local(0), num(1))), "local variable"},
        {make_efun_call_node("aggregate", nullptr), "empty array"},
        {make_efun_call_node("value", local(0)), "returned value"},
        {make_node(F_RETURN, num(1), nullptr), "unknown function"},
    };
    for (auto &r : rows) {
        vesk_string *d = describe_call_target(r.target);
        EXPECT_STREQ(d->str, r.text);
        // The caller owns the description, even where the text is a fixed phrase.
        free_string(d);
        release_node(r.target);
    }
    release_node(native_call);
    free_string(foo);
}

TEST_F(TreeQueries, ClearTryOptimizeReachesEveryNode) {
    node_s *inner = make_cast_node(int_type_string, local(0));
    node_s *tree = args(make_cast_node(int_type_string, inner), num(1));
    // The casts come with the flag, but the list does not, so it is set by hand to give the root
    // something to clear.
    tree->node_info |= OPT_TRY_OPTIMIZE;
    tree->tree_info |= OPT_TRY_OPTIMIZE;
    // Without this the checks below could pass on a tree that never had the flag on its inner
    // nodes.
    ASSERT_TRUE(inner->node_info & OPT_TRY_OPTIMIZE);
    clear_try_optimize(tree);
    // Follows the tree from the list through the casts to the local inside, so a sweep that
    // stopped early would be noticed.
    for (node_s *n : {tree, CAR(tree), inner, CAR(inner)}) {
        EXPECT_FALSE(n->node_info & OPT_TRY_OPTIMIZE) << n->kind;
        EXPECT_FALSE(n->tree_info & OPT_TRY_OPTIMIZE) << n->kind;
    }
    release_node(tree);
}

TEST_F(TreeQueries, DependenciesOnWrites) {
    // The first tree runs before the second, and the answer is whether the second may read
    // something the first may have written. A write inside the second tree hides the earlier one
    // only if it is certain to happen: both branches writing x gives false, but one branch, or a
    // switch body that may be skipped, gives true.
    struct {
        const char *what;
        // Writing an element counts as writing the whole variable. A call with side effects may
        // change globals but not the locals of the function it is called from, so noisy affects
        // global 6 and not local 0.
        node_s *a, *b;
        // Marks are kept in blocks of 2048. Global 4000 is mark 1952 of block 1, and 4000 - 2048 =
        // 1952 is the same mark of block 0, so the last row is false only if the block number is
        // compared too.
        bool depends;
    } rows[] = {
        {"x = y; then x read", assign(local(1), local(0)), local(0), true},
        {"x = y; then y read", assign(local(1), local(0)), local(1), false},
        {"x = y; then a constant", assign(local(1), local(0)), num(1), false},
        {"a local of another depth", assign(local(1), local(0)), local(0, 1), false},
        {"x written by b before it reads it", assign(local(1), local(0)), seq(assign(num(1), local(0)), local(0)),
         false},
        {"x written by b in one branch only", assign(local(1), local(0)),
         seq(cond(local(2), assign(num(1), local(0)), num(0)), local(0)), true},
        {"x written in both branches", assign(local(1), local(0)),
         seq(cond(local(2), assign(num(1), local(0)), assign(num(2), local(0))), local(0)), false},
        {"x written in a switch body", assign(local(1), local(0)),
         seq(make_node(F_SWITCH, local(2), assign(num(1), local(0))), local(0)), true},
        {"x incremented", make_node(F_INC, local(0), nullptr), local(0), true},
        {"x added to in place", make_node(F_ADD_EQ, local(0), num(1)), local(0), true},
        {"x appended to", make_node(F_APPEND_ARRAY, local(0), local(1)), local(0), true},
        {"an element of x written", assign(num(1), make_node(F_INDEX, local(0), num(0))), local(0), true},
        {"an element of x read", make_node(F_INDEX, local(0), num(0)), local(0), false},
        {"a global written", assign(num(1), global(5)), global(5), true},
        {"another global written", assign(num(1), global(5)), global(6), false},
        {"a call with side effects", make_efun_call_node("noisy", num(1)), global(6), true},
        {"a call with side effects, a local read", make_efun_call_node("noisy", num(1)), local(0), false},
        {"a call without side effects", make_efun_call_node("value", num(1)), global(6), false},
        // Variable numbers beyond one block of marks stay apart.
        {"a far global", assign(num(1), global(4000)), global(4000), true},
        {"a global one block below it", assign(num(1), global(4000)), global(4000 - 2048), false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(node_depends_on_writes(r.a, r.b), r.depends);
        // The wider query agrees in each of these rows, since none of the second trees is flagged
        // as depending on outer state.
        EXPECT_EQ(node_depends_on(r.a, r.b), r.depends);
        release_node(r.a);
        release_node(r.b);
    }
    node_s *x = local(0);
    EXPECT_FALSE(node_depends_on(x, nullptr));
    EXPECT_FALSE(node_depends_on(nullptr, x));
    release_node(x);
}

TEST_F(TreeQueries, OuterStateMakesADependency) {
    node_s *a = local(3), *b = local(4);
    // Locals 3 and 4 have nothing to do with each other, so the flag alone causes the dependencies
    // expected below.
    b->tree_info |= OPT_EXTERNAL_DEPEND;
    EXPECT_TRUE(node_depends_on(a, b));
    // This query looks at actual writes and ignores the flag, which is where it parts from
    // node_depends_on.
    EXPECT_FALSE(node_depends_on_writes(a, b));
    EXPECT_TRUE(assignment_depends_on(a, b));
    release_node(a);
    release_node(b);
}

TEST_F(TreeQueries, AssignmentDependencies) {
    // The first tree is the bare target and not an assignment; the query treats it as written.
    // Assigning to an element of x therefore conflicts with any read of x.
    struct {
        const char *what;
        node_s *lvalue, *b;
        bool depends;
    } rows[] = {
        {"x and a read of x", local(0), make_efun_call_node("value", local(0)), true},
        {"x and a read of y", local(0), make_efun_call_node("value", local(1)), false},
        {"an element of x and a read of x", make_node(F_INDEX, local(0), local(1)), local(0), true},
        {"a global and a read of a local", global(2), local(0), false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(assignment_depends_on(r.lvalue, r.b), r.depends);
        release_node(r.lvalue);
        release_node(r.b);
    }
}

TEST_F(TreeQueries, CopyVarsCopiesEveryRecord) {
    // The third value is the block number. The locals get one record and the externals a chain of
    // two, so a copy that took only the head would lose block 1.
    scope_marks *local_record = new scope_marks{nullptr, 0, 0, {}};
    scope_marks *second = new scope_marks{nullptr, 7, 1, {}};
    scope_marks *first = new scope_marks{second, 7, 0, {}};
    local_record->marks[5] = MARK_USED;
    second->marks[2] = MARK_BLOCKED;
    variable_usage usage = {MARK_USED, local_record, first};
    variable_usage copy;
    copy_vars(&copy, &usage);
    EXPECT_EQ(copy.outside_state, MARK_USED);
    // The copy must have records of its own with the same marks. If it shared them, free_vars
    // below would free the originals, which are deleted again at the end.
    ASSERT_NE(copy.locals, local_record);
    EXPECT_EQ(copy.locals->marks[5], MARK_USED);
    EXPECT_EQ(copy.locals->next, nullptr);
    ASSERT_NE(copy.externals, first);
    // Must hold before the second record is read below, hence ASSERT.
    ASSERT_NE(copy.externals->next, nullptr);
    EXPECT_NE(copy.externals->next, second);
    EXPECT_EQ(copy.externals->next->block, 1);
    EXPECT_EQ(copy.externals->next->marks[2], MARK_BLOCKED);
    // Frees the copied records and clears the pointer to them; the originals stay valid and are
    // deleted one by one.
    free_vars(&copy);
    EXPECT_EQ(copy.locals, nullptr);
    delete local_record;
    delete first;
    delete second;
}

} // namespace
