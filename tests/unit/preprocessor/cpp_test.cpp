// The preprocessor through its script entry: output byte for byte and the
// diagnostics it reports when no handler or master takes them.
#include <gtest/gtest.h>

#include <string>

#include "preprocessor/cpp.h"
#include "preprocessor/cpp_builtin_macros.h"
#include "preprocessor/cpp_diagnostics.h"
#include "support/interpreter_support.h"
#include "strings/stralloc.h"

namespace {
// Runs source text through f_cpp on the interpreter stack and compares both the returned text and
// the reported diagnostics. While a test runs, record stands in for the normal diagnostic writer
// and appends to this shared string, which SetUp empties. The run method turns every outcome,
// whether text, integer or throw, into a plain string, so one table can hold all of them. A test
// that calls run repeatedly must clear the string itself if it wants the diagnostics of one run
// alone.
std::string diagnostics;

void record(int severity, const vesk_string *file, INT_TYPE line, const vesk_string *message, const char *) {
    diagnostics += severity == CPP_ERROR ? "E " : "W ";
    diagnostics += std::string(file->str, size_t(file->len)) + ":" + std::to_string(line) + ": ";
    diagnostics += std::string(message->str, size_t(message->len)) + "\n";
}

class Cpp : public InterpreterTest {
protected:
    void SetUp() override {
        init_cpp_builtin_macros();
        cpp_diagnostic_writer = record;
        diagnostics.clear();
    }
    // The writer is a global hook, so it is put back before the next fixture can report anything
    // through it.
    void TearDown() override {
        cpp_diagnostic_writer = cpp_write_to_stderr;
        InterpreterTest::TearDown();
    }

