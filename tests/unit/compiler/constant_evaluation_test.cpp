// Compile-time evaluation inside a real compilation: which calls are folded
// into their values, and what evaluation leaves in the program.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compilation.h"
#include "compiler/constant_evaluation.h"
#include "compiler/parser.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "runtime/opcodes.h"
#include "support/compiler_support.h"
#include "support/compilation_support.h"
#include "strings/stralloc.h"

namespace {
// Builds call nodes by hand while a compilation is under way and checks what compile-time
// evaluation makes of them. The bodies given to compile_with act in the second pass only and hand
// their findings out through static variables, which are checked after the compilation has ended.
// One test looks at the kind of node that folding returns, the other at the sizes of the program's
// code and constants around an evaluation.
class ConstantEvaluation : public CompilerTest {};

// Nests the list to the left: ints({1, 2, 3}) is a list of the list (1, 2) and 3. A single value
// is its bare integer node, and no values give null.
node_s *ints(std::initializer_list<int> values) {
    node_s *list = nullptr;
    for (int v : values) list = list ? make_node(F_ARG_LIST, list, make_int_node(v)) : make_int_node(v);
    return list;
}

// Gives back its own reference to the string once the node is made, so the caller has only the
// node to release.
node_s *text(const char *s) {
    vesk_string *v = debug_make_shared_string(s);
    node_s *n = make_string_node(v);
    free_string(v);
    return n;
}

// call is a function rather than a finished node, so that the node is built inside the running
// compilation.
struct fold_case {
    const char *text;
    node_s *(*call)();
    bool folds;
};

// Calls whose value depends on the time zone or on a codec stay calls; the
// others become their values.
TEST_F(ConstantEvaluation, FoldsOnlyCallsThatMayRunAtCompileTime) {
    const fold_case cases[] = {
        {"`+(1, 2)", [] { return make_efun_call_node("`+", ints({1, 2})); }, true},
        {"gmtime(0)", [] { return make_efun_call_node("gmtime", ints({0})); }, true},
        {"mktime(0, 0, 0, 1, 0, 100)", [] { return make_efun_call_node("mktime", ints({0, 0, 0, 1, 0, 100})); }, false},
        {"encode_value(1)", [] { return make_efun_call_node("encode_value", ints({1})); }, false},
        {"decode_value(encode_value(1))",
         [] { return make_efun_call_node("decode_value", make_efun_call_node("encode_value", ints({1}))); }, false},
    };
    for (const fold_case &c : cases) {
        static const fold_case *current;
        static int kind;
        current = &c;
        // Stays -1 if the body never gets to the second pass, and then one of the two checks below
        // fails; a null node gives 0 instead.
        kind = -1;
        compilation_support::compile_with(nullptr, [] {
            if (Vesk_compiler->compiler_pass != 2) return;
            node_s *n = fold_constant_node(current->call());
            kind = n ? n->kind : 0;
            release_node(n);
        });
        EXPECT_EQ(kind == F_CONSTANT, c.folds) << c.text;
        EXPECT_EQ(kind == F_APPLY, !c.folds) << c.text;
    }
}

// Evaluating appends code and constants to the program being built and cuts
// them back afterwards.
TEST_F(ConstantEvaluation, LeavesNothingInTheProgram) {
    static uint32_t code_before, code_after;
    static uint16_t constants_before, constants_after;
    static int values;
    compilation_support::compile_with(nullptr, [] {
        if (Vesk_compiler->compiler_pass != 2) return;
        program *p = Vesk_compiler->new_program;
        code_before = p->num_program;
        constants_before = p->num_constants;
        node_s *n = make_efun_call_node("`+", make_node(F_ARG_LIST, text("a"), text("b")));
        // Returns how many values it left on the stack, which are popped before the sizes are read
        // again.
        values = evaluate_constant_node(n, 1);
        pop_n_elems(values);
        release_node(n);
        code_after = p->num_program;
        constants_after = p->num_constants;
    });
    // Shows that the evaluation did produce its value; without this, equal sizes would also be
    // found if nothing had run.
    EXPECT_EQ(values, 1);
    EXPECT_EQ(code_after, code_before);
    EXPECT_EQ(constants_after, constants_before);
}
} // namespace
