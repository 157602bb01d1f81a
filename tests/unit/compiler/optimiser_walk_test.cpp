// The optimiser walk as the compiler runs it over function bodies: the
// optimiser hooks of built-ins replace their calls, and the debug option
// that turns rewrites off leaves the calls as written.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compilation.h"
#include "compiler/parser.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/opcodes.h"
#include "runtime/options.h"
#include "support/compiler_support.h"

namespace {

void push_seven(int args) {
    pop_n_elems(args);
    push_int(7);
}

// A hook that replaces the call by the constant 42, and one that keeps it.
node *answer(node *) { return reinterpret_cast<node *>(make_int_node(42)); }
node *keep(node *) { return nullptr; }

class OptimiserWalk : public CompilerTest {
  protected:
    static void SetUpTestSuite() {
        CompilerTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        add_efun2("seven_or_answer", push_seven, "function(:int)", OPT_SIDE_EFFECT, answer, nullptr);
        add_efun2("seven_kept", push_seven, "function(:int)", OPT_SIDE_EFFECT, keep, nullptr);
    }

    // The value f() of the compiled text gives, described.
    static std::string f_of(const std::string &text) {
        compile_text(text);
        program *p = Vesk_sp()[-1].u.program;
        object *o = debug_clone_object(p, 0);
        pop_stack();
        mega_apply(APPLY_LOW, 0, o, find_identifier("f", o->prog));
        std::string result = std::to_string(Vesk_sp()[-1].u.integer);
        pop_stack();
        do_free_object(o);
        return result;
    }
};

TEST_F(OptimiserWalk, HooksReplaceTheCallsTheyAnswerFor) {
    const struct {
        const char *text, *with_rewrites, *without;
    } cases[] = {
        {"int f() { return seven_or_answer(); }", "42", "7"},
        {"int f() { return seven_kept(); }", "7", "7"},
        {"int f() { return seven_or_answer() + seven_kept(); }", "49", "14"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(f_of(c.text), c.with_rewrites) << c.text;
        int saved = debug_options;
        debug_options |= DEBUG_NO_TREE_REWRITES;
        EXPECT_EQ(f_of(c.text), c.without) << c.text;
        debug_options = saved;
    }
}
} // namespace