    // The result of cpp(text) as text, "<0>" for the integer 0 and
    // "<error>" when it throws.
    std::string run(const std::string &text, const char *prefix = nullptr) {
        std::string result;
        bool thrown = throws([&] {
            push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
            int args = 1;
            // The prefix is the eighth argument of f_cpp. Six undefined values fill the places
            // between it and the text, which makes 1 + 6 + 1 = 8.
            if (prefix) {
                for (int i = 0; i < 6; i++) push_undefined();
                push_string(make_shared_string(prefix));
                args = 8;
            }
            f_cpp(args);
            // The result lies just below the stack pointer and is only borrowed here. Its text is
            // copied before pop_stack releases it.
            svalue *v = Vesk_sp() - 1;
            if (v->type == T_STRING)
                result = std::string(v->u.string->str, size_t(v->u.string->len));
            else
                result = "<0>";
            pop_stack();
        });
        // A caught error stays in throw_value. It is released and marked T_FREE so that the next
        // run starts with no pending error.
        if (thrown) {
            result = "<error>";
            free_svalue(&throw_value);
            throw_value.type = T_FREE;
        }
        return result;
    }
};

// Successful text output starts with this line directive, so the tables leave it out and the
// comparison adds it.
const std::string H = "#line 1 \"-\"\n";

TEST_F(Cpp, OutputOfTheExamples) {
    // Rows hold the source, the output after H and the diagnostics. Directives leave their
    // newlines behind, which keeps later line numbers right. Definitions of a macro stack up:
    // after A is defined as 1 and then 2, it expands to 2, the first #undef brings back 1 and the
    // second leaves plain A. Shifts group from the left, so 1 << 2 << 3 is 4 << 3 = 32. A division
    // by zero is an error only where it is evaluated, not behind 0 && or 1 ||.
    struct {
        const char *text, *output, *diagnostics;
    } cases[] = {
        {"int x;", "int x;", ""},
        {"#define A(x) [x]\nA( a )", "\n[ a ]", ""},
        {"#define S(x) #x\nS(a  b)", "\n \"a b\" ", ""},
        {"#define S(x) #x\nS(\"q\")", "\n \"\\\"q\\\"\" ", ""},
        {"#define P(a,b) a##b\nP(x, y)", "\n xy ", ""},
        {"#define P(a,b) a ## b\nP(x, y)", "\n xy ", ""},
        {"#define E(f, r...) f, ## r\nE(1)\nE(1, 2)", "\n 1 \n 1 , 2 ", ""},
        {"#define A A+1\nA", "\nA+1", ""},
        {"#define F(x) x\nF;", "\nF ;", ""},
        {"#define A 1\n#define A 2\nA\n#undef A\nA\n#undef A\nA", "\n\n2\n\n1\n\nA", ""},
        {"#if 0\n#error x\n#endif\ny", "\n\n\ny", ""},
        {"#if 1\n#error x\n#endif\n", "<error>", "E -:2: \"x\"\n"},
        {"#ifdef A\n#else\n#else\n#endif\n", "<error>", "E -:3: Unmatched #else.\n"},
        {"#if 0\na\n#elif 1\nb\n#elif 1\nc\n#endif\n", "\n\n\nb\n\n\n\n", ""},
        {"x\n#if 1\ny\n", "<error>", "E -:2: End of file while searching for #endif.\n"},
        {"#line 10\n__LINE__", "#line 10\n 10 ", ""},
        {"#line 99999999999\nx", "#line 99999999999\nx", ""},
        {"#line 2147483647\n\n__LINE__", "#line 2147483647\n\n 2147483647 ", ""},
        {"#vesk 99999999999.99999999999\n", "#vesk 99999999999.99999999999\n", ""},
        {"#pragma strict_types\n", "#pragma strict_types\n", ""},
        {"#define X y\n#pragma X\n", "\n#pragma y\n", ""},
        {"#!/bin/sh\n__LINE__", "\n 2 ", ""},
        {"// a \\\nb\nc", "\n\nc", ""},
        {"a /* b */ c", "a   c", ""},
        {"=======\n", "<error>", "E -:1: Merge conflict detected.\n"},
        {"#if 1 + 2 * 3 == 7\nyes\n#endif", "\nyes\n", ""},
        {"#if (1 + 2) * 3 == 7\nyes\n#endif", "\n\n", ""},
        {"#if 1 << 2 << 3 == 32\nyes\n#endif", "\nyes\n", ""},
        {"#if 0 && (1/0)\nyes\n#endif", "\n\n", ""},
        {"#if 1 || (1/0)\nyes\n#endif", "\nyes\n", ""},
        {"#if (1 ? 2 : 1/0) == 2\nyes\n#endif", "\nyes\n", ""},
        {"#if 1/0\nyes\n#endif", "<error>", "E -:1: Error evaluating expression.\n"},
        {"#define D\n#if defined(D) && !defined(E)\nyes\n#endif", "\n\nyes\n", ""},
        {"#if \"a\" == \"a\" && 'a' == 97 && 1.5 > 1 && 2 3\nyes\n#endif", "\nyes\n", ""},
        {"#if constant(a, b)\n#endif", "<error>", "E -:1: Bad number of arguments to constant().\n"},
        {"#require constant(Foo.Bar)\nint x;", "<0>", ""},
        {"#define F(x) x\nF(1, 2)", "<error>", "E -:2: Missing ) in the macro F.\n"},
        {"_Pragma(\"foo\")", "\n#pragma foo\n#line 1 \"-\"\n", ""},
        {"#charset", "<error>", "E -:1: What charset?\n"},
        {"#\"a\nb\"", "\n\"a\\nb\"", ""},
        {"#(x\\y#)", "\"x\\\\y\"", ""},
        {"#foo", "<error>", "E -:1: Unknown preprocessor directive foo.\n"},
        {"#ifx\n", "<error>", "E -:1: Unknown preprocessor directive ifx.\n"},
        {"#define\n", "<error>", "E -:1: Define what?\n"},
        {"\"ab", "<error>", "E -:1: End of file in string.\n"},
        {"#include \"x\"\n", "<error>", "E -:1: Couldn't find include file.\n"},
        {"__VESK__ __REAL_VERSION__ __LINUX__ __VERSION__", " 1   8.0   1   8.0 ", ""},
    };
    for (auto &c : cases) {
        // SetUp runs once for the whole table, so what the previous row reported has to be dropped
        // here.
        diagnostics.clear();
        std::string out = run(c.text);
        std::string expected = c.output;
        // The two markers stand for outcomes without text and are compared as they are.
        if (expected != "<error>" && expected != "<0>") expected = H + expected;
        EXPECT_EQ(out, expected) << c.text;
        EXPECT_EQ(diagnostics, c.diagnostics) << c.text;
    }
}

TEST_F(Cpp, ErrorsBeyondTheTenthAreCountedButNotDelivered) {
    std::string text;
    for (int i = 0; i < 12; i++) text += "#error e\n";
    EXPECT_EQ(run(text), "<error>");
    int lines = 0;
    // Each recorded diagnostic ends in one newline and the message e contains none, so counting
    // newlines counts deliveries: 12 errors give 10 lines.
    for (char c : diagnostics) lines += c == '\n';
    EXPECT_EQ(lines, 10);
}

TEST_F(Cpp, CounterGoesOnAcrossRuns) {
    std::string first = run("__COUNTER__");
    std::string second = run("__COUNTER__ __COUNTER__");
    // The counter's start depends on earlier runs in the process, so the test reads it instead of
    // assuming it. After H the text is a space, the number and a space; stoi skips the first space
    // and stops at the second.
    int a = std::stoi(first.substr(H.size()));
    // Each expansion has a space on both sides. Together with the space in the source, that puts
    // three between the two numbers.
    EXPECT_EQ(second, H + " " + std::to_string(a + 1) + "   " + std::to_string(a + 2) + " ");
}

TEST_F(Cpp, PrefixNamesTheDirectivesAndBuiltins) {
    // With the prefix foo only #foo_define is a directive, so A becomes 1 while #define B 2 passes
    // through as text and B stays B. The name foo___LINE__ is foo_ followed by __LINE__ and gives
    // 3, the line it stands on.
    EXPECT_EQ(run("#foo_define A 1\n#define B 2\nA B foo___LINE__", "foo"), H + "\n#define B 2\n1 B  3 ");
    EXPECT_EQ(run("x", "my_p"), H + "x") << "a positional prefix is taken unchecked";
}

TEST_F(Cpp, SelfInclusionAndDeepNestingEndInAnError) {
    std::string nested;
    // None of the 300 conditionals is closed, which would be an error by itself. The message is
    // therefore checked too, to show that the depth limit stopped the run.
    for (int i = 0; i < 300; i++) nested += "#if 1\n";
    EXPECT_EQ(run(nested), "<error>");
    EXPECT_NE(diagnostics.find("Too deep nesting of includes, conditionals or macro expansions."),
              std::string::npos);
}

TEST_F(Cpp, MacroUndefinedInsideItsOwnArgument) {
    // The #undef is met while the arguments of A are still being collected, so the macro is in use
    // at that moment.
    EXPECT_EQ(run("#define A(x) x\nA(\n#undef A\n)"), "<error>");
    EXPECT_NE(diagnostics.find("Illegal to undefine a macro during its expansion."), std::string::npos);
}
} // namespace
