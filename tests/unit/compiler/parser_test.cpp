// The parser over whole compilations: the engine's recovery and its ends,
// the program level, the precedences and trees of expressions, the types
// written in casts, and the diagnostics in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/parser.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/opcodes.h"
#include "support/class_support.h"
#include "support/compilation_support.h"
#include "threads/compiler_lock.h"
#include "types/literal_types.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

// The trees of constant definitions, written out as they reach the
// definition (linked with --wrap of define_constant_from_tree).
extern "C" void __real_define_constant_from_tree(node_s *name, node_s *value);

namespace {

// Compiles short source texts and compares the diagnostics, the result of each parser pass and the
// trees of constant values. The parser hook records the results, while the wrapped
// define_constant_from_tree renders each value into this vector before the real definition runs.
// compile_text clears the vector and gathers everything for one source; tree_of keeps just the
// first tree. Both passes define constants, so a source with one constant that gets through both
// leaves two entries, pass 1 first.
std::vector<std::string> constant_trees;

// The length is passed along, so zero bytes inside the string are kept. A null string becomes "?".
std::string string_text(const vesk_string *s) { return s ? std::string(s->str, s->len) : "?"; }

// Declared early because write_arguments and write_tree call each other.
void write_tree(std::string &out, const node_s *n);

// The operands of an argument list, flattened.
void write_arguments(std::string &out, const node_s *n) {
    // An empty argument list is a null node and adds nothing, so f() is written as "(f)".
    if (!n) return;
    // Lists are nested pairs. Going left before right restores the source order whichever way they
    // nest, so f(1, @a) becomes "(f 1 (@ a))".
    if (n->kind == F_ARG_LIST) {
        write_arguments(out, CAR(n));
        write_arguments(out, CDR(n));
        return;
    }
    // The space goes before each argument, since the function's name has already been written.
    out += ' ';
    write_tree(out, n);
}

// Gives null for a kind that is not listed, and write_tree then prints its number. A new kind
// therefore shows up as a number in a failing comparison until it gets a name here.
const char *kind_name(int kind) {
    switch (kind) {
        case F_ASSIGN: return "=";
        case F_QUESTION: return "?";
        case F_COLON: return ":";
        case F_LOR: return "||";
        case F_LAND: return "&&";
        case F_INDEX: return "index";
        case F_RANGE: return "range";
        case F_ARROW: return "->";
        case F_INC: return "++x";
        case F_DEC: return "--x";
        case F_POST_INC: return "x++";
        case F_POST_DEC: return "x--";
        case F_PUSH_ARRAY: return "@";
        case F_AUTO_MAP_MARKER: return "[*]";
        case F_ADD_EQ: return "+=";
        case F_SUB_EQ: return "-=";
        case F_LSH_EQ: return "<<=";
        case F_RANGE_OPEN: return "open";
        case F_POP_VALUE: return "void";
        case F_ARRAY_LVALUE: return "[ lvalues ]";
        case F_LVALUE_LIST: return "lvalue_list";
        case F_SSCANF: return "sscanf";
        case F_ARG_LIST: return "argument_list";
        case F_COMMA_EXPR: return ",";
        case F_RANGE_FROM_BEG: return "from_start";
        case F_RANGE_FROM_END: return "from_end";
        case F_CATCH: return "catch";
    }
    return nullptr;
}

// S-expressions: operator and efun calls by the function's name (the test
// registers each name as a string constant), constants as written, pass-1
// placeholders by their names.
void write_tree(std::string &out, const node_s *n) {
    // An absent operand is spelled out when its sibling is present, so a node with just a right
    // side cannot be mistaken for one with just a left side.
    if (!n) {
        out += "none";
        return;
    }
    switch (n->kind) {
        case F_CONSTANT:
            // Strings are quoted, which tells the constant "a" from the placeholder a. Floats go
            // through std::to_string with its six decimals, so 1.5 is written 1.500000. Value
            // types without a case end up as the word constant.
            switch (n->u.sval.type) {
                case T_INT: out += std::to_string(n->u.sval.u.integer); return;
                case T_FLOAT: out += std::to_string(n->u.sval.u.float_number); return;
                case T_STRING: out += '"' + string_text(n->u.sval.u.string) + '"'; return;
                case T_TYPE: {
                    // The description is a new string reference that has to be freed after
                    // copying.
                    vesk_string *s = describe_type_string(n->u.sval.u.type);
                    out += string_text(s);
                    free_string(s);
                    return;
                }
            }
            out += "constant";
            return;
        // The single letters in the test expressions are undefined names, so in pass 1 they arrive
        // here and print as themselves.
        case F_UNDEFINED: out += string_text(n->name); return;
        case F_APPLY:
            out += '(';
            // A callee that is a string constant is written without quotes, which gives "(`- a
            // b)". Any other callee is written as a tree, so f(1)(2) becomes "((f 1) 2)".
            if (CAR(n) && CAR(n)->kind == F_CONSTANT && CAR(n)->u.sval.type == T_STRING)
                out += string_text(CAR(n)->u.sval.u.string);
            else
                write_tree(out, CAR(n));
            write_arguments(out, CDR(n));
            out += ')';
            return;
        case F_CAST:
        case F_SOFT_CAST:
            // The node holds the value in CAR and the type in CDR. Writing CDR first keeps the
            // order of the source: (int)a becomes "(cast int a)".
            out += n->kind == F_CAST ? "(cast " : "(soft-cast ";
            write_tree(out, CDR(n));
            out += ' ';
            write_tree(out, CAR(n));
            out += ')';
            return;
    }
    // This must come before CAR and CDR are read below, because these kinds keep other data where
    // their operands would be. A local variable, for example, is written as "(302)" without its
    // number.
    if (kind_holds_no_nodes(n->kind)) {
        out += "(" + std::to_string(n->kind) + ")";
        return;
    }
    const char *name = kind_name(n->kind);
    out += '(';
    out += name ? name : std::to_string(n->kind);
    // A node without operands is written as its bare name, such as "(open)" for the missing bound
    // in a[..].
    if (CAR(n) || CDR(n)) {
        out += ' ';
        write_tree(out, CAR(n));
    }
    // A missing right operand is left out, so a++ is "(x++ a)" and the last link of an lvalue list
    // ends without a filler.
    if (CDR(n)) {
        out += ' ';
        write_tree(out, CDR(n));
    }
    out += ')';
}

} // namespace

