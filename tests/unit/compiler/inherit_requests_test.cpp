// Inherit statements: a program named by a node (a constant, or a class of
// a program being built, inherited with its parent level), refusals, and
// inheriting by name through handle_inherit.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compilation.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "compiler/inherit_requests.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "strings/stralloc.h"

namespace {

// Makes inherit requests inside running compilations and checks the inherit table of the program
// being built, or the diagnostics that come out. The suite's set-up builds two things shared by
// the tests: the program base, to be inherited, and a handler object whose handle_inherit turns
// names into programs. compile_with hands that handler to the compilation, runs the test's body in
// it and returns what was reported. All tests but the first restrict their body to the first pass.
void answer(int args) {
    pop_n_elems(args);
    push_int(7);
}

// Built once in the set-up and kept from then on; the tests compare inherited programs with this
// pointer.
program *base = nullptr; // a class with the function "base_answer"

// handle_inherit of the handler: "Base" is base, "Broken" throws, anything
// else is not found.
void handler_handle_inherit(int args) {
    // The first argument is copied out before the pop, which may free the string it points to.
    std::string asked = Vesk_sp()[-args].u.string->str;
    pop_n_elems(args);
    // Vesk_error leaves by throwing, so no result is pushed on this path.
    if (asked == "Broken") Vesk_error("no such thing\n");
    if (asked == "Base") {
        svalue p = {T_PROGRAM, 0, {.program = base}};
        push_svalue(&p);
    } else {
        // A result of 0 is what leads to the "Couldn't find program" diagnostic for "Missing".
        push_int(0);
    }
}

// Equal texts give the same shared string, so the tests can compare names as pointers. The vector
// keeps a reference to each string for the rest of the run, and callers free nothing.
vesk_string *name(const char *text) {
    static std::vector<vesk_string *> kept;
    kept.push_back(make_shared_string(text));
    return kept.back();
}

class InheritRequests : public ClassTest {
protected:
    static inline object *handler = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // Google Test calls the suite's set-up again when tests are repeated; the flag keeps base
        // and the handler from being built twice.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        debug_start_new_program(__LINE__, "base.cpp");
        vesk_add_function2("base_answer", answer, "function(:int)", 0, 0);
        base = debug_end_program();
        debug_start_new_program(__LINE__, "handler.cpp");
        vesk_add_function2("handle_inherit", handler_handle_inherit, "function(string: mixed)", 0, 0);
        program *p = debug_end_program();
        handler = debug_clone_object(p, 0);
        // The clone keeps its program alive, so the reference from debug_end_program can go.
        do_free_program(p);
    }
    static std::string compile_with(std::function<void()> body) {
        return compilation_support::compile_with(handler, std::move(body));
    }
};

TEST_F(InheritRequests, AConstantProgramNodeIsInherited) {
    std::string said = compile_with([] {
        node_s *n = make_program_node(base);
        inherit_from_node(n, 0, name("b"));
        release_node(n);
        program *p = Vesk_compiler->new_program;
        // One entry is there before the request, so the inherited program is the second, at index
        // 1.
        ASSERT_EQ(p->num_inherits, 2);
        EXPECT_EQ(p->inherits[1].prog, base);
        EXPECT_EQ(p->inherits[1].name, name("b"));
        EXPECT_GE(find_identifier("base_answer", p), 0);
    });
    EXPECT_EQ(said, "");
}

TEST_F(InheritRequests, AClassOfTheEnclosingProgramIsInheritedWithItsParentLevel) {
    compile_with([] {
        if (Vesk_compiler->compiler_pass != 1) return;
        // Fetched before the nested program is started, because from then on new_program is the
        // nested one.
        program *outer = Vesk_compiler->new_program;
        int inner = add_program_constant("Inner", base, 0);
        debug_start_new_program(__LINE__, "nested.cpp");
        // Names the class by its enclosing program and its identifier index there, rather than by
        // the program itself; that index comes back as parent_identifier below.
        node_s *n = make_external_node(outer, inner);
        inherit_from_node(n, 0, this_program_string);
        release_node(n);
        program *nested = Vesk_compiler->new_program;
        ASSERT_EQ(nested->num_inherits, 2);
        EXPECT_EQ(nested->inherits[1].prog, base);
        EXPECT_EQ(nested->inherits[1].parent_offset, 1); // one level out
        EXPECT_EQ(nested->inherits[1].parent_identifier, inner);
        EXPECT_EQ(nested->inherits[1].name, name("Inner")); // this_program is named after the class
        // The nested program has to be ended before the body returns, so that the enclosing one is
        // current again for the rest of the compilation.
        do_free_program(debug_end_program());
    });
}

