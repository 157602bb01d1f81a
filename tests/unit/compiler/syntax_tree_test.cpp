// Syntax-tree nodes: operators made into calls, flags of the constructors,
// sharing, release, the double-free check and the sweep after errors; the
// node-kind table.
#include <gtest/gtest.h>

#include "compiler/compiler_messages.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "types/literal_types.h"

namespace {

// Builds nodes with the tree constructors inside an open program, then checks their kinds, flags,
// links and reference counts before giving them back. The function here is registered under two
// operator names, so that operator nodes have something to become calls of. SetUp opens the
// program and TearDown ends it around each test. Two tests count the nodes still alive and expect
// zero, so a node left behind by an earlier test in the same process would make them fail.
void plus(int args) { pop_n_elems(args - 1); }

class SyntaxTreeTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        // The operator nodes for F_ADD and F_NOT are turned into calls of the functions with these
        // names, so both must exist before such a node is made.
        add_efun("`+", plus, "function(mixed...: mixed)", 0);
        add_efun("`!", plus, "function(mixed: int)", 0);
    }
    void SetUp() override { debug_start_new_program(__LINE__, "tree.cpp"); }
    void TearDown() override {
        program *p = debug_end_program();
        // Ending the program may give no program, so there is not always one to free.
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

TEST_F(SyntaxTreeTest, AnOperatorBecomesACallOfItsFunction) {
    node_s *sum = make_node(F_ADD, make_int_node(1), make_int_node(2));
    ASSERT_EQ(sum->kind, F_APPLY);
    ASSERT_EQ(CAR(sum)->kind, F_CONSTANT);
    EXPECT_EQ(CAR(sum)->u.sval.type, T_FUNCTION);
    EXPECT_EQ(CDR(sum)->kind, F_ARG_LIST);
    // The link back to the call must be set along with the operand.
    EXPECT_EQ(CDR(sum)->parent, sum);
    node_s *negation = make_node(F_NOT, make_int_node(1), nullptr);
    EXPECT_EQ(CDR(negation)->kind, F_CONSTANT); // the operand alone
    release_node(sum);
    release_node(negation);
}

TEST_F(SyntaxTreeTest, ConstructorsSetTheirFlags) {
    // node_info describes the node itself and tree_info the subtree. An argument list over an
    // integer has 0 of its own but takes 0x4000 from the operand. The two are not simply merged: a
    // cast to int holds 0x0010 itself, while its tree shows 0x4000 alone.
    struct {
        node_s *node;
        uint16_t node_info, tree_info;
    } rows[] = {
        {make_node(F_RETURN, make_node(F_ASSIGN, make_int_node(1), make_int_node(2)), nullptr), 0x0210, 0x0210},
        {make_node(F_BREAK, nullptr, nullptr), 0x0100, 0x0100},
        {make_node(F_CASE, make_int_node(1), nullptr), 0x0050, 0x0050},
        {make_node(F_ARG_LIST, make_int_node(1), nullptr), 0, 0x4000},
        {make_node(F_COLON, nullptr, nullptr), 0x2000, 0x2000},
        {make_node(F_UNDEFINED, nullptr, nullptr), 0x0024, 0x0024},
        {make_int_node(3), 0, 0x4000},
        {make_cast_node(object_type_string, make_int_node(1)), 0x0014, 0x4000},
        {make_cast_node(int_type_string, make_int_node(1)), 0x0010, 0x4000},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.node->kind);
        EXPECT_EQ(r.node->node_info, r.node_info);
        EXPECT_EQ(r.node->tree_info, r.tree_info);
        release_node(r.node);
    }
}

TEST_F(SyntaxTreeTest, ACastToVoidIsAPop) {
    node_s *n = make_cast_node(void_type_string, make_int_node(1));
    EXPECT_EQ(n->kind, F_POP_VALUE);
    // Compares pointers, so the node must carry the shared void type itself and not an equal one.
    EXPECT_EQ(n->type, void_type_string);
    release_node(n);
}

TEST_F(SyntaxTreeTest, SharedNodesLiveUntilTheirLastRelease) {
    node_s *leaf = make_int_node(5);
    // The constructor takes over the references it is given. leaf starts with one, share_node
    // makes it two, and releasing the tree gives back the tree's one, leaving this test's own.
    node_s *tree = make_node(F_COMMA_EXPR, share_node(leaf), make_int_node(6));
    EXPECT_EQ(leaf->refs, 2u);
    release_node(tree);
    EXPECT_EQ(leaf->refs, 1u);
    EXPECT_EQ(leaf->kind, F_CONSTANT);
    release_node(leaf);
}

TEST_F(SyntaxTreeTest, AVeryDeepTreeIsReleasedWithoutRecursion) {
    node_s *tree = make_int_node(0);
    // Each round puts the tree so far under a new node, 200000 levels in all; a release that
    // called itself for each level could exhaust the stack.
    for (int i = 0; i < 200000; i++) tree = make_node(F_COMMA_EXPR, tree, nullptr);
    release_node(tree);
    size_t num, bytes;
    count_memory_in_node_ss(&num, &bytes);
    EXPECT_EQ(num, 0u);
}

TEST_F(SyntaxTreeTest, ReleasingANodeTwiceIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the nodes it leaves behind do not show in the
    // counts of other tests.
    EXPECT_DEATH(
        {
            node_s *keeper = make_int_node(0); // keeps the record's page in use
            node_s *n = make_int_node(1);
            release_node(n);
            (void)keeper;
            release_node(n);
        },
        "Freeing node again!\n");
}

TEST_F(SyntaxTreeTest, NodesLeftAfterErrorsAreSweptOnce) {
    node_s *shared = make_int_node(1);
    // shared ends up under two separate roots with two references, so the sweep meets it twice and
    // must free it once.
    node_s *a = make_node(F_COMMA_EXPR, share_node(shared), make_int_node(2));
    (void)a; // dropped by a failed rule
    make_node(F_COMMA_EXPR, shared, nullptr);
    // Marks the compilation as failed, the state in which leftover nodes are expected; the sweep
    // sets it back to 0.
    cumulative_parse_error = 1;
    free_all_nodes();
    EXPECT_EQ(cumulative_parse_error, 0);
    size_t num, bytes;
    count_memory_in_node_ss(&num, &bytes);
    EXPECT_EQ(num, 0u);
}

TEST_F(SyntaxTreeTest, TheTableHoldsTheKindsOfTrees) {
    for (int kind : std::initializer_list<int>{F_VAL_LVAL_PAIR, F_VAL_LVAL, F_CONSTANT, F_AUTO_MAP, F_ADD, F_VERSION})
        EXPECT_TRUE(is_tree_node_kind(kind)) << kind;
    for (int kind : {0, 509, 537, 542, 547})
        EXPECT_FALSE(is_tree_node_kind(kind)) << kind;
    // F_THIS is not terminal although its nodes hold numbers, so this answer alone does not tell
    // whether a node has operands.
    EXPECT_FALSE(node_kind_is_terminal(F_THIS));
    EXPECT_TRUE(node_kind_is_terminal(F_CONSTANT));
}
} // namespace
