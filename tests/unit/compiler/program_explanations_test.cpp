// Explanations of programs that do not fit: which identifiers are named,
// where the diagnostics point, the severity of a not-strict mismatch, and
// the same explanations as text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/program_explanations.h"
#include "program/builtin_constants.h"
#include "program/line_numbers.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "strings/string_builder.h"

namespace {

// Builds small finished programs with chosen declaration lines, sets them against each other and
// compares the complete text of the resulting explanation. program_of supplies the programs, which
// the test frees once it has its texts. The same pair then goes down two routes: diagnostics
// captures what the explain functions write to stderr, with positions and severity, and described
// collects what the describe functions append to a string builder. The suite setup has to come
// first, because program_of and diagnostics both use the compiler state it prepares.
class ProgramExplanationsTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // Guards the process-wide registrations below when the suite is set up again in one
        // process, as with repeated runs; the base setup above runs each time.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
    }
};

// Has an empty body because these tests compare only the declared types and never call the
// function.
void native(int) {}

struct member {
    const char *name;
    const char *type; // a function type makes a native function, another a variable
    int flags;
    int line;
};

// A finished program that begins at line of file, whose identifiers are
// declared at the given lines.
program *program_of(const char *file, int line, const std::vector<member> &members) {
    // The starting line and file are what the texts later print for the whole program, as in
    // program(a.vesk:1).
    debug_start_new_program(line, file);
    record_line_number(line, Vesk_compiler->current_file);
    for (const member &m : members) {
        // Has to be set before the declaration, which takes it as its position: foo at 10 in
        // a.vesk is later reported as a.vesk:10.
        Vesk_compiler->current_line = m.line;
        // Only the start of the type decides: "function(int:void)" gives a native function,
        // "int|string" a variable.
        if (std::string(m.type).starts_with("function"))
            vesk_add_function2(m.name, native, m.type, m.flags, 0);
        else
            simple_add_variable(m.name, m.type, m.flags);
    }
    program *p = debug_end_program();
    // EXPECT rather than ASSERT, since a googletest ASSERT can only be used in a function
    // returning void.
    EXPECT_NE(p, nullptr);
    return p;
}

// The diagnostics written while no compiler object reports them, with
// their positions (the compiler entered here has no handler).
template <class Body>
std::string diagnostics(Body body) {
    testing::internal::CaptureStderr();
    enter_compiler(nullptr, 1);
    body();
    exit_compiler();
    // The bodies report errors on purpose, so both global counts go back to zero; otherwise they
    // would carry over into whatever is compiled next.
    num_parse_error_outside = 0;
    cumulative_parse_error = 0;
    return testing::internal::GetCapturedStderr();
}

// Gives the text a describe function appends to a builder; no compiler is entered and nothing is
// captured, unlike in diagnostics.
template <class Describe>
std::string described(Describe describe) {
    string_builder sb;
    init_string_builder(&sb, 0);
    describe(&sb);
    vesk_string *s = finish_string_builder(&sb);
    // Copies by the stored length, and before the string is released below.
    std::string text(s->str, size_t(s->len));
    free_string(s);
    return text;
}

// An int argument and a string argument have nothing in common, so these first two types conflict;
// the mixed one below is compatible with the int one.
constexpr const char *TAKES_INT = "function(int:void)";
constexpr const char *TAKES_STRING = "function(string:void)";
constexpr const char *TAKES_MIXED = "function(mixed:void)";

TEST_F(ProgramExplanationsTest, IncompatibleIdentifiersAreExplainedWithBothTypesAndPositions) {
    // foo is the only conflict to be reported. bar differs too, but int fits mixed, and hidden
    // clashes just as foo does yet is protected and stays out of the text.
    program *a = program_of("a.vesk", 1, {{"foo", TAKES_INT, 0, 10}, {"bar", TAKES_INT, 0, 11},
                                           {"hidden", TAKES_INT, ID_PROTECTED, 12}});
    program *b = program_of("b.vesk", 1, {{"foo", TAKES_STRING, 0, 20}, {"bar", TAKES_MIXED, 0, 21},
                                           {"hidden", TAKES_STRING, ID_PROTECTED, 22}});
    std::string text = diagnostics([&] { explain_incompatible_programs(REPORT_ERROR, a, b); });
    // The headline stands at the declaration on the Got side, b.vesk:20, and each type line at the
    // declaration it quotes.
    EXPECT_EQ(text, "b.vesk:20: Identifier foo in program(a.vesk:1) is incompatible with the same in "
                    "program(b.vesk:1).\n"
                    "a.vesk:10: Expected: function(int : void).\n"
                    "b.vesk:20: Got     : function(string : void).\n");
    // The description has the same wording without positions, and its type lines end without a
    // full stop.
    EXPECT_EQ(described([&](string_builder *s) { describe_incompatible_programs(s, a, b); }),
              "Identifier foo in program(a.vesk:1) is incompatible with the same in program(b.vesk:1).\n"
              "Expected: function(int : void)\nGot     : function(string : void)\n");
    do_free_program(a);
    do_free_program(b);
}

