// Name resolution inside a compilation: identifiers of the programs being
// built (the current one and an enclosing one), the module stack searched
// from the last push, the handler's resolv with its cache, the magic names,
// and placeholders refused in the second pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "compiler/compiler_modules.h"
#include "compiler/name_resolution.h"
#include "program/placeholders.h"
#include "program/program_inherit.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// Tells a fresh call of the handler from an answer out of the cache.
int resolver_calls = 0;
svalue resolver_answer; // what the handler's resolv gives for "asked"

void handler_resolv(int args) {
    resolver_calls++;
    // The first argument lies args places below the stack pointer. It has to be read before the
    // pop, which gives up the stack's hold on the string, and its type is checked before its text.
    bool asked = Vesk_sp()[-args].type == T_STRING && std::string(Vesk_sp()[-args].u.string->str) == "asked";
    pop_n_elems(args);
    if (asked)
        push_svalue(&resolver_answer);
    else
        push_undefined();
}

void builtin(int args) { pop_n_elems(args); }

// Keeps every string until the process ends, so a name stays valid in tables and nodes. Equal
// texts share one string, which lets a test compare names by pointer.
vesk_string *name(const char *text) {
    static std::vector<vesk_string *> kept;
    kept.push_back(make_shared_string(text));
    return kept.back();
}

// The integer a constant node holds, or -1.
INT_TYPE integer_of(const node_s *n) {
    // Also -1 for a null node or a constant of another type. The tests therefore use -1 for "no
    // integer here" and not as a value.
    return n && n->kind == F_CONSTANT && n->u.sval.type == T_INT ? n->u.sval.u.integer : -1;
}

class NameResolution : public ClassTest {
protected:
    // Static, because the handler and the class are built once and shared by all the tests.
    static inline object *handler = nullptr;
    static inline program *with_arrow = nullptr; // a class with `->
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // gtest can run the suite's set-up more than once in a process when tests are repeated;
        // the builtins must not be registered again.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        init_placeholder_classes();
        add_efun("a_builtin", builtin, "function(:void)", 0);
        // Needed by the this_program test, whose node is a call of this function.
        add_efun("object_program", builtin, "function(mixed:program)", 0);
        debug_start_new_program(__LINE__, "handler.cpp");
        vesk_add_function2("resolv", handler_resolv, "function(string, string, mixed: mixed)", 0, 0);
        program *p = debug_end_program();
        handler = debug_clone_object(p, 0);
        do_free_program(p);
        debug_start_new_program(__LINE__, "arrow.cpp");
        vesk_add_function2("`->", builtin, "function(string, mixed...: mixed)", 0, 0);
        with_arrow = debug_end_program();
    }
    // Tests change both: the placeholder test replaces the answer with an object, and the call
    // counts below are compared exactly.
    void SetUp() override {
        resolver_calls = 0;
        resolver_answer = {T_INT, 0, {.integer = 42}};
    }
    // Runs the body inside a compilation that uses the shared handler and gives back the
    // diagnostics. The body is called in each pass, so a test that wants one pass must check
    // compiler_pass itself.
    static std::string compile_with(std::function<void()> body) {
        return compilation_support::compile_with(handler, std::move(body));
    }
};