TEST_F(InheritRequests, RefusedInheritsAreDiagnostics) {
    struct {
        const char *what;
        std::function<void()> inherit;
        const char *said;
    } rows[] = {
        {"no node", [] { inherit_from_node(nullptr, 0, nullptr); }, "-:1: Unable to inherit\n"},
        {"a variable",
         [] {
             // The variable is added to the program being built, which exists only while the row
             // runs inside compile_with.
             int v = simple_add_variable("v", "int", 0);
             node_s *n = make_identifier_node(v);
             inherit_from_node(n, 0, nullptr);
             release_node(n);
         },
         "-:1: Inherit identifier is not a constant program\n"},
        {"an integer",
         [] {
             node_s *n = make_int_node(3);
             inherit_from_node(n, 0, nullptr);
             release_node(n);
         },
         "-:1: Illegal program pointer.\n"},
        {"an unknown name", [] { inherit_by_name(name("Missing"), 0, nullptr); },
         "-:1: Couldn't find program Missing\n"},
        {"a failing handler", [] { inherit_by_name(name("Broken"), 0, nullptr); },
         "-:1: Error finding program\n-:1: no such thing\n"},
    };
    // Each row gets a compilation of its own, so its text holds no other row's diagnostics. The
    // failing handler gives two lines: the message of the inherit request, then the text that was
    // thrown.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(compile_with([&] {
                      // Running a row in one pass only keeps its diagnostics from being reported a
                      // second time.
                      if (Vesk_compiler->compiler_pass == 1) r.inherit();
                  }),
                  r.said);
    }
}

TEST_F(InheritRequests, StrictTypesWarnOfANodeThatIsNoProgram) {
    std::string said = compile_with([] {
        if (Vesk_compiler->compiler_pass != 1) return;
        // Set before the first request, as the type warnings depend on it. The warning does not
        // replace the refusal: the integer 3 is reported as int(3..3) and then still refused as an
        // illegal program pointer.
        Vesk_compiler->compilation->pragmas |= PRAGMA_STRICT_TYPES;
        node_s *n = make_int_node(3);
        inherit_from_node(n, 0, nullptr);
        release_node(n);
        n = make_program_node(base);
        inherit_from_node(n, 0, nullptr); // a program: no warning
        release_node(n);
    });
    // The message's own newline, then the one that ends every diagnostic.
    EXPECT_EQ(said, "-:1: Warning: Program required for inherit.\n\n"
                    "-:1: Warning: Expected: function(void | mixed ... : object) | object | program.\n"
                    "-:1: Warning: Got     : int(3..3).\n"
                    "-:1: Illegal program pointer.\n");
}

TEST_F(InheritRequests, ANameIsInheritedThroughHandleInherit) {
    std::string said = compile_with([] {
        if (Vesk_compiler->compiler_pass != 1) return;
        // The handler is called through the stack, so an equal depth afterwards shows that its
        // argument and its result were both removed.
        int depth = int(vesk_stack_depth());
        inherit_by_name(name("Base"), 0, name("alias"));
        EXPECT_EQ(vesk_stack_depth(), depth);
        program *p = Vesk_compiler->new_program;
        ASSERT_EQ(p->num_inherits, 2);
        EXPECT_EQ(p->inherits[1].prog, base);
        // The name given with the request is the one recorded, not the "Base" that was looked up.
        EXPECT_EQ(p->inherits[1].name, name("alias"));
    });
    EXPECT_EQ(said, "");
}
} // namespace