// The linker sends calls of define_constant_from_tree here. The tree is rendered first, so the
// text does not depend on what the real function does with the nodes, and the real function must
// still be called for the constant to exist.
extern "C" void __wrap_define_constant_from_tree(node_s *name, node_s *value) {
    std::string out;
    write_tree(out, value);
    constant_trees.push_back(out);
    __real_define_constant_from_tree(name, value);
}

namespace {

// Each name is registered as a string constant holding itself, so resolving `+ gives the string
// "`+", which write_tree prints as the callee. The aggregate names serve the array, mapping and
// multiset literals, and gethrvtime serves gauge.
const char *const operator_names[] = {
    "`|", "`^", "`&", "`==", "`!=", "`>", "`>=", "`<", "`<=", "`<<", "`>>", "`+", "`-", "`*",
    "`%", "`/", "`!", "`~", "aggregate", "aggregate_mapping", "aggregate_multiset", "gethrvtime",
};

// What one compile_text call yields. The results hold one entry for each pass that ran: {0, 0} for
// a clean text, {1} when the first pass gave up. The holder must pass the outcome to release to
// drop the program reference.
struct parse_outcome {
    std::vector<int> results; // of each pass
    std::string diagnostics;
    program *p;               // the compiled program (a reference), or null
};

// The parser hook is a lambda without captures and finds its vector through this pointer.
// compile_text sets it before the compiler runs and clears it afterwards, so it is valid just
// during that call.
std::vector<int> *pass_results;

// Sets up the built-ins once per process, and the hook and counters anew for each test.
class ParserTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_opcode_table(); // constant definitions are evaluated
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        // The built-in constants are initialised before these names are added, and the names must
        // be there before any source using an operator is compiled.
        for (const char *name : operator_names) add_builtin_string_constant(name, name, strlen(name));
        // A module: M.a is 1.
        mapping *m = allocate_mapping(1);
        vesk_string *a = make_shared_string("a");
        svalue one = {T_INT, 0, {.integer = 1}};
        mapping_string_insert(m, a, &one);
        free_string(a);
        svalue module = {T_MAPPING, 0, {.mapping = m}};
        add_builtin_constant("M", &module);
        // Drops the reference from allocate_mapping. The constant M keeps the mapping alive for
        // the tests that index it.
        free_mapping(m);
    }
    void SetUp() override {
        ClassTest::SetUp();
        constant_trees.clear();
        // Called by the compiler for each pass. It runs the real parser and notes its return value
        // on the way.
        run_yyparse_hook = [](compilation *c) { pass_results->push_back(parse_compilation(c)); };
    }
    void TearDown() override {
        run_yyparse_hook = nullptr;
        // A compilation that ended by throwing must also have given back the compiler lock and
        // left no current compilation behind.
        EXPECT_EQ(compiler_lock_depth, 0);
        EXPECT_EQ(current_compilation, nullptr);
        // These counters are global, so errors provoked by one test would otherwise still be
        // counted in the next.
        num_parse_error_outside = 0;
        cumulative_parse_error = 0;
        ClassTest::TearDown();
    }

    // Compiles the text by creating a compiler object with it and calling that object, with stderr
    // captured in between. A failed compilation is an ordinary outcome here: it leaves p null and
    // the messages in diagnostics.
    static parse_outcome compile_text(const std::string &text) {
        parse_outcome outcome{{}, "", nullptr};
        constant_trees.clear();
        pass_results = &outcome.results;
        static std::string source;
        source = text;
        testing::internal::CaptureStderr();
        // The pushed string is the argument with which the compiler object is created. Its
        // explicit size lets the source contain any byte.
        push_string(make_shared_binary_string(source.data(), source.size()));
        // Static, so that the lambda given to throws can reach the object without a capture.
        static object *o;
        o = parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, 1);
        // A compilation with errors ends by throwing "Compilation failed.".
        if (throws([] { mega_apply(APPLY_LOW, 0, o, 1); })) {
            drop_throw();
        } else {
            // The reference is taken before pop_stack, which drops the stack's own and could
            // otherwise free the program. A result that is no program leaves p null.
            if (Vesk_sp()[-1].type == T_PROGRAM) {
                outcome.p = Vesk_sp()[-1].u.program;
                outcome.p->refs++;
            }
            pop_stack();
        }
        // Capturing ends on both paths, after success and after a throw, and before the compiler
        // object is freed. It must end before the next compile_text starts a new capture.
        outcome.diagnostics = testing::internal::GetCapturedStderr();
        do_free_object(o);
        pass_results = nullptr;
        return outcome;
    }
    // The tree of the single constant definition in `constant x = TEXT;`,
    // as pass 1 built it.
    static std::string tree_of(const std::string &expression) {
        // The expression becomes the value of a constant because that is where the wrapper sees
        // trees.
        parse_outcome outcome = compile_text("constant x = " + expression + ";");
        if (outcome.p) do_free_program(outcome.p);
        // The front entry comes from pass 1, where unresolved names are still placeholders. "no
        // tree" means that the parser never reached the definition.
        return constant_trees.empty() ? "no tree" : constant_trees.front();
    }
};

