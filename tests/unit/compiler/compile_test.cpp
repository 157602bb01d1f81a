// Whole texts compiled by the compiler and run: each case defines f and
// the value f() gives, or what it throws.
#include <gtest/gtest.h>

#include <string>

#include "base/heap.h"
#include "compiler/compilation.h"
#include "compiler/parser.h"
#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/opcodes.h"
#include "support/compiler_support.h"
#include "values/describe_svalue.h"

namespace {
// Takes whole source texts through compiling, cloning and calling, and compares the printed
// outcome with a table. run() first calls function 1 of a compiler object, which leaves the
// program on the Vesk stack, then clones that program and calls its f, looked up by name. Each of
// the two calls has its own throws() guard, so a failure while compiling is told apart from one
// while running: the first comes back as "compile: " plus the captured stderr, the second as
// "thrown". Stderr is captured for the first stage only.
class Compile : public CompilerTest {
  protected:
    // The text compiled and f() of a clone run: the value described, the
    // compiler's diagnostics, or "thrown".
    static std::string run(const std::string &text) {
        static std::string source;
        // Assigned apart from the declaration, because a static's initialiser runs only once and
        // every later case would compile the first text again.
        source = text;
        testing::internal::CaptureStderr();
        // The lambdas given to throws() capture nothing and so reach only variables of static
        // storage; compiler, p, o and result are static for that reason and are set anew on each
        // call.
        static object *compiler;
        compiler = compiler_for(source);
        static program *p;
        p = nullptr;
        if (throws([] { mega_apply(APPLY_LOW, 0, compiler, 1); })) {
            drop_throw();
        } else {
            if (Vesk_sp()[-1].type == T_PROGRAM) {
                p = Vesk_sp()[-1].u.program;
                // pop_stack gives up the stack's hold on the program, so p needs a reference of
                // its own first; the do_free_program at the end returns it.
                p->refs++;
            }
            pop_stack();
        }
        do_free_object(compiler);
        // Fetched before the early return, since Google Test allows one stderr capture at a time
        // and the next call to run() starts another.
        std::string diagnostics = testing::internal::GetCapturedStderr();
        if (!p) return "compile: " + diagnostics;
        static object *o;
        o = debug_clone_object(p, 0);
        static std::string result;
        result.clear();
        if (throws([] {
                mega_apply(APPLY_LOW, 0, o, find_identifier("f", p));
                size_t n;
                // The value must stay on the stack until it is described. The text comes with its
                // length in a buffer that is freed here.
                char *text = described_text([] { safe_describe_svalue(Vesk_sp() - 1, 0, nullptr); }, &n);
                result.assign(text, n);
                dlfree(text);
                pop_stack();
            })) {
            drop_throw();
            result = "thrown";
        }
        // Reached after a value and after a throw alike, so the clone and the reference on p are
        // released either way.
        do_free_object(o);
        do_free_program(p);
        return result;
    }
};
} // namespace

// The arithmetic row adds 1 + 16 - 3 - 1 + 2 + 7 + 5 = 27, and the comparison row 1 + 1 + 1 + 0 +
// 1 + 0 + 1 = 5. A literal 1 / 0 is refused by the compiler, while the same division through the
// variable z compiles and throws when run.
TEST_F(Compile, ScriptsCompileAndRun) {
    struct {
        const char *source, *result;
    } cases[] = {
        {"int f() { return 6 * 7; }", "42"},
        {"int f() { int s = 0; for (int i = 1; i <= 10; i++) s += i; return s; }", "55"},
        {"string f() { return \"a\" + \"b\" + 1; }", "\"ab1\""},
        {"int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } int f() { return fib(20); }", "6765"},
        {"int f() { array a = ({1, 2, 3}); return a[1] + a[-1]; }", "5"},
        {"mixed f() { mapping m = ([\"x\": 5]); return m->x + m[\"x\"]; }", "10"},
        {"int v = 3; int f() { return v; }", "3"},
        {"class A { int v = 3; int get() { return v * 2; } } int f() { return A()->get(); }", "6"},
        {"int f() { int a = 4; function g = lambda(int x) { return x + a; }; return g(3); }", "7"},
        {"mixed f() { return catch { throw(5); }; }", "5"},
        {"int g(int x) { switch (x) { case 1: return 10; case 2: return 20; default: return 0; } }"
         " int f() { return g(2) + g(7); }",
         "20"},
        {"int f() { int s; foreach (({1, 2, 3}), int x) s += x; return s; }", "6"},
        {"int f() { int i = 0; while (i < 100) { i++; if (i == 50) break; } return i; }", "50"},
        {"string f() { string s = \"\"; for (int i = 0; i < 3; i++) s += i; return s; }", "\"012\""},
        {"int f() { return 1 / 0; }", "compile: -:1: Divide by constant 0\n"},
        {"int f() { int z = 0; return 1 / z; }", "thrown"},
        // Built-ins that return nothing, called as statements between locals.
        {"int f() { int s = 0; for (int i = 0; i < 3; i++) { random_seed(i); s += i; } return s; }", "3"},
        {"float f() { float x = 1.5; return x * x + x / 3; }", "2.75"},
        {"int f() { return 7 % 3 + (1 << 4) + (-5 >> 1) + (~0) + (6 & 3) + (6 | 3) + (6 ^ 3); }", "27"},
        {"int f() { return (3 < 4) + (4 <= 4) + (5 > 4) + (4 >= 5) + (1 == 1) + (1 != 1) + !0; }", "5"},
        {"int f() { return sizeof(\"abc\") + sizeof(({1, 2})); }", "5"},
        {"mixed f() { int a; string b; int n = sscanf(\"12 xy\", \"%d %s\", a, b); return ({n, a, b}); }",
         "({ /* 3 elements */\n    2,\n    12,\n    \"xy\"\n})"},
        {"int f() { return x; }", "compile: -:1: Undefined identifier x.\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
}
