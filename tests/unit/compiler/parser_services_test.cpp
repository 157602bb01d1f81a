// The services the parser gives the lexer, the local scopes and the type
// system inside a compilation: diagnostics at their positions, the clearing
// of locals, type reports, and the compiler object's attribute methods.
#include <gtest/gtest.h>

#include <string>

#include "compiler/local_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "types/literal_types.h"
#include "types/type_attributes.h"
#include "types/type_reporter.h"
#include "strings/stralloc.h"

namespace {

// Calls the parser's diagnostic, local scope and attribute services from callbacks that run inside
// a live compilation. Each test hands a callback to compile_with, which returns the diagnostics as
// text, and compares that text afterwards. Callbacks that must act once return unless
// compiler_pass is 1. What a callback attaches to the compiler or installs globally, it takes away
// again before it returns.
class ParserServicesTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The static flag outlives the suite, so a repeated run in the same process does not
        // register the built-ins a second time. The base class set-up stays outside the guard and
        // runs each time.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
    }
};

TEST_F(ParserServicesTest, TypeReportsBecomeTypeCheckDiagnostics) {
    std::string text = compilation_support::compile_with(nullptr, [] {
        // The callback runs in each pass; without this check the expected messages would come
        // twice.
        if (Vesk_compiler->compiler_pass != 1) return;
        type_reporter reporter = compiler_type_reporter();
        // One call gives three lines: the formatted message, then the expected type (int) and the
        // type found (string).
        report_type_diagnostic(&reporter, REPORT_WARNING, int_type_string, string_type_string,
                               "Bad %s.", "argument");
        vesk_string *line = make_shared_string("Declared here.");
        vesk_string *file = make_shared_string("decl.vesk");
        // The line report carries its own file and line, so it is placed at decl.vesk:9 and not at
        // the compiler's position -:1.
        reporter.line_report(reporter.context, REPORT_WARNING, file, 9, line);
        free_string(file);
        free_string(line);
    });
    EXPECT_EQ(text, "-:1: Warning: Bad argument.\n"
                    "-:1: Warning: Expected: int.\n"
                    "-:1: Warning: Got     : string.\n"
                    "decl.vesk:9: Warning: Declared here.\n");
}

TEST_F(ParserServicesTest, LocalScopesClearLocalsAndWarnAtTheirDeclaration) {
    // Static, so that the lambda can write to it without a capture.
    static std::string tree;
    std::string text = compilation_support::compile_with(nullptr, [] {
        if (Vesk_compiler->compiler_pass != 1) return;
        // The chain lives on the callback's stack while the compiler points to it, so it must be
        // detached before the callback returns.
        local_scope_chain chain;
        attach_local_scopes(Vesk_compiler, &chain);
        push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
        node_s *n = compiler_local_scope_services.append_local_clear(nullptr, 3);
        // The assignment node keeps the value in CAR and the target in CDR, so the value is
        // written first.
        tree = std::to_string(n->kind) + " " + std::to_string(CAR(n)->u.sval.u.integer) + " " +
               std::to_string(CDR(n)->kind) + " " + std::to_string(CDR(n)->u.integer.a);
        release_node(n);
        vesk_string *file = make_shared_string("f.vesk");
        compiler_local_scope_services.warning_at(file, 5, "Unused local variable %s.", "x");
        free_string(file);
        // A scope left open is popped when the scopes are detached.
        detach_local_scopes(Vesk_compiler);
        EXPECT_EQ(Vesk_compiler->local_scopes, nullptr);
    });
    EXPECT_EQ(tree, "336 0 302 3"); // the assignment of 0 to local 3
    EXPECT_EQ(text, "f.vesk:5: Warning: Unused local variable x.\n");
}

// The compiler object's attribute methods judge attributed types: calling
// a deprecated value warns in the second pass.
TEST_F(ParserServicesTest, AttributedTypesAskTheCompilerObject) {
    std::string text = compilation_support::compile_with(nullptr, [] {
        // The handler is global. Installing returns the one it replaces, and that one must be put
        // back, or later type checks would go on asking the compiler's handler.
        type_attribute_handler *before = current_type_attribute_handler;
        type_attribute_handler *previous = install_compiler_attribute_handler();
        EXPECT_EQ(previous, before);
        vesk_string *deprecated = make_shared_string("deprecated");
        EXPECT_EQ(current_type_attribute_handler->apply_type_attribute(deprecated, int_type_string, nullptr), 1);
        free_string(deprecated);
        restore_attribute_handler(previous);
        EXPECT_EQ(current_type_attribute_handler, before);
    });
    EXPECT_EQ(text, "-:1: Warning: Calling a deprecated value.\n");
}

} // namespace
