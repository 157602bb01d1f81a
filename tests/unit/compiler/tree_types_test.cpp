// Type checking of trees inside a compilation: whether a node may be used
// where a type is expected, the diagnostics, and the soft casts inserted
// under -rt.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compilation.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_types.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/options.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "types/literal_types.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"

namespace {

class TreeTypes : public ClassTest {
protected:
    // The static flag outlives a single run of the suite, so repeating the tests in one process
    // calls the base set-up again but runs the three initialisers once.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
    }
    // The option word is shared by the whole process and the last rows leave the bit set, so it is
    // cleared here before the next test can see it.
    void TearDown() override {
        runtime_options &= ~RUNTIME_CHECK_TYPES;
        ClassTest::TearDown();
    }
};

// A local variable node of the type, as type checking leaves it.
node_s *variable_of(const char *type) {
    // The node holds the type reference that parse_type() returned, and the caller has to release
    // the node or give it to a parent.
    node_s *n = new_node();
    n->kind = F_LOCAL;
    n->node_info = n->tree_info = OPT_NOT_CONST;
    n->type = parse_type(type);
    return n;
}

// The return value and the diagnostics are separate answers. "int|string" for int gives 1 in all
// its rows, yet it is silent normally, warns under strict types, and gets a cast with run-time
// checks on.
TEST_F(TreeTypes, UsesAndDiagnosticsOfAnExpectedType) {
    struct {
        const char *got, *expected;
        bool strict, run_time_checks, in_parent;
        int result;
        const char *said;       // a diagnostic, or null for none
        bool soft_cast;         // the parent's CAR became a soft cast
    } rows[] = {
        {"int", "int|string", false, false, true, 1, nullptr, false},
        {"string", "int", false, false, true, 0, "Wrong return type.", false},
        {"string", "int", false, true, true, 0, "Wrong return type.", false},
        {"int|string", "int", false, false, true, 1, nullptr, false},
        {"int|string", "int", true, false, true, 1, "Warning: Wrong return type.", false},
        {"int|string", "int", false, true, true, 1, nullptr, true},
        {"int|string", "int", false, true, false, 1, "Failed to find place to insert soft cast.", false},
        {"int", "int", false, true, true, 1, nullptr, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.got) + " for " + r.expected + (r.strict ? " strict" : "") +
                     (r.run_time_checks ? " -rt" : "") + (r.in_parent ? "" : " alone"));
        if (r.run_time_checks) runtime_options |= RUNTIME_CHECK_TYPES;
        else runtime_options &= ~RUNTIME_CHECK_TYPES;
        // No row expects -1, so a callback that never reaches the check fails the comparison below
        // instead of passing unnoticed.
        int result = -1;
        bool soft_cast = false;
        bool cast_of_mixed = false;
        std::string said = compilation_support::compile_with(nullptr, [&] {
            // The callback acts in pass 2 only; in other passes it returns before building any
            // nodes.
            if (Vesk_compiler->compiler_pass != 2) return;
            if (r.strict) Vesk_compiler->compilation->pragmas |= PRAGMA_STRICT_TYPES;
            node_s *n = variable_of(r.got);
            // The cast is put in the parent's CAR slot in place of n. With no parent there is no
            // such slot, which is what the "alone" row reports.
            node_s *parent = r.in_parent ? make_node(F_RETURN, n, nullptr) : nullptr;
            vesk_type *expected = parse_type(r.expected);
            result = check_soft_cast_needed("Wrong return type.", expected, n);
            if (parent) {
                node_s *car = CAR(parent);
                // Types are compared by pointer, so this must come before the reference to
                // expected is dropped.
                soft_cast = car->kind == F_SOFT_CAST && car->type == expected && car->parent == parent;
                // The full shape is a soft cast to the expected type, over a cast to mixed, over
                // the untouched variable.
                cast_of_mixed = soft_cast && CAR(car)->kind == F_CAST && CAR(car)->type == mixed_type_string &&
                                CAR(CAR(car)) == n;
            }
            drop_type_ref(expected);
            // The parent owns its child, with or without casts in between, so only the root is
            // released.
            release_node(parent ? parent : n);
        });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(soft_cast, r.soft_cast);
        EXPECT_EQ(cast_of_mixed, r.soft_cast);
        if (r.said) {
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("soft cast"), std::string::npos) << said;
            EXPECT_EQ(said.find("Wrong return type."), std::string::npos) << said;
        }
        // Both rows with result 0 offer a string for an int, so the two type names can be fixed
        // text.
        if (r.result == 0) {
            EXPECT_NE(said.find("Expected: int"), std::string::npos) << said;
            EXPECT_NE(said.find("Got     : string"), std::string::npos) << said;
        }
    }
}

} // namespace
