// The trees the optimiser's rules leave for the code generator, where only
// the tree shows a rewrite (the script tests show that each keeps its
// values). Each function body is recorded, optimised, through a link-time
// wrap of generate_function_body, and written as an S-expression.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "compiler/assignment_rules.h"
#include "compiler/compilation.h"
#include "compiler/function_bodies.h"
#include "compiler/local_scopes.h"
#include "compiler/optimiser_walk.h"
#include "compiler/parser.h"
#include "compiler/parser_services.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "classes/iterator_classes.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/opcodes.h"
#include "support/compiler_support.h"
#include "support/compilation_support.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

extern "C" int32_t __real_generate_function_body(node_s *body);

namespace {

std::string last_body;

const char *kind_name(int kind) {
    switch (kind) {
    case F_COMMA_EXPR: return ",";
    case F_ARG_LIST: return "args";
    case F_POP_VALUE: return "pop";
    case F_CAST: return "cast";
    case F_SOFT_CAST: return "soft-cast";
    case F_ASSIGN: return "=";
    case F_QUESTION: return "?";
    case F_COLON: return ":";
    case F_LAND: return "&&";
    case F_LOR: return "||";
    case F_RETURN: return "return";
    case F_INC: return "++";
    case F_DEC: return "--";
    case F_POST_INC: return "x++";
    case F_POST_DEC: return "x--";
    case F_INC_LOOP: return "++Loop";
    case F_DEC_LOOP: return "--Loop";
    case F_INC_NEQ_LOOP: return "++Loop!=";
    case F_DEC_NEQ_LOOP: return "--Loop!=";
    case F_LOOP: return "loop";
    case F_FOR: return "for";
    case F_DO: return "do";
    case F_FOREACH: return "foreach";
    case F_VAL_LVAL: return "in";
    case F_INDEX: return "index";
    case F_ARROW: return "->";
    case F_APPLY: return "call";
    case F_RANGE: return "range";
    }
    return nullptr;
}

// Locals as $number, calls of built-ins by the built-in's name, a missing
// operand as -.
void write_tree(std::string &out, const node_s *n) {
    if (!n) {
        out += "-";
        return;
    }
    switch (n->kind) {
    case F_CONSTANT:
        if (n->u.sval.type == T_INT)
            out += std::to_string(n->u.sval.u.integer);
        else if (n->u.sval.type == T_STRING)
            out += '"' + std::string(n->u.sval.u.string->str, size_t(n->u.sval.u.string->len)) + '"';
        else if (n->u.sval.type == T_FUNCTION && n->u.sval.subtype == SUBTYPE_CALLABLE)
            out += std::string(n->u.sval.u.efun->name->str, size_t(n->u.sval.u.efun->name->len));
        else if (n->u.sval.type == T_PROGRAM && n->u.sval.u.program == string_split_iterator_program)
            out += "string_split_iterator";
        else
            out += "constant";
        return;
    case F_LOCAL: out += "$" + std::to_string(n->u.integer.a); return;
    }
    const char *name = kind_name(n->kind);
    out += '(';
    out += name ? name : std::to_string(n->kind);
    if (car_holds_node(n) || cdr_holds_node(n)) {
        out += ' ';
        write_tree(out, CAR(n));
    }
    if (cdr_holds_node(n)) {
        out += ' ';
        write_tree(out, CDR(n));
    }
    out += ')';
}

class OptimiserRules : public CompilerTest {
  protected:
    static void SetUpTestSuite() {
        CompilerTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        // The iterator classes are made inside a module program.
        debug_start_new_program(__LINE__, __FILE__);
        init_iterator_classes();
        module = debug_end_program();
    }
    static inline program *module;