// The program with fewer references is the one whose identifiers are
// walked and reported on, whichever order the caller gives.
TEST_F(ProgramExplanationsTest, TheProgramWithFewerIdentifiersIsTheGotSide) {
    // big has two identifiers and small has one. Only the shared foo can conflict; more has no
    // partner in small and is not mentioned.
    program *big = program_of("big.vesk", 1, {{"foo", TAKES_INT, 0, 5}, {"more", TAKES_INT, 0, 6}});
    program *small = program_of("small.vesk", 1, {{"foo", TAKES_STRING, 0, 7}});
    std::string expected = "small.vesk:7: Identifier foo in program(big.vesk:1) is incompatible with "
                           "the same in program(small.vesk:1).\n"
                           "big.vesk:5: Expected: function(int : void).\n"
                           "small.vesk:7: Got     : function(string : void).\n";
    EXPECT_EQ(diagnostics([&] { explain_incompatible_programs(REPORT_ERROR, small, big); }), expected);
    EXPECT_EQ(diagnostics([&] { explain_incompatible_programs(REPORT_ERROR, big, small); }), expected);
    do_free_program(big);
    do_free_program(small);
}

TEST_F(ProgramExplanationsTest, MissingIdentifiersOfAnInterfaceAreReportedUnlessOptional) {
    program *impl = program_of("impl.vesk", 3, {{"kept", TAKES_INT, 0, 4}});
    program *iface = program_of("iface.vesk", 1, {{"kept", TAKES_INT, 0, 8},
                                                  {"wanted", TAKES_INT, 0, 9},
                                                  {"maybe", TAKES_INT, ID_OPTIONAL, 10}});
    EXPECT_EQ(diagnostics([&] { explain_not_implementing(REPORT_ERROR, impl, iface); }),
              "impl.vesk:3: Missing identifier wanted.\n"
              "iface.vesk:9: Expected: function(int : void).\n");
    // Here the type stands in front of the name on a single line, where the diagnostic gives it a
    // line of its own.
    EXPECT_EQ(described([&](string_builder *s) { describe_not_implementing(s, impl, iface); }),
              "Missing identifier function(int : void) wanted.\n");
    do_free_program(impl);
    do_free_program(iface);
}

// The interface's type must be a subtype of the implementation's: a type
// that only shares values is not strict, and never more than a warning.
TEST_F(ProgramExplanationsTest, TypeMismatchesOfAnInterfaceAreGradedByHowMuchTheyShare) {
    // narrow is int against int|string: they share int, but the interface allows more, so it is a
    // warning. wrong is string against int, which share nothing, so it is an error. wide is mixed,
    // which covers int, so it is silent.
    program *impl = program_of("impl.vesk", 1, {{"narrow", "int", 0, 2},
                                                {"wrong", "string", 0, 3},
                                                {"wide", "mixed", 0, 4}});
    program *iface = program_of("iface.vesk", 1, {{"narrow", "int|string", 0, 12},
                                                  {"wrong", "int", 0, 13},
                                                  {"wide", "int", 0, 14}});
    // REPORT_ERROR is only the upper limit: the lines about narrow are still marked as warnings,
    // while those about wrong keep the full severity.
    EXPECT_EQ(diagnostics([&] { explain_not_implementing(REPORT_ERROR, impl, iface); }),
              "impl.vesk:2: Warning: Type of identifier narrow is not strictly compatible.\n"
              "iface.vesk:12: Warning: Expected: int | string.\n"
              "impl.vesk:2: Warning: Got     : int.\n"
              "impl.vesk:3: Type of identifier wrong does not match.\n"
              "iface.vesk:13: Expected: int.\n"
              "impl.vesk:3: Got     : string.\n");
    // The description carries no severity, so only the wording "not strictly compatible" sets the
    // milder mismatch apart.
    EXPECT_EQ(described([&](string_builder *s) { describe_not_implementing(s, impl, iface); }),
              "Type of identifier narrow is not strictly compatible.\n"
              "Expected: int | string.\nGot     : int.\n"
              "Type of identifier wrong does not match.\n"
              "Expected: int.\nGot     : string.\n");
    do_free_program(impl);
    do_free_program(iface);
}

} // namespace