TEST_F(NameResolution, NamesAreFoundInProgramsModulesAndTheHandler) {
    mapping *first = allocate_mapping(2), *last = allocate_mapping(2);
    svalue one = {T_INT, 0, {.integer = 1}}, two = {T_INT, 0, {.integer = 2}}, three = {T_INT, 0, {.integer = 3}};
    svalue both = {T_STRING, 0, {.string = name("both")}}, only = {T_STRING, 0, {.string = name("only_first")}};
    // "both" has a different value in each module, so the value found tells which module was
    // searched first.
    mapping_insert(first, &both, &one);
    mapping_insert(first, &only, &three);
    mapping_insert(last, &both, &two);
    svalue first_module = {T_MAPPING, 0, {.mapping = first}}, last_module = {T_MAPPING, 0, {.mapping = last}};
    std::string said = compile_with([&] {
        // The counts in the table hold for one run through the rows; a second pass would find the
        // counter already advanced.
        if (Vesk_compiler->compiler_pass != 1) return;
        int own = add_integer_constant("own", 5, 0);
        push_compiler_module(Vesk_compiler->compilation, &first_module);
        push_compiler_module(Vesk_compiler->compilation, &last_module);
        struct {
            const char *name;
            int kind;              // of the node, 0 for none
            INT_TYPE value;        // of a constant node
            int handler_calls;     // after the lookup
        } rows[] = {
            {"own", F_EXTERNAL, -1, 0},
            {"both", F_CONSTANT, 2, 0},       // the last push is searched first
            {"only_first", F_CONSTANT, 3, 0},
            {"a_builtin", F_CONSTANT, -1, 0}, // the default module
            {"asked", F_CONSTANT, 42, 1},
            {"asked", F_CONSTANT, 42, 1},     // from the resolve cache
            {"nowhere", 0, -1, 2},
            {"nowhere", 0, -1, 2},            // cached as UNDEFINED
            {"UNDEFINED", F_CONSTANT, 0, 2},
        };
        // The counter stays at 0 for the first four names, which are found without the handler.
        // "asked" takes it to 1 and "nowhere" to 2; the repeats and UNDEFINED leave it there.
        for (auto &r : rows) {
            SCOPED_TRACE(r.name);
            node_s *n = lookup_compiler_identifier(name(r.name), 1);
            EXPECT_EQ(n ? n->kind : 0, r.kind);
            // A negative value in the row means the node's value is not compared. 0 is compared,
            // which the UNDEFINED row relies on.
            if (r.value >= 0) {
                EXPECT_EQ(integer_of(n), r.value);
            }
            EXPECT_EQ(resolver_calls, r.handler_calls);
            if (r.kind == F_EXTERNAL) {
                // An external node carries the identifier's number in its program, the one
                // add_integer_constant returned.
                EXPECT_EQ(n->u.integer.b, own);
            }
            release_node(n);
        }
        // With identifiers not allowed, the module's own name is not seen.
        node_s *n = lookup_compiler_identifier(name("own"), 0);
        EXPECT_EQ(n, nullptr);
        // Removes last_module only, so "both" now gives 1 from the first module instead of 2.
        pop_compiler_modules(1);
        n = lookup_compiler_identifier(name("both"), 1);
        EXPECT_EQ(integer_of(n), 1);
        release_node(n);
    });
    EXPECT_EQ(said, "");
    free_mapping(first);
    free_mapping(last);
}

TEST_F(NameResolution, ANestedClassSeesItsEnclosingProgramsIdentifiers) {
    compile_with([] {
        if (Vesk_compiler->compiler_pass != 1) return;
        program *outer = Vesk_compiler->new_program;
        int outer_ref = add_integer_constant("outside", 1, 0);
        // From here the nested program is the current one while the outer is still unfinished. It
        // has to be ended again before the body returns to the outer compilation.
        debug_start_new_program(__LINE__, "nested.cpp");
        node_s *n = lookup_compiler_identifier(name("outside"), 1);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->kind, F_EXTERNAL);
        // The node must name the outer program by its id, since the identifier's number alone
        // would be read against the nested one.
        EXPECT_EQ(n->u.integer.a, outer->id);
        EXPECT_EQ(n->u.integer.b, outer_ref);
        release_node(n);
        do_free_program(debug_end_program());
    });
}

TEST_F(NameResolution, ResolutionFailuresAreDiagnostics) {
    // An integer cannot be searched for names. The lookup reports that and still goes on to the
    // handler, as the complaint about the answer to 'asked' shows.
    svalue not_a_module = {T_INT, 0, {.integer = 7}};
    std::string said = compile_with([&] {
        push_compiler_module(Vesk_compiler->compilation, &not_a_module);
        EXPECT_EQ(resolve_program(name("nowhere")), nullptr);
        EXPECT_EQ(resolve_program(name("asked")), nullptr); // 42 is no program
    });
    EXPECT_EQ(said, "-:1: Module is neither mapping nor object\n"
                    "-:1: Unknown program identifier 'nowhere'.\n"
                    "-:1: Invalid program identifier 'asked'.\n");
}

TEST_F(NameResolution, APlaceholderIsRefusedInTheSecondPassOnly) {
    std::string said = compile_with([] {
        // The resolver gives the same placeholder in both passes, so the pass alone decides the
        // outcome: a constant node in the first, no node and an error in the second. The message
        // is expected once, which shows that the first pass is silent.
        resolver_answer = {T_OBJECT, 0, {.object = placeholder_object}};
        node_s *n = lookup_compiler_identifier(name("asked"), 1);
        if (Vesk_compiler->compiler_pass == 1) {
            EXPECT_EQ(integer_of(n), -1);
            EXPECT_EQ(n->u.sval.u.object, placeholder_object);
        } else {
            EXPECT_EQ(n, nullptr);
        }
        release_node(n);
    });
    EXPECT_EQ(said, "-:1: Got placeholder object (resolver problem) when resolving 'asked'.\n");
}