    // The optimised body of the last function of the text.
    static std::string body_of(const std::string &text) {
        last_body.clear();
        compile_text(text);
        pop_stack();
        return last_body;
    }
};

struct shape_case {
    const char *text, *body;
};

void expect_shapes(const shape_case *cases, size_t count, std::string (*body_of)(const std::string &)) {
    for (size_t i = 0; i < count; i++) EXPECT_EQ(body_of(cases[i].text), cases[i].body) << cases[i].text;
}

TEST_F(OptimiserRules, OperatorHooksRewriteTheirCalls) {
    const shape_case cases[] = {
        // A prefix test of a string only; an object's own range stays.
        {"int f(string s) { return s[0..2] == \"abc\"; }", "(args (return (call has_prefix (args $0 \"abc\"))))"},
        {"int f(string s) { return s[0..1] == \"abc\"; }", "(args (return 0))"},
        {"int f(string s) { return s[..] == \"abc\"; }", "(args (return (call `== (args $0 \"abc\"))))"},
        {"int f(object s) { return s[0..1] == \"abc\"; }",
         "(args (return (call `== (args (range $0 (: (538 0) (538 1))) \"abc\"))))"},
        {"int f(int a, int b) { return 2 * !(a == b); }", "(args (return (call `* (args 2 (call `!= (args $0 $1))))))"},
        {"int f(string a, string b) { return 2 * !search(a, b); }", "(args (return (call `* (args 2 (call has_prefix (args $0 $1))))))"},
        {"int f(int a, int b, int c) { return 2 * (a + (b + c)); }",
         "(args (return (call `* (args 2 (call `+ (args (args $0 $1) $2))))))"},
        {"float f(float a, float b, float c) { return a + (b + c); }",
         "(args (return (call `+ (args $0 (call `+ (args $1 $2))))))"},
        {"int f(string s) { return sizeof(s / \",\"); }",
         "(args (return (call sizeof (call string_split_iterator (args $0 44)))))"},
        {"int f(string s) { return sizeof((s / \",\") - ({ \"\" })); }",
         "(args (return (call sizeof (call string_split_iterator (args (args $0 44) 1)))))"},
    };
    expect_shapes(cases, std::size(cases), body_of);
}

TEST_F(OptimiserRules, ChainsOfOperatorsFlattenWhileTheOperandsStayInOneClass) {
    const shape_case cases[] = {
        // (A body that passes its parameters in order to a built-in has no
        // code: the function becomes that built-in.)
        {"int f(int a, int b, int c, int d) { return a + b + c + d + a; }",
         "(args (return (call `+ (args (args (args (args $0 $1) $2) $3) $0))))"},
        {"string f(string a, string b, string c) { return a + b + c + a; }",
         "(args (return (call `+ (args (args (args $0 $1) $2) $0))))"},
        {"int f(int a, int b, int c) { return a - b - c - a; }",
         "(args (return (call `- (args (args (args $0 $1) $2) $0))))"},
        {"int f(int a, int b, int c) { return -a - b - c; }",
         "(args (return (call `- (args (args (call `- $0) $1) $2))))"},
        // From the innermost call out: the calls from a float on stay.
        {"float f(int a, int b, float x, int c) { return a + b + c + x + c; }",
         "(args (return (call `+ (args (call `+ (args (call `+ (args (args $0 $1) $3)) $2)) $3))))"},
        {"mixed f(int a, string s, int c) { return a + s + c + c; }",
         "(args (return (call `+ (args (call `+ (args (call `+ (args $0 $1)) $2)) $2))))"},
    };
    expect_shapes(cases, std::size(cases), body_of);
}

TEST_F(OptimiserRules, LogicAndSequencesAreReshaped) {
    const shape_case cases[] = {
        {"int f(int p, int q) { return !p && !q; }", "(args (return (call `! (|| $0 $1))))"},
        {"int f(int p, int q) { return !p || !q; }", "(args (return (call `! (&& $0 $1))))"},
        {"int f(int x, int y) { return (x = 0) && y; }", "(args (return (= 0 $0)))"},
        {"int f(int x, int y) { return (x = 0) || y; }", "(args (return (, (pop (= 0 $0)) $1)))"},
        {"int f(int x) { x = 5, x--; return x; }", "(args (, (pop (= 4 $0)) (return $0)))"},
        {"int f(int a, int b) { return `+(`+(a, b), b); }", "(args (return (call `+ (args (args $0 $1) $1))))"},
        {"int f(mapping m) { return m[\"k\"]; }", "(args (return (-> $0 \"k\")))"},
        // A cast of the last part casts the whole sequence.
        {"int f(mixed x, int y) { return (y++, (int)x); }", "(args (return (cast (, (pop (x++ $1)) $0) constant)))"},
    };
    expect_shapes(cases, std::size(cases), body_of);
}

TEST_F(OptimiserRules, ForLoopsBecomeCountingLoops) {
    const shape_case cases[] = {
        // The counter is stepped back once (joined with its start), the
        // counting loop becomes a times loop (the body never reads the
        // counter) whose one step becomes one addition of the count, and
        // the counter ends at the limit unless it starts past it.
        {"void f(int n, int y) { for (int i = 0; i < n; i++) y++; }",
         "(args (, (pop (, (, (, (pop (= -1 $2)) (? (call `> (args (call `+ (args (args (call `- $2) -1) $0)) 0)) "
         "(: (pop (= (call `+ (args (args (args $1 (call `- $2)) -1) $0)) $1))))) "
         "(? (call `< (args (++ $2) $0)) (: (pop (= $0 $2))))) (= 0 $2))) (return 0)))"},
        // <= counts to the limit plus one; a body that reads the counter
        // keeps the counting loop.
        {"void f(int n, int y) { for (int i = 0; i <= n; i++) y += i; }",
         "(args (, (pop (, (, (pop (= -1 $2)) (++Loop (in (call `+ (args $0 1)) $2) (pop (= (soft-cast (call `+ "
         "(args $1 $2)) constant) $1)))) (= 0 $2))) (return 0)))"},
        {"void f(int n, int y) { for (int i = 9; i != n; i++) y += i; }",
         "(args (, (pop (, (, (pop (= 9 $2)) (for (call `!= (args $2 $0)) (: (pop (= (soft-cast (call `+ (args $1 "
         "$2)) constant) $1)) (pop (x++ $2))))) (= 0 $2))) (return 0)))"},
        {"void f(int c, int y) { while (c--) y += c; }",
         "(args (, (--Loop!= (in -1 $0) (pop (= (soft-cast (call `+ (args $1 $0)) constant) $1))) (return 0)))"},
        {"void f() { for (;;); }", "(args (, (for 1 (: (call sleep 1))) (return 0)))"},
        {"void g(string x) {} void f(string s, string x) { foreach (s / \",\", x) g(x); }",
         "(args (, (foreach (in (call string_split_iterator (args $0 44)) (: - $1)) (pop (call (299) $1))) (return 0)))"},
        // Without a body only the last element of an array constant is
        // assigned; a variable typed array keeps the loop (and its error
        // when the value is no array).
        {"void f(mixed x) { foreach (({ 4, 5 }), x); }", "(args (, (pop (= 5 $0)) (return 0)))"},
        {"void f(array a, mixed x) { foreach (a, x); }", "(args (, (foreach (in $0 $1)) (return 0)))"},
        // Values of an expression typed array are walked without an
        // iterator.
        {"void f(int x) { foreach (({ x, 2 }); ; int v) x += v; }",
         "(args (, (pop (, (foreach (in (call aggregate (args $0 2)) $1) (pop (= (soft-cast (call `+ (args $0 $1)) "
         "constant) $0))) (= 0 $1))) (return 0)))"},
        {"void f(int x) { foreach (({ 1, 2 }); ; int v) x += v; }",
         "(args (, (pop (, (foreach (in constant $1) (pop (= (soft-cast (call `+ (args $0 $1)) constant) $0))) "
         "(= 0 $1))) (return 0)))"},
        {"void f(array(int) a, int x) { foreach (a; ; int v) x += v; }",
         "(args (, (pop (, (foreach (in $0 $2) (pop (= (soft-cast (call `+ (args $1 $2)) constant) $1))) "
         "(= 0 $2))) (return 0)))"},

        // Without variables the body runs once per element: a times loop
        // over the size (here its one step becomes one addition). A body
        // that breaks, or an object, keeps the foreach.
        {"void f(mapping m, int n) { foreach (m; ;) n++; }",
         "(args (, (? (call `> (args (call sizeof $0) 0)) (: (pop (= (call `+ (args $1 (call sizeof $0))) $1)))) "
         "(return 0)))"},
        {"void g() {} void f(string s) { foreach (s; ;) g(); }",
         "(args (, (loop (call sizeof $0) (call (299))) (return 0)))"},
        {"void f(array a, int n) { foreach (a; ;) if (n++) break; }",
         "(args (, (foreach (in $0 (:)) (? (x++ $1) (: (518)))) (return 0)))"},
        {"void f(object o, int n) { foreach (o; ;) n++; }",
         "(args (, (foreach (in $0 (:)) (pop (x++ $1))) (return 0)))"},
        {"void f(int x) { foreach (({ x, 2 }); int i; int v) x += v; }",
         "(args (, (pop (, (, (foreach (in (call aggregate (args $0 2)) (: $1 $2)) (pop (= (soft-cast (call `+ "
         "(args $0 $2)) constant) $0))) (= 0 $2)) (= 0 $1))) (return 0)))"},
    };
    expect_shapes(cases, std::size(cases), body_of);
}
// Trees no text gives, built by hand and optimised in a function of an int
// argument ($0) and a mixed one ($1) whose body had a block with one local
// ($2, ended as at the end of a body), or, for a full frame, as many as a
// frame holds.
struct built_case {
    const char *what;
    node_s *(*build)();
    bool full_frame;
    const char *tree;
    int32_t frame; // the locals the frame holds afterwards
};

node_s *plus_one() { return make_operator_call_node("`+", make_local_node(0, 0), make_int_node(1)); }

// k ? return k : otherwise, with the very node k in both places.
node_s *returned_condition(node_s *k, node_s *otherwise) {
    node_s *returned = make_node(F_RETURN, share_node(k), nullptr);
    return make_node(F_QUESTION, k, make_node(F_COLON, returned, otherwise));
}

TEST_F(OptimiserRules, HandBuiltTreesAreRewritten) {
    static const built_case cases[] = {
        // The test keeps the condition's value in a hidden local past every
        // slot the body used, and the frame grows by it.
        {"returned condition", [] { return returned_condition(plus_one(), make_int_node(5)); }, false,
         "(args (? (= (call `+ (args $0 1)) $3) (: (return (soft-cast $3 constant)) 5)))", 4},
        // A second one takes the same hidden local.
        {"two returned conditions",
         [] { return returned_condition(plus_one(), returned_condition(plus_one(), make_int_node(5))); }, false,
         "(args (? (= (call `+ (args $0 1)) $3) (: (return (soft-cast $3 constant)) (? (= (call `+ (args $0 1)) $3) "
         "(: (return (soft-cast $3 constant)) 5)))))",
         4},
        // Without room for the hidden local nothing changes.
        {"returned condition in a full frame", [] { return returned_condition(plus_one(), make_int_node(5)); }, true,
         "(args (? (call `+ (args $0 1)) (: (return (call `+ (args $0 1))) 5)))", MAX_LOCALS},
        // A cast of the last part of a sequence stays where the first part
        // leaves a value too: the cast keeps only one.
        {"cast after a value",
         [] {
             return make_node(F_COMMA_EXPR, make_node(F_POST_INC, make_local_node(0, 0), nullptr),
                              make_cast_node(int_type_string, make_local_node(1, 0)));
         },
         false, "(args (, (x++ $0) (cast $1 constant)))", 3},
    };
    for (const built_case &c : cases) {
        static const built_case *current;
        static std::string tree;
        static int32_t frame;
        current = &c;
        tree.clear();
        frame = -1;
        compilation_support::compile_with(nullptr, [] {
            if (Vesk_compiler->compiler_pass != 2) return;
            local_scope_chain chain;
            attach_local_scopes(Vesk_compiler, &chain);
            local_scope *scope = push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
            vesk_type *types[] = {int_type_string, mixed_type_string};
            for (vesk_type *t : types) {
                add_type_ref(t);
                add_local_name(&chain, empty_vesk_string, t, nullptr);
            }
            int32_t block_locals = current->full_frame ? MAX_LOCALS - 2 : 1;
            for (int32_t i = 0; i < block_locals; i++) {
                add_type_ref(int_type_string);
                scope->variable[add_local_name(&chain, empty_vesk_string, int_type_string, nullptr)].flags |=
                    LOCAL_VARIABLE_USED;
            }
            pop_local_variables(&chain, 2, nullptr);
            node_s *root = make_node(F_ARG_LIST, current->build(), nullptr);
            optimize_tree(root);
            write_tree(tree, root);
            release_node(root);
            frame = scope->max_number_of_locals;
            pop_local_scope(&chain);
            detach_local_scopes(Vesk_compiler);
        });
        EXPECT_EQ(tree, c.tree) << c.what;
        EXPECT_EQ(frame, c.frame) << c.what;
    }
}

// Adding or subtracting -1 is a step only for numbers: of a string (or an
// object) the other operator gives another value or error.
TEST_F(OptimiserRules, CompoundAssignmentsOfMinusOneStepOnlyNumbers) {
    struct step_case {
        int kind;
        vesk_type **type;
        INT_TYPE value;
        const char *tree;
    };
    static const step_case cases[] = {
        {F_SUB_EQ, &int_type_string, -1, "(++ $0)"},
        {F_ADD_EQ, &float_type_string, -1, "(-- $0)"},
        {F_SUB_EQ, &string_type_string, -1, "(= (soft-cast (call `- (args $0 -1)) constant) $0)"},
        {F_ADD_EQ, &string_type_string, -1, "(= (soft-cast (call `+ (args $0 -1)) constant) $0)"},
        {F_ADD_EQ, &string_type_string, 1, "(++ $0)"},
    };
    for (const step_case &c : cases) {
        static const step_case *current;
        static std::string tree;
        current = &c;
        tree.clear();
        compilation_support::compile_with(nullptr, [] {
            if (Vesk_compiler->compiler_pass != 2) return;
            local_scope_chain chain;
            attach_local_scopes(Vesk_compiler, &chain);
            push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
            vesk_string *name = make_shared_string("x");
            add_type_ref(*current->type);
            int32_t x = add_local_name(&chain, name, *current->type, nullptr);
            free_string(name);
            node_s *n = rewrite_compound_assignments(
                make_node(current->kind, make_local_node(x, 0), make_int_node(current->value)));
            write_tree(tree, n);
            release_node(n);
            detach_local_scopes(Vesk_compiler);
        });
        EXPECT_EQ(tree, c.tree);
    }
}
} // namespace

extern "C" int32_t __wrap_generate_function_body(node_s *body) {
    last_body.clear();
    write_tree(last_body, body);
    return __real_generate_function_body(body);
}