// Accepts a failed outcome too, and clears the pointer so that a second call does nothing.
void release(parse_outcome &outcome) {
    if (outcome.p) do_free_program(outcome.p);
    outcome.p = nullptr;
}

TEST_F(ParserTest, AnEmptyTextIsAnEmptyProgram) {
    parse_outcome outcome = compile_text("");
    // Both passes ran and both accepted the text.
    EXPECT_EQ(outcome.results, (std::vector<int>{0, 0}));
    EXPECT_EQ(outcome.diagnostics, "");
    ASSERT_NE(outcome.p, nullptr);
    release(outcome);
}

// The expected result is the parser's return value in pass 1: 0 when it reached the end, also
// after recovering from errors, and 1 when it gave up. Only the syntax error test compares it; the
// other tables fill in 0.
struct diagnostic_case {
    const char *text;
    const char *diagnostics;
    int first_pass_result;
};

// Syntax errors: the messages in order, and whether the parse gave up.
TEST_F(ParserTest, SyntaxErrorsGiveTheirMessagesInOrder) {
    // The texts are compared exactly, down to the final dot: `int x` ends with "Unexpected end of
    // file" without one, `constant x = 1` with one. A wrong closing token, as in ({ 1, 2 );, costs
    // one "Missing" message and no syntax error. An unclosed (1; takes the ';' into the recovery,
    // so the declaration then also lacks its own.
    const diagnostic_case cases[] = {
        // A top-level declaration cut short ends through error END_OF_INPUT.
        {"int x", "-:1: syntax error\n-:1: Missing ';'.\n-:1: Unexpected end of file\n", 0},
        {"constant x = 1", "-:1: syntax error\n-:1: Missing ';'.\n-:1: Unexpected end of file.\n", 0},
        {"constant x = 1 }", "-:1: syntax error\n-:1: Missing ';'.\n", 0},
        // Two errors within three tokens give one message.
        {"constant x = 1 2 3;", "-:1: syntax error\n", 0},
        // Recovery ends after three shifted tokens: the next error is reported.
        {"constant x = 1 2 3;\nconstant y = 4 5;", "-:1: syntax error\n-:2: syntax error\n", 0},
        // The error state of int( accepts only ')': the end of the text ends the parse.
        {"constant x = (int(", "-:1: syntax error\n", 1},
        {"constant x = (__attribute__(\"a\" 1", "-:1: syntax error\n", 1},
        {"constant x = (< 1, 2 );", "-:1: Missing '>'.\n", 0},
        {"constant x = ({ 1, 2 );", "-:1: Missing '}'.\n", 0},
        {"constant x = ([ 1 : 2 );", "-:1: Missing ']'.\n", 0},
        {"constant x = ([ 1 ; 2 ]);", "-:1: Missing ':'.\n", 0},
        {"constant x = (int(1...2))3;",
         "-:1: Elipsis ('...') where range indicator ('..') expected.\n", 0},
        // catch followed by no body is the keyword used as a name.
        {"constant x = catch 1;", "-:1: catch is a reserved word.\n-:1: syntax error\n", 0},
        {"constant x = catch(1;", "-:1: syntax error\n-:1: Missing ')'.\n-:1: Missing ';'.\n"
                                  "-:1: Unexpected end of file.\n", 0},
        {"constant x = (1;", "-:1: syntax error\n-:1: Missing ')'.\n-:1: Missing ';'.\n"
                             "-:1: Unexpected end of file.\n", 0},
        {"constant x = (function(int, ...: void))3;", "-:1: Missing type before ... .\n", 0},
        {"constant x = (int(x))3;", "-:1: syntax error\n-:1: Expected integer range.\n", 0},
        {"constant x = (program(1))3;", "-:1: syntax error\n-:1: Invalid program subtype.\n", 0},
        {"constant x = sscanf(a, b c);", "-:1: syntax error\n", 0},
        {"constant x = sscanf(a b", "-:1: syntax error\n-:1: Missing ')'.\n-:1: Unexpected end of file.\n"
                                    "-:1: Missing ';'.\n-:1: Unexpected end of file.\n", 0},
        {"constant x = f(1", "-:1: syntax error\n-:1: Missing ')'.\n-:1: Unexpected end of file.\n"
                             "-:1: Missing ';'.\n-:1: Unexpected end of file.\n", 0},
        // The ';' closes the abandoned index, so the declaration misses its own.
        // A value of unknown type is indexed as it is.
        {"constant x = a[?1];", "-:1: Indexing unexpected value.\n", 0},
        {"constant x = typeof(1;", "-:1: syntax error\n-:1: Missing ')'.\n-:1: Missing ';'.\n"
                                   "-:1: Unexpected end of file.\n", 0},
        {"constant x = a[1;", "-:1: syntax error\n-:1: Missing ']'.\n-:1: Missing ';'.\n"
                              "-:1: Unexpected end of file.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        // Stops the test when no pass ran, since front() needs at least one entry.
        ASSERT_FALSE(outcome.results.empty()) << c.text;
        // Just the first pass is compared, because a text that fails there may have no second
        // result.
        EXPECT_EQ(outcome.results.front(), c.first_pass_result) << c.text;
        release(outcome);
    }
}

// What the scanner reports while it reads a token is placed where it is,
// not where the previous token ended.
TEST_F(ParserTest, ScannerDiagnosticsCarryTheLineTheScannerIsAt) {
    const diagnostic_case cases[] = {
        {"constant x = 1;\n\n\n\x01 constant y = 2;", "-:4: Illegal character 0x01\n-:4: syntax error\n", 0},
        {"constant x = 1;\n#line 7 \"f.vesk\"\n\x01;", "f.vesk:7: Illegal character 0x01\nf.vesk:7: syntax error\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

TEST_F(ParserTest, ReservedWordsAsNamesAreReportedByTheirSpelling) {
    // The message names the token and not always the text as typed: __func__ is reported as
    // __FUNCTION__. A lone else has its own message, and an unknown name with double underscores
    // counts as a reserved symbol.
    const diagnostic_case cases[] = {
        {"constant if = 1;", "-:1: if is a reserved word.\n", 0},
        {"constant string = 1;", "-:1: string is a reserved word.\n", 0},
        {"constant __func__ = 1;", "-:1: __FUNCTION__ is a reserved word.\n", 0},
        {"constant else = 1;", "-:1: else without if.\n", 0},
        {"constant __nonesuch__ = 1;", "-:1: Unknown reserved symbol __nonesuch__.\n", 0},
        // while is no name at all.
        {"constant while = 1;", "-:1: syntax error\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

// Unary minus n times.
std::string negations(int n) {
    std::string text;
    // The space keeps neighbouring signs apart; "--" would be scanned as a decrement. For n = 2
    // the result is "- - ".
    for (int i = 0; i < n; i++) text += "- ";
    return text;
}

TEST_F(ParserTest, DeeplyNestedExpressionsOverflowTheStacks) {
    // Each pending minus stays on the parser's stack until the operand arrives, so 1000 of them
    // exceed its limit.
    parse_outcome deep = compile_text("constant x = " + negations(1000) + "1;");
    EXPECT_EQ(deep.diagnostics, "-:1: yacc stack overflow\n");
    // A single entry shows that the parser gave up and no second pass followed.
    EXPECT_EQ(deep.results, (std::vector<int>{1}));
    release(deep);
    // Stacks grow from 200 entries: 400 levels fit.
    parse_outcome fits = compile_text("constant x = " + negations(400) + "1;");
    // Just the word overflow is ruled out, so other diagnostics would not fail this part.
    EXPECT_EQ(fits.diagnostics.find("overflow"), std::string::npos);
    ASSERT_FALSE(fits.results.empty());
    EXPECT_EQ(fits.results.front(), 0);
    release(fits);
}

// An expression and the pass 1 tree expected for it, in the notation of write_tree.
struct tree_case {
    const char *expression;
    const char *tree;
};

TEST_F(ParserTest, OperatorsBindByTheirPrecedence) {
    // Plain assignment stores its value first, so a = b = c reads "(= (= c b) a)", while += and
    // its kin store the target first. A conditional keeps its two branches under one ":" node. The
    // left side of a comma is wrapped in void, because its value is dropped. Unary and binary
    // minus share a name and differ in their number of arguments.
    const tree_case cases[] = {
        {"a - b - c", "(`- (`- a b) c)"},
        {"a = b = c", "(= (= c b) a)"},
        {"a || b && c", "(|| a (&& b c))"},
        {"a && b || c", "(|| (&& a b) c)"},
        {"a == b < c", "(`== a (`< b c))"},
        {"a != b >= c", "(`!= a (`>= b c))"},
        {"1 << 2 + 3", "(`<< 1 (`+ 2 3))"},
        {"a | b ^ c & d", "(`| a (`^ b (`& c d)))"},
        {"a & b == c", "(`& a (`== b c))"},
        {"a < b >> c", "(`< a (`>> b c))"},
        {"a * b + c % d / e", "(`+ (`* a b) (`/ (`% c d) e))"},
        {"a ? b : c ? d : e", "(? a (: b (? c (: d e))))"},
        {"a || b ? c : d", "(? (|| a b) (: c d))"},
        {"-a * b", "(`* (`- a) b)"},
        {"!a + ~b", "(`+ (`! a) (`~ b))"},
        {"a++ + ++b", "(`+ (x++ a) (++x b))"},
        {"--a - b--", "(`- (--x a) (x-- b))"},
        {"a += b -= 1", "(+= a (-= b 1))"},
        {"a <<= 2", "(<<= a 2)"},
        {"(int)a + b", "(`+ (cast int a) b)"},
        {"(float|string)a[1]", "(cast float | string (index a 1))"},
        {"(void)a", "(void a)"},
        {"[int]a + b", "(`+ (soft-cast int a) b)"},
        {"(a + b) * c", "(`* (`+ a b) c)"},
        {"(a, b) - c", "(`- (, (void a) b) c)"},
        {"[a, b] = c", "(= c ([ lvalues ] (lvalue_list a (lvalue_list b))))"},
        {"[a, [b, c]] += d", "(+= ([ lvalues ] (lvalue_list a (lvalue_list ([ lvalues ] (lvalue_list b (lvalue_list c)))))) d)"},
        {"sscanf(a, \"%d\", b, c)", "(sscanf (: 0 (argument_list a \"%d\")) (lvalue_list b (lvalue_list c)))"},
    };
    // Constants are not folded before the wrapper sees them: 1 << 2 + 3 still shows both
    // operators, which is what makes the binding visible.
    for (const tree_case &c : cases) EXPECT_EQ(tree_of(c.expression), c.tree) << c.expression;
}

TEST_F(ParserTest, CallsIndexesAndLiteralsBuildTheirTrees) {
    // gauge reads the clock before and after its operand and subtracts the second reading from the
    // first, so the difference is negated before the division. With readings of 100 and 350, 100 -
    // 350 is -250, the negation gives 250, and dividing by 1000000000 follows. A member name after
    // -> becomes a string, even when it is a keyword. A trailing comma adds no argument, and a
    // multiset closed by a bare ')' still gives its normal tree.
    const tree_case cases[] = {
        {"f(1, @a)", "(f 1 (@ a))"},
        {"f()", "(f)"},
        {"f(1,)", "(f 1)"},
        {"f(1)(2)", "((f 1) 2)"},
        {"a[1][2]", "(index (index a 1) 2)"},
        {"a[..]", "(range a (: (open) (open)))"},
        {"a[1..2]", "(range a (: (from_start 1) (from_start 2)))"},
        {"a[<1..]", "(range a (: (from_end 1) (open)))"},
        {"catch(a)", "(catch a)"},
        {"gauge(a)", "(`/ (`- (`- (gethrvtime 1) (, (void a) (gethrvtime 1)))) 1000000000.000000)"},
        {"a[*]", "([*] a)"},
        {"a->b", "(-> a \"b\")"},
        {"a->if", "(-> a \"if\")"},
        {"a->while", "(-> a \"while\")"},
        {"({ 1, 2 })", "(aggregate 1 2)"},
        {"({ })", "(aggregate)"},
        {"([ 1 : 2, 3 : 4 ])", "(aggregate_mapping 1 2 3 4)"},
        {"([ ])", "(aggregate_mapping)"},
        {"(< 1, 2 >)", "(aggregate_multiset 1 2)"},
        {"\"ab\" \"cd\"", "\"abcd\""},
        {"__func__", "\"__INIT\""},
        {"1.5", "1.500000"},
        {"'a'", "97"},
        {"(< 1, 2 )", "(aggregate_multiset 1 2)"},
        {"typeof((int(0..9))a)", "int(0..9)"},
        {"typeof(a)", "mixed"},
    };
    // typeof leaves a type constant and not a call, so its operand is gone from the tree. An
    // unresolved name such as a counts as mixed.
    for (const tree_case &c : cases) EXPECT_EQ(tree_of(c.expression), c.tree) << c.expression;
}

TEST_F(ParserTest, TypesWrittenInCastsAreBuiltOnTheTypeStack) {
    // The types are printed from their built form, not echoed from the source. An open bound
    // becomes the end of the 32-bit range, so int(0..) reads int(0..2147483647), and
    // string(0..127) comes back as string(7bit), since seven bits hold 0 to 127. A trailing comma
    // in the parameters, as in function(int,: void), adds nothing.
    const tree_case cases[] = {
        {"(int(0..))x", "(cast int(0..2147483647) x)"},
        {"(int(..-1))x", "(cast int(-2147483648..-1) x)"},
        {"(int(8bit))x", "(cast int(8bit) x)"},
        {"(int(-5..5))x", "(cast int(-5..5) x)"},
        {"(string(0..127))x", "(cast string(7bit) x)"},
        {"(string)x", "(cast string x)"},
        {"(array(int))x", "(cast array(int) x)"},
        {"(array)x", "(cast array x)"},
        {"(multiset(string))x", "(cast multiset(string) x)"},
        {"(mapping(string:int))x", "(cast mapping(string:int) x)"},
        {"(mapping)x", "(cast mapping x)"},
        {"(function)x", "(cast function x)"},
        {"(function(int, string ...: int))x", "(cast function(int, string ... : int) x)"},
        {"(function(int, string: void))x", "(cast function(int, string : void) x)"},
        {"(function(int,: void))x", "(cast function(int : void) x)"},
        {"(function(: int))x", "(cast function( : int) x)"},
        {"(function(int ...: void))x", "(cast function(int ... : void) x)"},
        {"(object)x", "(cast object x)"},
        {"(program)x", "(cast program x)"},
        {"(int|string)x", "(cast int | string x)"},
        {"(__attribute__(\"a\", int))x", "(cast __attribute__(\"a\", int) x)"},
        {"(__deprecated__(int))x", "(cast __deprecated__(int) x)"},
    };
    for (const tree_case &c : cases) EXPECT_EQ(tree_of(c.expression), c.tree) << c.expression;
}

} // namespace

namespace {

// The modifier bits of the program's identifier of the name.
int modifiers_of(program *p, const char *name) {
    // The flags belong to this program's reference to the identifier. A name that is not found
    // gives a negative index, which must not be used on the table.
    int i = find_identifier(name, p);
    return i < 0 ? -1 : p->identifier_references[i].id_flags;
}

TEST_F(ParserTest, AModifierBlockGivesItsModifiersToTheDeclarationsInside) {
    parse_outcome outcome =
        compile_text("protected { constant a = 1; constant b = 2; } constant c = 3;");
    EXPECT_EQ(outcome.diagnostics, "");
    ASSERT_NE(outcome.p, nullptr);
    // Bit 0x1 is set for a and b inside the block and clear for c after it, so the modifier ends
    // with the closing brace.
    EXPECT_TRUE(modifiers_of(outcome.p, "a") & 0x1);
    EXPECT_TRUE(modifiers_of(outcome.p, "b") & 0x1);
    EXPECT_FALSE(modifiers_of(outcome.p, "c") & 0x1);
    release(outcome);
}

TEST_F(ParserTest, DeprecatedModifiersWarnFromTheirCompatibilityLevel) {
    const diagnostic_case cases[] = {
        {"static constant a = 1;", "-:1: Warning: Keyword static is deprecated in favour of 'protected'.\n", 0},
        {"#vesk 7.8\nstatic constant a = 1;", "", 0},
        {"nomask constant a = 1;", "-:1: Warning: Keyword nomask is deprecated in favour of 'final'.\n", 0},
        {"#vesk 7.8\nnomask constant a = 1;", "-:2: Warning: Keyword nomask is deprecated in favour of 'final'.\n", 0},
        {"#vesk 7.6\nnomask constant a = 1;", "", 0},
        {"#pragma no_deprecation_warnings\nstatic constant a = 1;", "", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

TEST_F(ParserTest, ExternConstantsMustNameAnIdentifierOfAnEnclosingClass) {
    // These constants stand at the top level, with no class around them. That is an error at the
    // default level and just a warning at 7.6.
    const diagnostic_case cases[] = {
        {"extern constant a = 1;", "-:1: Invalid extern declared constant.\n", 0},
        {"#vesk 7.6\nextern constant a = 1;", "-:2: Warning: Extern declared constant.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

// Without a handler nothing can be inherited: the messages show which way
// each specifier went.
TEST_F(ParserTest, InheritDeclarationsAndTheirErrorForms) {
    // The order of the messages shows when the program is looked up: as soon as its string is
    // read, before the parser meets a bad name after ':' or a stray 1. An undefined name gives its
    // own message alone, while a failed string is followed by the complaint about the program
    // pointer, unless a syntax error drops the declaration.
    const diagnostic_case cases[] = {
        // By string through handle_inherit, whose failure leaves the integer 0 to inherit.
        {"inherit \"nonesuch\";", "-:1: Couldn't find program nonesuch\n-:1: Illegal program pointer.\n", 0},
        // By name, which must resolve in the first pass already.
        {"inherit nonesuch;", "-:1: Undefined identifier nonesuch.\n", 0},
        {"inherit \"a\" : if;",
         "-:1: Couldn't find program a\n-:1: if is a reserved word.\n-:1: Illegal program pointer.\n", 0},
        {"inherit ;", "-:1: syntax error\n", 0},
        {"inherit", "-:1: syntax error\n-:1: Missing ';'.\n-:1: Unexpected end of file.\n", 0},
        {"inherit \"a\" 1;", "-:1: Couldn't find program a\n-:1: syntax error\n", 0},
        {"inherit \"a\" 1 }", "-:1: Couldn't find program a\n-:1: syntax error\n-:1: Missing ';'.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

TEST_F(ParserTest, NamedTypesStandForTheTypesAndProgramsTheirNamesHold) {
    // typeof keeps the definitions constant.
    parse_outcome outcome =
        compile_text("constant T = typeof((int(1..2))0); constant x = typeof((float|T)1);");
    EXPECT_EQ(outcome.diagnostics, "");
    // Two constants in two passes make four trees: T and x, then T and x again. The size must hold
    // before index 3 is read.
    ASSERT_EQ(constant_trees.size(), 4u);
    // Entry 3 is x in the second pass. The braces show that the type keeps the name T along with
    // what it stands for.
    EXPECT_EQ(constant_trees[3], "float | { T = int(1..2) }");
    release(outcome);
    // A name in a type position that holds a program is an object of it.
    EXPECT_EQ(tree_of("typeof((int|Reporter)0)"), "int | { Reporter = object(implements " +
                                                   std::to_string(reporter_program->id) + ") }");
    // The id is given out at run time, so the expected text is built from reporter_program. The
    // object(...) form and the bare name describe the same type.
    EXPECT_EQ(tree_of("typeof((object(Reporter))0)"),
              "{ Reporter = object(implements " + std::to_string(reporter_program->id) + ") }");
    // The number in "Illegal program identifier" is the value the name turned out to have: 0 for a
    // name not found, 1 for the constant y. The object(...) form words its errors differently, and
    // with a string it reports just the failed lookup.
    const diagnostic_case cases[] = {
        {"constant x = typeof((int|nonesuch)1);",
         "-:1: Undefined identifier nonesuch.\n-:1: Illegal program identifier: 0.\n", 0},
        {"constant y = 1; constant x = typeof((int|y)1);", "-:1: Illegal program identifier: 1.\n", 0},
        {"import nonesuch;", "-:1: Module is neither mapping nor object\n", 0},
        // object(...) names its program as an inherit does.
        {"constant x = typeof((object(nonesuch))0);",
         "-:1: Undefined identifier nonesuch.\n-:1: Illegal program identifier\n"
         "-:1: Not a valid program specifier: nonesuch\n", 0},
        {"constant x = typeof((object(\"nonesuch\"))0);", "-:1: Couldn't find program nonesuch\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome failed = compile_text(c.text);
        EXPECT_EQ(failed.diagnostics, c.diagnostics) << c.text;
        release(failed);
    }
}

TEST_F(ParserTest, DottedNamesIndexTheirModulesAtCompileTime) {
    // The expected tree is the value and not an index node, so the member was already looked up
    // while pass 1 parsed the name.
    EXPECT_EQ(tree_of("M.a"), "1");
    EXPECT_EQ(tree_of("predef::M.a"), "1");
    EXPECT_EQ(tree_of("predef::`+"), "\"`+\"");
    // An expression that is not constant is indexed at run time.
    EXPECT_EQ(tree_of("f().a"), "(index (f) \"a\")");
    // The message names the last module indexed: in M.a.b, M.a is the integer 1, so the failure is
    // reported for a and not for M. A missing member also prints the module's contents.
    const diagnostic_case cases[] = {
        {"constant x = M.c;", "-:1: Index 'c' not present in module M.\n"
                              "-:1: Indexed module was: ([ /* 1 element */\n  \"a\": 1\n]).\n", 0},
        // A placeholder module waits for the second pass, which reports the name alone.
        {"constant x = nonesuch.a;", "-:1: Undefined identifier nonesuch.\n", 0},
        {"constant y = 1; constant x = y.a;", "-:1: Failed to index module y, got int. (Not a module?)\n", 0},
        {"constant x = M.a.b;", "-:1: Failed to index module a, got int. (Not a module?)\n", 0},
        {"constant x = M.if;", "-:1: if is a reserved word.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics) << c.text;
        release(outcome);
    }
}

// scope::name reaches an inherit by its name, or the class itself.
TEST_F(ParserTest, ScopedNamesReachInheritsAndTheClassItself) {
    // The prefix stays on the first line, so the messages of the appended text still carry -:1.
    const char *classes = "class A { constant c = 1; } inherit A; ";
    // this_program::y stands before the definition of y and still gives no error. local:: takes
    // names of the class itself, such as A, but refuses variables.
    const diagnostic_case cases[] = {
        {"constant x = A::c;", "", 0},
        {"constant x = this_program::y; constant y = 2;", "", 0},
        {"constant x = A::nonesuch;", "-:1: Undefined identifier A::nonesuch.\n", 0},
        {"constant x = B::c;", "-:1: No inherit or surrounding class B.\n", 0},
        {"constant x = A::B::c;", "-:1: No such inherit A::B.\n", 0},
        {"constant x = local::A;", "", 0},
        {"constant x = local::nonesuch;", "-:1: nonesuch not defined in local scope.\n", 0},
        {"int v; constant x = local::v;", "-:1: Cannot make local references to variables.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome outcome = compile_text(std::string(classes) + c.text);
        // Drops everything from the first "Constant definition" message on, because these cases
        // are about how the name resolves and not whether its value is constant. When no such
        // message exists, find gives npos and substr keeps the whole text.
        EXPECT_EQ(outcome.diagnostics.substr(0, outcome.diagnostics.find("-:1: Constant definition")),
                  c.diagnostics) << c.text;
        release(outcome);
    }
    // The inherited constant is an identifier of this program.
    parse_outcome outcome = compile_text(std::string(classes) + "constant x = A::c;");
    // back() needs at least one entry. It is the tree of x from the last pass that ran, since x is
    // the last constant in the text.
    ASSERT_FALSE(constant_trees.empty());
    // An identifier node holds no child nodes, so just its kind is printed. The constant was
    // reached by reference and not replaced by its value 1.
    EXPECT_EQ(constant_trees.back(), "(299)");
    release(outcome);
}

TEST_F(ParserTest, NamesResolveThroughTheCompilerOrWaitForTheSecondPass) {
    // The resolver knows the operator names the suite registered.
    EXPECT_EQ(tree_of("`+"), "\"`+\"");
    // A version scope finds the same built-in constant as the bare name.
    EXPECT_EQ(tree_of("7.8::`+"), "\"`+\"");
    // A scoped name is reported with its scope, so the message tells 7.8::nonesuch from
    // ::nonesuch.
    const diagnostic_case cases[] = {
        // After the error the constant is UNDEFINED, with no further message.
        {"constant x = 7.8::nonesuch;", "-:1: Undefined identifier 7.8::nonesuch.\n", 0},
        {"constant x = ::nonesuch;", "-:1: Undefined identifier ::nonesuch.\n", 0},
        {"constant x = 7.8::if;", "-:1: if is a reserved word.\n", 0},
    };
    for (const diagnostic_case &c : cases) {
        parse_outcome failed = compile_text(c.text);
        EXPECT_EQ(failed.diagnostics, c.diagnostics) << c.text;
        release(failed);
    }
    parse_outcome outcome = compile_text("constant x = nonesuch;");
    EXPECT_EQ(outcome.diagnostics, "-:1: Undefined identifier nonesuch.\n");
    // One entry for each pass. The error appears once, because pass 1 keeps a placeholder and
    // leaves the report to pass 2.
    ASSERT_EQ(constant_trees.size(), 2u);
    EXPECT_EQ(constant_trees[0], "nonesuch"); // the placeholder of the first pass
    release(outcome);
}

} // namespace

namespace {

// a[?i] on a local tests and indexes the local itself; any other value of
// a known type is held in a hidden local, so it is computed once.
TEST_F(ParserTest, SafeIndexingComputesItsValueOnce) {
    // Static, so that the callback, which has no captures, can write both texts.
    static std::string on_local, on_call;
    compilation_support::compile_with(nullptr, [] {
        // The trees are built once, in the first pass.
        if (Vesk_compiler->compiler_pass != 1) return;
        // The compiler points to this chain on the callback's stack until detach_local_scopes, so
        // the detach must stay the last step.
        local_scope_chain chain;
        attach_local_scopes(Vesk_compiler, &chain);
        push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
        vesk_string *name = make_shared_string("a");
        // The int type is a shared global, so a reference is added for the local before it is
        // declared with that type.
        add_type_ref(int_type_string);
        int32_t a = add_local_name(&chain, name, int_type_string, nullptr);
        free_string(name);
        // Reading a local twice has no side effect, so it appears on both sides of && without a
        // copy. When it is zero, && stops before the index.
        node_s *n = make_safe_index(make_local_node(a, 0), make_position_marker(), make_int_node(1));
        on_local.clear();
        write_tree(on_local, n);
        release_node(n);
        // A cast has a known type but is no local, so its value is first assigned to a hidden
        // local. The test looks at the result of that assignment and the index reads the local, so
        // the cast runs once.
        node_s *call = make_cast_node(string_type_string, make_int_node(7));
        n = make_safe_index(call, make_position_marker(), make_int_node(1));
        on_call.clear();
        write_tree(on_call, n);
        release_node(n);
        detach_local_scopes(Vesk_compiler);
    });
    // 302 is the kind of a local variable node. Its number is not printed, so the text shows that
    // a local is read but not which one.
    EXPECT_EQ(on_local, "(&& (302) (index (302) 1))");
    EXPECT_EQ(on_call, "(&& (= (cast string 7) (302)) (index (302) 1))");
}

} // namespace
