// The optimiser hook of sprintf: which two-argument calls it rewrites, and
// into what.
#include <gtest/gtest.h>

#include <string>

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "library/sprintf_optimizer.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "strings/stralloc.h"

namespace {

// Leaves the first argument as the result, which keeps the stack balanced for one or more
// arguments.
void stand_in(int args) { pop_n_elems(args - 1); }

class SprintfOptimizerTest : public ClassTest {
protected:
    // The constants table is set up before the functions are added to it. Registration matters
    // here because the hook rewrites to a function only if it finds it registered.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        init_program_support();
        init_builtin_efuns();
        // int2char and int2hex stand registered; basetype does not.
        add_efun("int2char", stand_in, "function(int : string)", 0);
        add_efun("int2hex", stand_in, "function(int : string)", 0);
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
    // Nodes are built inside an open program, so each test starts one and TearDown ends it.
    void SetUp() override { debug_start_new_program(__LINE__, "sprintf_hook.cpp"); }
    void TearDown() override {
        program *p = debug_end_program();
        // Ending the program can give null, and then there is nothing to free.
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

// The node keeps its own reference to the string, so the local one is released. The explicit
// length allows any bytes in the text.
node_s *string_node(const std::string &text) {
    vesk_string *s = make_shared_binary_string(text.data(), ptrdiff_t(text.size()));
    node_s *n = make_string_node(s);
    free_string(s);
    return n;
}

// sprintf(format, 7), with a second value when more is set.
node_s *sprintf_call(const std::string &format, bool more) {
    // Argument lists nest to the left: a third argument wraps the first pair, giving ((format, 7),
    // 8).
    node_s *args = make_node(F_ARG_LIST, string_node(format), make_int_node(7));
    if (more) args = make_node(F_ARG_LIST, args, make_int_node(8));
    return make_efun_call_node("sprintf", args);
}

// "unchanged", "sequence:%" or the name of the function called with 7.
std::string rewrite_of(node_s *call) {
    node_s *r = reinterpret_cast<node_s *>(optimize_sprintf_call(reinterpret_cast<node *>(call)));
    // Null from the hook means that the call stays as it is.
    if (!r) return "unchanged";
    // Remains if the tree has neither known shape, so that the comparison in the test fails.
    std::string shape = "?";
    // A comma expression still evaluates the value 7 and then yields the string, so "%%" becomes 7
    // followed by "%".
    if (r->kind == F_COMMA_EXPR && CAR(r)->kind == F_CONSTANT && CDR(r)->kind == F_CONSTANT &&
        CDR(r)->u.sval.type == T_STRING)
        shape = "sequence:" + text_of(CDR(r)->u.sval.u.string);
    else if (r->kind == F_APPLY && CAR(r)->u.sval.type == T_FUNCTION && CDR(r)->kind == F_CONSTANT &&
             CDR(r)->u.sval.u.integer == 7)
        shape = text_of(CAR(r)->u.sval.u.efun->name);
    // Only the new tree is released here; the call still belongs to the test. The shape was copied
    // out beforehand.
    release_node(r);
    return shape;
}

TEST_F(SprintfOptimizerTest, OneDirectiveFormatsBecomeCheaperCalls) {
    // Only a format made of one directive, with one value, can be rewritten. A second value, text
    // after the directive ("%cc") or before the percent sign ("x%") leaves the call alone.
    const struct {
        const char *format;
        bool more;
        const char *rewrite;
    } cases[] = {
        {"%%", false, "sequence:%"},
        {"%c", false, "unchanged"}, // int2char differs on negative ints
        {"%x", false, "int2hex"},
        {"%t", false, "unchanged"}, // basetype is not registered
        {"%d", false, "unchanged"},
        {"%c", true, "unchanged"},
        {"%cc", false, "unchanged"},
        {"x%", false, "unchanged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        node_s *call = sprintf_call(c.format, c.more);
        EXPECT_EQ(rewrite_of(call), c.rewrite);
        // The call is released whether or not it was rewritten.
        release_node(call);
    }
}

} // namespace
