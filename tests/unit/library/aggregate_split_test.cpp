// The optimiser hook of aggregate: long argument lists split into a sum of
// shorter calls, spliced arrays standing between the groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "library/value_builtins.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"

namespace {

// Drops all arguments but the first, which stays on the stack as the result: of 3 values it pops
// 2. The tests look only at the tree, so no real sum is needed.
void plus(int args) { pop_n_elems(args - 1); }

class AggregateSplitTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        init_program_support();
        init_builtin_efuns();
        // The expected trees are calls of `+, so an efun of that name is registered here.
        add_efun("`+", plus, "function(mixed...: mixed)", 0);
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
    void SetUp() override { debug_start_new_program(__LINE__, "split.cpp"); }
    // Nodes are built while a program is open, so each test ends the one SetUp started. There may
    // be no program to free, and the base class is torn down last.
    void TearDown() override {
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

// The arguments in order: 'i' a plain integer, 's' a spliced array.
node_s *call_of(const std::string &arguments) {
    node_s *list = nullptr;
    for (char a : arguments) {
        node_s *argument = a == 's' ? make_node(F_PUSH_ARRAY, make_int_node(7), nullptr) : make_int_node(1);
        // The list grows to the left: three arguments become a list of the first two, joined with
        // the third. A single argument stands alone without a list node, and an empty string gives
        // a null list.
        list = list ? make_node(F_ARG_LIST, list, argument) : argument;
    }
    return make_efun_call_node("aggregate", list);
}

// Visits the left branch before the right, so the arguments come out in order however the list
// nodes are nested.
void flatten(node_s *n, std::vector<node_s *> &out) {
    if (!n) return;
    if (n->kind == F_ARG_LIST) {
        flatten(CAR(n), out);
        flatten(CDR(n), out);
        return;
    }
    out.push_back(n);
}

std::string name_of_call(node_s *n) {
    // The checks run from the outside in, since each makes the next access valid: only a call has
    // a function node, and only a constant function has a name.
    if (n->kind != F_APPLY || CAR(n)->kind != F_CONSTANT || CAR(n)->u.sval.type != T_FUNCTION) return "?";
    return text_of(CAR(n)->u.sval.u.efun->name);
}

// The operands of the sum: "aggregate/N" for a call of N arguments, "array"
// for a spliced array; "unchanged" when the hook declines.
std::string shape_of_split(node_s *call) {
    node_s *r = reinterpret_cast<node_s *>(split_large_aggregate(reinterpret_cast<node *>(call)));
    if (!r) return "unchanged";
    std::string shape = name_of_call(r) + ":";
    std::vector<node_s *> operands;
    flatten(CDR(r), operands);
    for (node_s *op : operands) {
        if (op->kind == F_APPLY) {
            std::vector<node_s *> arguments;
            flatten(CDR(op), arguments);
            shape += " " + name_of_call(op) + "/" + std::to_string(arguments.size());
            // The shorter calls are expected to share the function node of the original call. A
            // copy would add this text and fail the comparison.
            if (CAR(op) != CAR(call)) shape += "(own function node)";
        } else {
            // A spliced array stands in the sum as its bare expression, here the constant 7,
            // without the F_PUSH_ARRAY node around it.
            shape += op->kind == F_CONSTANT ? " array" : " ?";
        }
    }
    // Frees only the new tree; the original call stays with the caller, which releases it
    // separately.
    release_node(r);
    return shape;
}

TEST_F(AggregateSplitTest, LongCallsBecomeSums) {
    // 32 plain arguments stay together and 33 split into 32 and 1; 70 give 32, 32 and 6. A spliced
    // array weighs more than a plain argument: 16 + 1 + 15 is also 32 arguments, yet that call is
    // split around the array.
    const struct {
        std::string arguments;
        const char *shape;
    } cases[] = {
        {std::string(32, 'i'), "unchanged"},
        {"ss", "unchanged"},
        {std::string(33, 'i'), "`+: aggregate/32 aggregate/1"},
        {std::string(16, 'i') + "s" + std::string(15, 'i'), "`+: aggregate/16 array aggregate/15"},
        {std::string(70, 'i'), "`+: aggregate/32 aggregate/32 aggregate/6"},
        {"sss", "`+: array array array"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        node_s *call = call_of(c.arguments);
        EXPECT_EQ(shape_of_split(call), c.shape);
        release_node(call);
    }
}

} // namespace
