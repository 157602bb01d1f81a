// The statement rules over whole compilations: the regions of locals that
// blocks and control statements open and end, the trees of statements, and
// the diagnostics of broken or unfinished ones.
#include "support/body_parser_support.h"

namespace {

using body_parser::BodyParserTest;
using body_parser::bodies;

class StatementParserTest : public BodyParserTest {};

struct diagnostics_case {
    const char *text;
    const char *diagnostics;
};

// Locals with initialisers count as used, so that no warning about unused
// locals joins the diagnostics.
TEST_F(StatementParserTest, LocalsOfABlockAndOfAControlStatementEndWithIt) {
    const diagnostics_case cases[] = {
        {"void f() { int a = 1; { int a = 2; } }", ""},
        {"void f() {\n int a = 1;\n int a = 2; }",
         "-:3: Duplicate local variable a, previous declaration on line 2\n\n"},
        // The arguments share the region of the outermost block.
        {"void f(int a) {\n int a = 1; }",
         "-:2: Duplicate local variable a, previous declaration on line 1\n\n"},
        {"void f() { for (int i = 0; ; ) { int j = 1; } int i = 1; int j = 2; }", ""},
        // A header opens a region of its own.
        {"void f() { int i = 1; while (int i = 2) ; }", ""},
    };
    for (const diagnostics_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(diagnostics_of(c.text), c.diagnostics);
    }
}

struct tree_case {
    const char *text; // the body of void f()
    const char *tree; // of f's body as finished
};

TEST_F(StatementParserTest, StatementsBuildTheirTrees) {
    const tree_case cases[] = {
        // A declared local starts as 0 on every run of its declaration, and
        // the end of its block clears its slot.
        {"{ int x; int y = 5; }",
         "(, (, (, (, (, - (void (= 0 $0))) (void (= 5 $1))) (= 0 $1)) (= 0 $0)) (return 0))"},
        {"{ foo: while (1) break foo; }",
         "(, (, - (void (loop-label \"foo\" (for 1 (: (break \"foo\")))))) (return 0))"},
        {"{ foo: { break foo; } }", "(, (, - (void (label \"foo\" (, - (void (break \"foo\")))))) (return 0))"},
        {"{ if (1) return; else return; }",
         "(, (, - (void (? 1 (: (void (return 0)) (void (return 0)))))) (return 0))"},
        {"{ switch (2) { case 1..: case ..5: default: } }",
         "(, (, - (void (switch 2 (, (, (, - (void (case-range 1))) (void (case-range - 5))) "
         "(void (default)))))) (return 0))"},
        {"{ do ; while (0); }", "(, (, - (void (do - 0))) (return 0))"},
        {"{ for (;;) continue; }", "(, (, - (void (, - (for 1 (: (continue)))))) (return 0))"},
        // A local constant (local 0) stands for its value.
        {"{ constant c = 5; int x = c; }",
         "(, (, (, (, (,) (void (= 5 $1))) (= 0 $1)) (= 0 $0)) (return 0))"},
        // A foreach that assigns nothing still walks its container.
        {"{ foreach (\"ab\"; ;) ; }", "(, (, - (void (foreach (in \"ab\" (:))))) (return 0))"},
    };
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.text);
        diagnostics_of(std::string("void f() ") + c.text);
        EXPECT_EQ(bodies["f"], c.tree);
    }
}

TEST_F(StatementParserTest, AReturnWithoutValueNeedsAFunctionThatMayReturnVoid) {
    EXPECT_EQ(diagnostics_of("void f() { return; }"), "");
    EXPECT_EQ(diagnostics_of("int f() { return; }"),
              "-:1: Must return a value for a non-void function.\n-:1: Expected: int.\n"
              "-:1: Got     : void.\n");
}

TEST_F(StatementParserTest, UnfinishedStatementsAreReportedInTheWordsOfTheirRule) {
    const diagnostics_case cases[] = {
        // The opening is shown where the statements in front of the end
        // begin.
        {"void f() {\n\n int x = 1; ",
         "-:3: Missing '}'.\n-:3: Opening '{' was here.\n-:3: Unexpected end of file.\n"},
        {"void f() { f()",
         "-:1: Missing ';'.\n-:1: Unexpected end of file.\n-:1: Missing '}'.\n-:1: Opening '{' was here.\n"
         "-:1: Unexpected end of file.\n"},
        {"void f() { do ; ",
         "-:1: Missing 'while' in do-while loop.\n-:1: Unexpected end of file.\n-:1: Missing '}'.\n"
         "-:1: Opening '{' was here.\n-:1: Unexpected end of file.\n"},
        {"void f() { default }", "-:1: Expected ':' after default.\n"},
        // The brace closes the condition; the text then ends where the
        // statement should be.
        {"void f() { if (1 } ", "-:1: Missing ')'.\n-:1: syntax error\n-:1: Missing ';'.\n"
                                "-:1: Unexpected end of file.\n-:1: Missing '}'.\n-:1: Opening '{' was here.\n"
                                "-:1: Unexpected end of file.\n"},
    };
    for (const diagnostics_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(diagnostics_of(c.text), c.diagnostics);
    }
}

} // namespace