TEST_F(NameResolution, MagicNamesGiveThisAndTheIndexForms) {
    compile_with([] {
        if (Vesk_compiler->compiler_pass != 1) return;
        compiler_state *s = Vesk_compiler;
        node_s *self = make_magic_identifier_node(s, 0, -1, this_string, 0);
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->kind, F_THIS);
        EXPECT_EQ(self->u.integer.b, -1);
        release_node(self);
        node_s *program_of = make_magic_identifier_node(s, 0, -1, this_program_string, 0);
        ASSERT_NE(program_of, nullptr);
        EXPECT_EQ(program_of->kind, F_APPLY); // object_program of this
        EXPECT_EQ(CDR(program_of)->kind, F_THIS);
        EXPECT_TRUE(program_of->tree_info & OPT_NOT_CONST);
        release_node(program_of);
        // Each name is tried with the colons it needs, except the second `->, which has none and
        // gives no node. "plain" is not a magic name and gives none in this pass.
        struct {
            const char *name;
            int colons;
            int kind; // 0: no node
        } rows[] = {
            {"`->", 1, F_MAGIC_INDEX},     {"`[]=", 1, F_MAGIC_SET_INDEX}, {"_indices", 1, F_MAGIC_INDICES},
            {"_values", 1, F_MAGIC_VALUES}, {"_types", 1, F_MAGIC_TYPES},   {"`->", 0, 0},
            {"plain", 1, 0},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.name);
            node_s *n = make_magic_identifier_node(s, 0, -1, name(r.name), r.colons);
            EXPECT_EQ(n ? n->kind : 0, r.kind);
            if (n) {
                EXPECT_EQ(integer_of(CAR(n)), 0); // no inherit counts as 0
                EXPECT_EQ(integer_of(CDR(n)), 0); // depth
            }
            release_node(n);
        }
    });
}
TEST_F(NameResolution, OtherNamesAfterColonsGoThroughTheInheritsArrowInPassTwo) {
    // Static so that the lambda can use it without a capture, and set to 0 separately because a
    // static initializer would not run again on a repeated test.
    static int calls_in_pass_two;
    calls_in_pass_two = 0;
    std::string said = compile_with([] {
        compiler_state *s = Vesk_compiler;
        // Done in each pass. It makes with_arrow inherit number 1 of the program being built.
        low_inherit(with_arrow, nullptr, -1, 0, 0, nullptr);
        // 1 names the inherit directly; -1 names none and leaves the search to the function. Both
        // must end at inherit 1.
        for (int inherit : {1, -1}) {
            SCOPED_TRACE(inherit);
            node_s *n = make_magic_identifier_node(s, 0, inherit, name("foo"), 1);
            if (s->compiler_pass == 1) {
                EXPECT_EQ(n, nullptr);
                continue;
            }
            calls_in_pass_two++;
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(n->kind, F_APPLY);
            ASSERT_EQ(CAR(n)->kind, F_EXTERNAL);
            EXPECT_EQ(std::string(ID_FROM_INT(s->new_program, CAR(n)->u.integer.b)->name->str), "`->");
            node_s *args = CDR(n);
            ASSERT_EQ(args->kind, F_ARG_LIST);
            // The call passes the name asked for, then this as seen from the inherit. Comparing
            // pointers is enough, as name gives the shared string.
            EXPECT_EQ(CAR(args)->u.sval.u.string, name("foo"));
            EXPECT_EQ(CAR(CDR(args))->kind, F_THIS);
            EXPECT_EQ(CAR(CDR(args))->u.integer.b, 1); // the inherit that has `->
            EXPECT_EQ(integer_of(CDR(CDR(args))), 1);
            release_node(n);
        }
        // Inherit 0 gives no `-> to call, and without colons the inherit is not asked at all, so
        // both give no node, and no diagnostic either.
        EXPECT_EQ(make_magic_identifier_node(s, 0, 0, name("foo"), 1), nullptr);
        EXPECT_EQ(make_magic_identifier_node(s, 0, 1, name("foo"), 0), nullptr);
    });
    EXPECT_EQ(said, "");
    // One for each value of inherit. It shows that the checks behind the pass test were really
    // reached.
    EXPECT_EQ(calls_in_pass_two, 2);
}
} // namespace
