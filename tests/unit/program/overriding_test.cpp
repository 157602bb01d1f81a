// Overriding under strict types: a used inherited function or variable
// redefined with a type that does not fit it draws a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compilation.h"
#include "program/builtin_constants.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "types/type_parser.h"

namespace {

void method(int args) { pop_n_elems(args); }

vesk_string *name(const char *text) {
    // Each string made here is kept for the rest of the run, so a name can be passed inline
    // without the caller freeing it.
    static std::vector<vesk_string *> kept;
    kept.push_back(make_shared_string(text));
    return kept.back();
}

class Overriding : public ClassTest {
protected:
    static inline program *base = nullptr, *unused_base = nullptr;
    static program *make_base(bool used) {
        debug_start_new_program(__LINE__, "base.cpp");
        int f = vesk_add_function2("f", method, "function(int:int)", 0, 0);
        int k = add_integer_constant("k", 1, 0);
        program *p = debug_end_program();
        // f and k are reference numbers and index identifier_references directly. The marks decide
        // the outcome: the same redefinition warns against base and is silent against unused_base.
        if (used) {
            p->identifier_references[f].id_flags |= ID_USED;
            p->identifier_references[k].id_flags |= ID_USED;
        }
        return p;
    }
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        base = make_base(true);
        unused_base = make_base(false);
    }
};

// Inherits from, marks every inherited reference used, then redefines.
std::string redefine(program *from, bool strict, void (*define)()) {
    // The lambda below captures nothing, so its inputs have to reach it through statics, which
    // each call sets before compiling.
    static program *inherited;
    static bool strict_types;
    static void (*definition)();
    inherited = from;
    strict_types = strict;
    definition = define;
    return compilation_support::compile_with(nullptr, [] {
        if (strict_types) Vesk_compiler->compilation->pragmas |= PRAGMA_STRICT_TYPES;
        low_inherit(inherited, nullptr, -1, 0, 0, nullptr);
        program *p = Vesk_compiler->new_program;
        // These are the references of the program being compiled, not those of the inherited one.
        // The unused_base row gets this marking too and still expects silence, so it is not enough
        // for a warning.
        for (int i = 0; i < p->num_identifier_references; i++) p->identifier_references[i].id_flags |= ID_USED;
        definition();
    });
}

TEST_F(Overriding, StrictTypesWarnOfRedefinitionsThatDoNotFit) {
    // Prototypes: each pass defines the function again, as compiled code does.
    auto other_f = [] { define_function_identifier(name("f"), parse_type("function(string:string)"), 0,
                                                   IDENTIFIER_VESK_FUNCTION, nullptr, 0); };
    auto same_f = [] { define_function_identifier(name("f"), parse_type("function(int:int)"), 0,
                                                  IDENTIFIER_VESK_FUNCTION, nullptr, 0); };
    auto string_k = [] { add_string_constant("k", "x", 0); };
    struct {
        const char *what;
        program **from;
        bool strict;
        void (*define)();
        // The complete output, so an extra message fails the row and an empty text means no
        // warning. Expected shows the inherited type and Got the new one: for k, int and then
        // string.
        const char *said;
    } rows[] = {
        {"a function of another type", &base, true, other_f,
         "-:1: Warning: Type mismatch when overloading function f.\n"
         "-:1: Warning: Expected: function(int : int).\n"
         "-:1: Warning: Got     : function(string : string).\n"},
        {"a function of the same type", &base, true, same_f, ""},
        {"without strict types", &base, false, other_f, ""},
        {"unused in the inherited program", &unused_base, true, other_f, ""},
        {"a constant of another type", &base, true, string_k,
         "-:1: Warning: Type mismatch when overloading k.\n"
         "-:1: Warning: Expected: int.\n"
         "-:1: Warning: Got     : string.\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(redefine(*r.from, r.strict, r.define), r.said);
    }
}
} // namespace
