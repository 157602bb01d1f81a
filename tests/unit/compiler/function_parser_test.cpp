// The function rules over whole compilations: signatures with varargs,
// argument checks, nested functions (lambdas, closures, named local
// functions) and global variables with initialisers.
#include "support/body_parser_support.h"

#include "compiler/local_scopes.h"
#include "compiler/parse_functions.h"
#include "compiler/parser_services.h"
#include "types/literal_types.h"

namespace {

using body_parser::BodyParserTest;
using body_parser::bodies;
using body_parser::types;

class FunctionParserTest : public BodyParserTest {};

struct signature_case {
    const char *text;
    const char *type;        // of f, as printed
    const char *diagnostics;
};

TEST_F(FunctionParserTest, SignaturesAreBuiltFromTheArguments) {
    const signature_case cases[] = {
        {"int f(int a, string ... rest) { return a; }", "function(int, string ... : int)", ""},
        {"int f(int a, string ... rest, int b) { return a; }", nullptr,
         "-:1: Can't define more arguments after ...\n"},
        {"int f(int, string b) { return 1; }", "function(int, string : int)",
         "-:1: Missing name for argument 0.\n"},
        {"int f(int a, int a) { return 1; }", "function(int, int : int)",
         "-:1: Variable a appears twice in argument list.\n"
         "-:1: Duplicate local variable a, previous declaration on line 1\n\n"},
        {"int f(int .. a) { return a; }", "function(int ... : int)",
         "-:1: Range indicator ('..') where elipsis ('...') expected.\n"},
        {"int f(int a : int b) { return a; }", "function(int, int : int)",
         "-:1: Unexpected ':' in argument list.\n"},
    };
    for (const signature_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(diagnostics_of(c.text), c.diagnostics);
        if (c.type) {
            EXPECT_EQ(types["f"], c.type);
        }
    }
}

// A prototype may leave its arguments unnamed, and defines no body.
TEST_F(FunctionParserTest, APrototypeNeedsNoArgumentNames) {
    EXPECT_EQ(diagnostics_of("int f(int, string);"), "");
    EXPECT_EQ(bodies.count("f"), 0u);
}

// An empty body is a body: it returns 0.
TEST_F(FunctionParserTest, AnEmptyBodyIsFinishedWithItsReturn) {
    EXPECT_EQ(diagnostics_of("int f() { }"), "");
    EXPECT_EQ(bodies["f"], "(, - (return 0))");
}

// The closure reaches the local through the enclosing frame; the lambda
// that uses only its own argument is a plain function reference.
TEST_F(FunctionParserTest, ALambdaThatUsesAnEnclosingLocalIsCalledThroughItsFrame) {
    EXPECT_EQ(diagnostics_of("mixed g() { int a = 1; return lambda() { return a; }; }"), "");
    EXPECT_EQ(bodies["g"], "(, (, (, - (void (= 1 $0))) (void (return trampoline#1))) (return 0))");
    // Its return type is found from its body.
    auto lambda = types.begin();
    ASSERT_EQ(lambda->first.substr(0, 9), "__lambda_");
    EXPECT_EQ(lambda->second, "function( : int)");
    EXPECT_EQ(diagnostics_of("mixed g() { return lambda(int x) { return x; }; }"), "");
    EXPECT_EQ(bodies["g"], "(, (, - (void (return #1))) (return 0))");
}

TEST_F(FunctionParserTest, ALocalFunctionIsDefinedUnderItsNameANulAndAGeneratedName) {
    EXPECT_EQ(diagnostics_of("void g() { int h(int y) { return y; }; h(2); }"), "");
    EXPECT_EQ(bodies["h"], "(, (, - (void (return $0))) (return 0))");
    EXPECT_EQ(types["h"], "function(int : int)");
    ASSERT_FALSE(body_parser::full_names.empty());
    const std::string &internal = body_parser::full_names.front();
    EXPECT_EQ(internal.substr(0, 2), std::string("h\0", 2));
    EXPECT_EQ(internal.substr(2, 9), "__lambda_");
    // Calls of the local go to the function itself.
    EXPECT_EQ(bodies["g"], "(, (, (, (, - (void #1)) (void (call #1 (args 2)))) (= 0 $0)) (return 0))");
    // A local function that reaches a local of its enclosing function is
    // called through the frame.
    EXPECT_EQ(diagnostics_of("void g() { int a = 2; int h() { return a; }; h(); }"), "");
    EXPECT_EQ(bodies["g"], "(, (, (, (, (, - (void (= 2 $0))) (void trampoline#1)) "
                           "(void (call trampoline#1 (args)))) (= 0 $1)) (return 0))");
}

// A block right after a call's parentheses is a function without
// arguments, passed as the call's last argument.
TEST_F(FunctionParserTest, ABlockAfterACallIsAnImplicitLambda) {
    EXPECT_EQ(diagnostics_of("void g(function f) { g() { return 1; }; }"), "");
    EXPECT_EQ(bodies["g"], "(, (, - (void (call #0 (args - #1)))) (return 0))");
    auto lambda = types.begin();
    ASSERT_EQ(lambda->first.substr(0, 9), "__lambda_");
    // The final return 0 adds nothing to the type of what it returns.
    EXPECT_EQ(lambda->second, "function( : int(1..1))");
}

TEST_F(FunctionParserTest, UnfinishedDefinitionsAreReportedInTheWordsOfTheirRule) {
    const char *cases[][2] = {
        // The end of the text comes again where the ';' is expected.
        {"int x = ", "-:1: Unexpected end of file in variable definition.\n-:1: syntax error\n"
                     "-:1: Missing ';'.\n-:1: Unexpected end of file\n"},
        {"int f()", "-:1: Expected ';'.\n"},
        {"mixed g() { return lambda() ", "-:1: Unexpected end of file.\n-:1: Missing ';'.\n"
                                         "-:1: Unexpected end of file.\n-:1: Missing '}'.\n"
                                         "-:1: Opening '{' was here.\n-:1: Unexpected end of file.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(diagnostics_of(c[0]), c[1]);
    }
}

TEST_F(FunctionParserTest, ExternDefinitionsWarnInTheFirstPass) {
    EXPECT_EQ(diagnostics_of("extern int x = 1;"),
              "-:1: Warning: Extern declared variable has initializer.\n");
    EXPECT_EQ(diagnostics_of("extern int f() { return 1; }"),
              "-:1: Warning: Extern declared function definition.\n");
}

// Initialisers of global variables go into __INIT's code, except a plain 0
// in the second pass from compatibility 7.9 on.
class VariableInitializerTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_program_support();
    }
    local_scope_chain chain;
    void SetUp() override {
        debug_start_new_program(__LINE__, "variables.vesk");
        attach_local_scopes(Vesk_compiler, &chain);
    }
    void TearDown() override {
        detach_local_scopes(Vesk_compiler);
        release_node(Vesk_compiler->init_node);
        Vesk_compiler->init_node = nullptr;
        Vesk_compiler->compiler_pass = 1;
        if (program *p = debug_end_program()) do_free_program(p);
    }
};

TEST_F(VariableInitializerTest, APlainZeroIsDroppedInTheSecondPassFromCompatibility79) {
    struct {
        int pass, major, minor;
        INT_TYPE value;
        bool appended;
    } cases[] = {
        {2, -1, -1, 0, false}, {2, 7, 9, 0, false}, {2, 7, 8, 0, true},
        {1, -1, -1, 0, true},  {2, -1, -1, 1, true},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(n);
        Vesk_compiler->compiler_pass = c.pass;
        Vesk_compiler->compat_major = c.major;
        Vesk_compiler->compat_minor = c.minor;
        set_declared_type(make_type_node(int_type_string));
        std::string name = "x" + std::to_string(n++);
        vesk_string *s = make_shared_string(name.c_str());
        node_s *name_node = make_string_node(s);
        free_string(s);
        int32_t ref = define_initialized_variable(name_node);
        release_node(name_node);
        add_variable_initializer(ref, make_int_node(c.value));
        EXPECT_EQ(Vesk_compiler->init_node != nullptr, c.appended);
        release_node(Vesk_compiler->init_node);
        Vesk_compiler->init_node = nullptr;
    }
}

} // namespace
