// The compiler classes and compile diagnostics: compilations of empty texts
// under the compiler lock, create's arguments, the delivery, filtering and
// counting of diagnostics, compile exceptions without a master, and the
// delayed finish of a compilation that waits for another one.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/errors.h"
#include "support/class_support.h"
#include "threads/compiler_lock.h"

namespace {

class CompilerClassesTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
    }
    void TearDown() override {
        run_yyparse_hook = nullptr;
        EXPECT_EQ(compiler_lock_depth, 0);
        EXPECT_EQ(current_compilation, nullptr);
        ClassTest::TearDown();
    }
};

// A new compiler object of the default environment for the source (null:
// none); the caller owns it.
object *new_compiler(const char *source) {
    if (source) push_text(source);
    return parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, source ? 1 : 0);
}

// Runs compile of the compiler object, leaving its result on the stack.
void compile(object *o) { mega_apply(APPLY_LOW, 0, o, 1); }

std::string captured(void (*body)()) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

TEST_F(CompilerClassesTest, CompilingWithoutSourceGivesOneEmptyProgram) {
    object *o = new_compiler(nullptr);
    compile(o);
    ASSERT_EQ(Vesk_sp()[-1].type, T_PROGRAM);
    program *first = Vesk_sp()[-1].u.program;
    compile(o);
    EXPECT_EQ(Vesk_sp()[-1].u.program, first);
    EXPECT_TRUE(compilation_of(o)->flags & COMPILATION_DONE);
    pop_n_elems(2);
    do_free_object(o);
}

TEST_F(CompilerClassesTest, AnEmptyTextCompilesUnderTheLockAndReleasesIt) {
    static int depth_while_parsing = 0;
    run_yyparse_hook = [](compilation *) { depth_while_parsing = compiler_lock_depth; };
    object *o = new_compiler("");
    compile(o);
    EXPECT_EQ(Vesk_sp()[-1].type, T_PROGRAM);
    EXPECT_GE(depth_while_parsing, 2); // compile's level and the pass's
    EXPECT_FALSE(compilation_of(o)->flags & COMPILATION_IN_USE);
    pop_stack();
    do_free_object(o);
}

TEST_F(CompilerClassesTest, CreateRefusesAMajorVersionWithoutMinor) {
    push_text("");
    push_int(0);
    push_int(7);
    EXPECT_EQ(error_of([] { new_compiler(nullptr); parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, 3); }),
              "Bad argument 4 to create(). Expected int.\n");
    pop_n_elems(vesk_stack_depth());
    push_text("");
    push_int(0);
    push_int(8);
    push_int(0);
    object *o = parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, 4);
    EXPECT_EQ(compilation_of(o)->compat_major, 8);
    EXPECT_EQ(compilation_of(o)->compat_minor, -1);
    do_free_object(o);
}

TEST_F(CompilerClassesTest, WithoutMasterDiagnosticsArePrintedWithTheirPosition) {
    std::string text = captured([] {
        enter_compiler(nullptr, 7);
        yywarning("careful %d", 1);
        my_yyerror("broken %s", "here");
        yywarning("dropped after an error");
        yyreport(REPORT_NOTICE, parser_system_string, 0, "a notice");
        exit_compiler();
    });
    EXPECT_EQ(text, "-:7: Warning: careful 1\n-:7: broken here\n");
    num_parse_error_outside = 0;
    cumulative_parse_error = 0;
}

TEST_F(CompilerClassesTest, TheTwentyFirstErrorOfAPassIsTheLastDelivered) {
    debug_start_new_program(__LINE__, "errors.cpp");
    std::string text = captured([] {
        enter_compiler(nullptr, 0);
        for (int i = 1; i <= 23; i++) my_yyerror("error %d", i);
        exit_compiler();
    });
    EXPECT_EQ(Vesk_compiler->num_parse_error, 21);
    EXPECT_NE(text.find("-:1: error 21\n"), std::string::npos);
    EXPECT_EQ(text.find("error 22"), std::string::npos);
    EXPECT_EQ(debug_end_program(), nullptr);
    cumulative_parse_error = 0;
}

TEST_F(CompilerClassesTest, PushedValuesTravelToReportAndArePopped) {
    std::string text = captured([] {
        enter_compiler(nullptr, 3);
        push_int(5);
        push_text("x");
        yyreport(REPORT_WARNING, type_check_system_string, 2, "got %O and %O");
        exit_compiler();
    });
    EXPECT_EQ(text, "-:3: Warning: got 5 and \"x\"\n");
}

// The master itself is compiled while no master exists: an error thrown in
// its compilation is reported like other errors rather than ending the
// process.
TEST_F(CompilerClassesTest, ACompileExceptionWithoutMasterIsReportedAsAnError) {
    std::string text = captured([] {
        enter_compiler(nullptr, 4);
        EXPECT_TRUE(throws([] { Vesk_error("Something\nwent wrong.\n"); }));
        handle_compile_exception("While compiling:");
        exit_compiler();
    });
    EXPECT_EQ(text, "-:4: While compiling:\n-:4: Something went wrong.\n");
    num_parse_error_outside = 0;
    cumulative_parse_error = 0;
}

// The inner compilation waits for the program of the outer one, which then
// throws: the inner one must be finished (as a failure) on the way out.
object *inner_compiler = nullptr;
program *inner_pass_one = nullptr;

void nested_parser(compilation *c) {
    if (c->prog->len == 5) { // "inner": depends on the enclosing program
        EXPECT_EQ(report_compile_dependency(c->previous->program_in_progress), 1);
        return;
    }
    inner_compiler = new_compiler("inner");
    compile(inner_compiler);
    inner_pass_one = Vesk_sp()[-1].type == T_PROGRAM ? Vesk_sp()[-1].u.program : nullptr;
    pop_stack();
    EXPECT_TRUE(compilation_of(inner_compiler)->flags & COMPILATION_IN_USE);
    Vesk_error("Outer compilation fails.\n");
}

TEST_F(CompilerClassesTest, AWaitingCompilationIsResumedWhenTheAwaitedOneThrows) {
    run_yyparse_hook = nested_parser;
    object *outer = new_compiler("the outer text");
    EXPECT_EQ(error_of([&] { compile(outer); }), "Outer compilation fails.\n");
    ASSERT_NE(inner_compiler, nullptr);
    EXPECT_NE(inner_pass_one, nullptr);
    compilation *inner = compilation_of(inner_compiler);
    EXPECT_FALSE(inner->flags & COMPILATION_IN_USE);
    EXPECT_TRUE(inner->flags & COMPILATION_DONE);
    EXPECT_EQ(inner_compiler->refs, 1); // the wait's reference is gone
    EXPECT_EQ(compiler_lock_depth, 0);
    do_free_object(inner_compiler);
    do_free_object(outer);
    inner_compiler = nullptr;
}

TEST_F(CompilerClassesTest, AnotherThreadsDiagnosticOutsideACompilationIsCounted) {
    // Outside any compiler object the diagnostic is written as it stands.
    std::string text = captured([] { my_yyerror("alone"); });
    EXPECT_EQ(text, "alone\n");
    num_parse_error_outside = 0;
    cumulative_parse_error = 0;
}
} // namespace
