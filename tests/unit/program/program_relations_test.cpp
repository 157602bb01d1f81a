// implements and is_compatible between registered classes: optional
// methods, types compared by the subtype test and by matching.
#include <gtest/gtest.h>

#include <functional>

#include "program/program_passes.h"
#include "program/program_registration.h"
#include "program/program_relations.h"
#include "support/class_support.h"

namespace {

void method(int args) { pop_n_elems(args); }

class ProgramRelations : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // With repeated runs in one process the suite setup can run again; the static flag keeps
        // init_program_support to a single call.
        static bool started = false;
        if (started) return;
        started = true;
        init_program_support();
    }
    // A class with one method f of the type and flags.
    static program *with_f(const char *type, int flags = 0) {
        // Each call opens and closes its own compilation, so two calls with equal text still give
        // two separate programs. The caller owns the result and gives it up with do_free_program.
        debug_start_new_program(__LINE__, "relations.cpp");
        vesk_add_function2("f", method, type, flags, 0);
        return debug_end_program();
    }
    static program *empty() {
        debug_start_new_program(__LINE__, "relations.cpp");
        return debug_end_program();
    }
};

// Here p is the providing class and q the one whose declarations are asked for. Only q's flags
// matter in the rows: lacking f fails for a plain declaration, but passes when q marks it optional
// or protected.
TEST_F(ProgramRelations, ImplementsAsksForEveryPublicDeclaration) {
    struct {
        const char *what;
        // Factories rather than finished programs, so that a row's two classes exist only while
        // that row runs.
        std::function<program *()> p, q;
        int implemented;
    } rows[] = {
        {"the same type", [] { return with_f("function(int:int)"); }, [] { return with_f("function(int:int)"); }, 1},
        {"an optional method lacking", [] { return empty(); },
         [] { return with_f("function(int:int)", ID_OPTIONAL); }, 1},
        {"a method lacking", [] { return empty(); }, [] { return with_f("function(int:int)"); }, 0},
        {"a declared type that is a subtype of the provided one", [] { return with_f("function(int:int)"); },
         [] { return with_f("function(:void)"); }, 1},
        {"types with nothing in common", [] { return with_f("function(string:string)"); },
         [] { return with_f("function(int:int)"); }, 0},
        {"a protected method lacking", [] { return empty(); },
         [] { return with_f("function(int:int)", ID_PROTECTED); }, 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        program *p = r.p(), *q = r.q();
        EXPECT_EQ(implements(p, q), r.implemented);
        EXPECT_EQ(implements(p, q), r.implemented); // from the cache
        // Only symmetry is required here; the table says nothing about which answer is right.
        EXPECT_EQ(is_compatible(p, q), is_compatible(q, p));
        do_free_program(p);
        do_free_program(q);
    }
    // Null programs give -1, distinct from both yes and no.
    EXPECT_EQ(implements(nullptr, nullptr), -1);
}
} // namespace
