// The code generator, the assembler and function bodies: trees built by
// hand become functions of a program built in two passes, which are then
// called and their results compared; plus the compile errors of the walk,
// the stored byte code and the option that turns the assembler's rewrites
// off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codegen/code_generator.h"
#include "compiler/finish_function.h"
#include "compiler/function_bodies.h"
#include "codegen/instruction_buffer.h"
#include "compiler/local_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/error.h"
#include "runtime/opcodes.h"
#include "runtime/options.h"
#include "support/program_lookup_support.h"
#include "types/literal_types.h"
#include "types/type_match.h"
#include "types/type_parser.h"
#include "runtime/array_stack.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// Arguments lie in call order at the top of the stack, whose pointer is one past the last value.
// With two arguments, argument 0 is sp[-2] and argument 1 is sp[-1]. The type is not checked, and
// the read is only right before the arguments are popped.
INT_TYPE int_arg(int args, int i) { return Vesk_sp()[i - args].u.integer; }

// Like the other helpers here that return a value, it replaces its arguments with exactly one
// result, which is what the generated call expects on the stack. Without arguments it pushes 0.
void add_ints(int args) {
    INT_TYPE total = 0;
    for (int i = 0; i < args; i++) total += int_arg(args, i);
    pop_n_elems(args);
    push_int(total);
}
void subtract(int args) {
    // The result is computed before the pop, because int_arg finds its values relative to the
    // current stack pointer.
    INT_TYPE r = int_arg(args, 0) - int_arg(args, 1);
    pop_n_elems(args);
    push_int(r);
}
void multiply(int args) {
    INT_TYPE r = int_arg(args, 0) * int_arg(args, 1);
    pop_n_elems(args);
    push_int(r);
}
// The comparison leaves 1 or 0 as an integer, so the loops and conditions of the tests can branch
// on it directly.
void less(int args) {
    INT_TYPE r = int_arg(args, 0) < int_arg(args, 1);
    pop_n_elems(args);
    push_int(r);
}
void concat(int args) {
    std::string s;
    // The text is gathered in a separate buffer before the arguments are popped, since the pop
    // gives up the stack's references to the strings.
    for (int i = 0; i < args; i++) s += text_of(Vesk_sp()[i - args].u.string);
    pop_n_elems(args);
    push_string(make_shared_binary_string(s.data(), s.size()));
}
// Takes its argument off and puts the number back as the value to throw, so a catch in the calling
// function yields that number. It never returns to its caller with a result.
void throw_int(int args) {
    INT_TYPE n = int_arg(args, 0);
    pop_n_elems(args);
    push_int(n);
    throw_top_as_error();
}
void aggregate(int args) { push_array(aggregate_array(args)); }

// Fixture that turns hand-built trees into a program and runs it. A test passes
// function_definition entries to compile, which fills refs with their identifier numbers; call and
// bytecode_of look the functions up there by name. The numbers belong to the latest compile, so a
// test that builds several programs must finish with one before it builds the next.
class CodeGenerator : public LookupTest {
protected:
    static void SetUpTestSuite() {
        LookupTest::SetUpTestSuite();
        static bool started = false;
        // Google Test may set a suite up more than once in a process, for example when tests are
        // repeated. The flag keeps the opcode table, the constants and the efun from being
        // initialised again, while the base class's set-up runs each time.
        if (started) return;
        started = true;
        init_opcode_table();
        init_builtin_constants();
        add_efun("aggregate", aggregate, "function(mixed...:array)", 0);
        // The trees here are compiled as given, without the optimiser's
        // folding and rewrites.
        debug_options |= DEBUG_NO_TREE_REWRITES;
    }

    local_scope_services services = {};
    // The chain starts without a scope. Each define pushes one scope and pops it again, so the
    // chain is empty between functions.
    local_scope_chain chain = {nullptr, &services};
    // Identifier numbers of the functions, from the first pass.
    std::map<std::string, int> refs;
    std::vector<std::string> definition_errors;

    // Begins a pass with the fixture's scope chain as the compilation's.
    void begin_scoped_pass(program *p = nullptr, int pass = 1) {
        begin_pass(p, pass);
        // Set after begin_pass, so that the chain is attached to the compilation just begun. It
        // has to be done again for the second pass, which is why compile goes through this method
        // both times.
        Vesk_compiler->local_scopes = &chain;
    }

    // Makes a constant node that holds a native function, ready to be the first child of a call.
    // The default type accepts any arguments and gives mixed, so the type check does not get in
    // the way; a test that depends on the exact type passes its own.
    static node_s *builtin(vesk_native_function *f, const char *type = "function(mixed...:mixed)") {
        svalue v = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = make_callable(f, "builtin", type, 0, nullptr, nullptr)}};
        node_s *n = make_constant_node(&v);
        // The local value gives up its reference once the node exists, so the caller has only the
        // node to care about.
        free_svalue(&v);
        return n;
    }

    struct function_definition {
        const char *name;
        const char *type;
        int locals;
        // A function rather than a finished tree, because define calls it once in each pass and
        // each pass uses its tree up. It must build new nodes on every call, and it may read refs,
        // which are filled in by the time it runs.
        std::function<node_s *()> body;
        int modifiers = 0;
    };

    // Defines a function in the current pass: its identifier number.
    int define(const function_definition &d) {
        local_scope *scope = push_local_scope(&chain, 0);
        // The count covers arguments and other locals together, with the arguments first. For f(a,
        // b) with one more variable it is 3, and that variable is local 2.
        scope->max_number_of_locals = d.locals;
        auto known = refs.find(d.name);
        // compile has entered every function in refs before any body is defined, so the number is
        // normally known here; -1 stands for a function that has not been declared.
        scope->current_function_number = known == refs.end() ? -1 : known->second;
        vesk_string *name = make_shared_string(d.name);
        vesk_type *type = parse_type(d.type);
        // The body is built here, while its scope is already on the chain, and the tree is handed
        // over. The name and the type remain this method's to release.
        int ref = finish_function_body(name, d.body(), type, d.modifiers);
        free_string(name);
        drop_type_ref(type);
        pop_local_scope(&chain);
        return ref;
    }

    // A program built in two passes over the definitions (the extra ones
    // run first in each pass), or null when it failed.
    program *compile(const std::vector<function_definition> &functions,
                     const std::function<void(int pass)> &extra = [](int) {}) {
        begin_scoped_pass();
        extra(1);
        // Declared first, as a parser would, so that bodies may call them.
        for (const function_definition &d : functions) {
            vesk_string *name = make_shared_string(d.name);
            // Overwrites the number left by an earlier compile of the same test, so that later
            // lookups refer to the program being built.
            refs[d.name] = define_function_identifier(name, parse_type(d.type), d.modifiers,
                                                      IDENTIFIER_VESK_FUNCTION, nullptr, 0);
            free_string(name);
        }
        for (const function_definition &d : functions) define(d);
        program *p = finish_program_pass(FINISH_PASS_1);
        // A failed first pass ends the build at once; there is no program on which a second pass
        // could be run.
        if (!p) return nullptr;
        // The second pass works on the program from the first and builds every body again. The
        // functions are not declared anew: define hands over the numbers found in the first pass.
        begin_scoped_pass(p, 2);
        extra(2);
        for (const function_definition &d : functions) define(d);
        program *done = finish_program_pass(FINISH_PROGRAM);
        // The result of the first pass is given up whether or not the second one succeeded. The
        // caller owns only the returned program and frees it with do_free_program.
        do_free_program(p);
        return done;
    }

    // Calls the function of a clone of p; its result as text, or the text
    // of what it threw.
    std::string call(program *p, const char *name, std::vector<svalue> args = {}) {
        // Each call gets a clone of its own, so values of global variables do not carry over from
        // one call to the next. Tests that need them to last keep one object themselves.
        object *o = debug_clone_object(p, 0);
        for (const svalue &a : args) push_svalue(&a);
        std::string result;
        // The whole apply runs inside throws, so an error that leaves the function becomes the
        // text "thrown" instead of ending the test. An unknown name makes refs.at raise an
        // exception.
        if (throws([&] { mega_apply(APPLY_LOW, int(args.size()), o, refs.at(name)); })) {
            result = "thrown";
            free_svalue(&throw_value);
            // The slot is marked empty after its value is released, so the next throw does not
            // find a stale value in it.
            throw_value.type = T_FREE;
        } else {
            // Exactly one value may be left, the result. Code that leaves a loop, a switch or a
            // catch with something extra on the stack is noticed here, even when the result itself
            // is right.
            EXPECT_EQ(vesk_stack_depth(), 1);
            result = describe(Vesk_sp()[-1]);
            pop_stack();
        }
        do_free_object(o);
        return result;
    }

    // The instruction codes of a function's portable byte code.
    std::vector<INT_TYPE> bytecode_of(program *p, const char *name) {
        // The four bytes just before a function's entry point hold the index of its portable byte
        // code among the program's strings. memcpy reads them whatever the alignment of that
        // address.
        int32_t entry = ID_FROM_INT(p, refs.at(name))->func.offset;
        uint32_t index;
        memcpy(&index, p->program + entry - 4, 4);
        EXPECT_LT(index, p->num_strings);
        std::vector<INT_TYPE> codes;
        // EXPECT_LT reports a bad index but goes on, so this return is what keeps the array access
        // below within bounds.
        if (index >= p->num_strings) return codes;
        vesk_string *code = p->strings[index];
        // A record takes three characters and the first is its instruction code. The bound i + 2 <
        // len admits only whole records: a string of 24 characters gives 8 codes.
        for (ptrdiff_t i = 0; i + 2 < code->len; i += 3) {
            INT_TYPE c = index_shared_string(code, i);
            // Records for the file name and for lines are left out, so that the lists compared in
            // the tests hold instructions alone.
            if (c != F_FILENAME && c != F_LINE) codes.push_back(c);
        }
        return codes;
    }

    static std::string describe(const svalue &v) {
        // The texts keep kinds of values apart: the integer 7 gives 7, the string 7 gives it in
        // quotes, and an integer with a nonzero subtype is marked, as in "undefined 0". Arrays are
        // described by size only.
        switch (v.type) {
        case T_INT: return (v.subtype ? "undefined " : "") + std::to_string(v.u.integer);
        case T_STRING: return "\"" + text_of(v.u.string) + "\"";
        case T_ARRAY: return "array of " + std::to_string(v.u.array->size);
        }
        return "type " + std::to_string(v.type);
    }
};

// Tree builders.
node_s *num(INT_TYPE n) { return make_int_node(n); }
node_s *str(const char *text) {
    vesk_string *s = make_shared_string(text);
    node_s *n = make_string_node(s);
    // The node keeps its own reference to the string, so the one from make_shared_string is
    // dropped.
    free_string(s);
    return n;
}
// Arguments are numbered from 0 and the function's other locals follow them. The trees here all
// leave depth at 0, the function's own frame.
node_s *local(int i, int depth = 0) {
    node_s *n = new_node();
    n->kind = F_LOCAL;
    n->u.integer.a = i;
    n->u.integer.b = depth;
    return n;
}
node_s *tree(int kind, node_s *a = nullptr, node_s *b = nullptr) { return make_node(kind, a, b); }
// Chains the items to the left: list({a, b, c}) becomes ((a, b), c). A single item comes back
// unchanged and an empty list is null. The same node kind serves for the arguments of a call and
// for statements in sequence.
node_s *list(std::initializer_list<node_s *> items) {
    node_s *n = nullptr;
    for (node_s *i : items) n = n ? tree(F_ARG_LIST, n, i) : i;
    return n;
}
node_s *ret(node_s *v) { return tree(F_RETURN, v); }
// The value is the first child and the target the second, the reverse of the order of this
// helper's parameters.
node_s *assign(node_s *target, node_s *value) { return tree(F_ASSIGN, value, target); }
node_s *apply(node_s *f, node_s *args) { return tree(F_APPLY, f, args); }
node_s *self(int ref, node_s *args) { return apply(make_identifier_node(ref), args); }
// Pairs the two branches of an F_QUESTION, or the body and the step of an F_FOR. Either side may
// be null, which is how the tests write an empty branch or a missing step.
node_s *colon(node_s *a, node_s *b) { return tree(F_COLON, a, b); }

} // namespace

TEST_F(CodeGenerator, ArithmeticOnArgumentsAndLocals) {
    // f(a, b) { c = a + b; return c * (a - b); }
    program *p = compile({{"f", "function(int,int:int)", 3, [] {
        // For f(7, 3) local 2 becomes 10 and the result is 10 * 4 = 40. With the arguments
        // exchanged the difference is negative, which gives -40 and shows that the operands keep
        // their order.
        return list({assign(local(2), apply(builtin(add_ints), list({local(0), local(1)}))),
                     ret(apply(builtin(multiply),
                               list({local(2), apply(builtin(subtract), list({local(0), local(1)}))})))});
    }}});
    ASSERT_NE(p, nullptr);
    struct {
        INT_TYPE a, b;
        const char *result;
    } cases[] = {{7, 3, "40"}, {3, 7, "-40"}, {0, 0, "0"}};
    for (auto &c : cases) EXPECT_EQ(call(p, "f", {int_value(c.a), int_value(c.b)}), c.result) << c.a << "," << c.b;
    // Missing arguments are 0; extra ones are dropped.
    EXPECT_EQ(call(p, "f", {int_value(5)}), "25");
    // The third argument would fall into slot 2, which belongs to c. It is dropped, and the result
    // is (5 + 1) * (5 - 1) = 24.
    EXPECT_EQ(call(p, "f", {int_value(5), int_value(1), int_value(9)}), "24");
    do_free_program(p);
}

TEST_F(CodeGenerator, StringsContainersAndCallsOfOtherFunctionsOfTheProgram) {
    // greet(x) { return "<" + x + ">"; }  twice(x) { return greet(greet(x)); }
    // three() { return ({ 1, 2, 3 }); }
    program *p = compile({{"greet", "function(string:string)", 1, [] {
                              return ret(apply(builtin(concat), list({str("<"), local(0), str(">")})));
                          }},
                          {"twice", "function(string:string)", 1, [this] {
                              // refs is read when the body is built, after all functions have been
                              // declared, so the number is valid in both passes. The inner call is
                              // the argument of the outer one: x becomes <x> and then <<x>>.
                              return ret(self(refs["greet"], self(refs["greet"], local(0))));
                          }},
                          {"three", "function(:array)", 0, [] {
                              array *a = allocate_array(3);
                              for (int i = 0; i < 3; i++) a->item[i] = int_value(i + 1);
                              svalue v = {T_ARRAY, 0, {.array = a}};
                              node_s *n = make_constant_node(&v);
                              // The array's first reference is dropped once the constant node
                              // holds it. The local value v only borrowed it and is not released
                              // separately.
                              free_array(a);
                              return ret(n);
                          }}});
    ASSERT_NE(p, nullptr);
    vesk_string *x = make_shared_string("x");
    EXPECT_EQ(call(p, "twice", {string_value(x)}), "\"<<x>>\"");
    EXPECT_EQ(call(p, "three"), "array of 3");
    free_string(x);
    do_free_program(p);
}

TEST_F(CodeGenerator, LoopsConditionsAndIncrements) {
    // sum(n) { s = 0; for (i = 0; i < n; i++) s = s + i; return s; }
    auto for_sum = [] {
        // An F_FOR has its condition as first child and a pair of body and step as second. For n =
        // 10 the body adds 0 to 9, which gives 45; for n = 0 the condition fails before the first
        // round.
        return list({assign(local(1), num(0)), assign(local(2), num(0)),
                     tree(F_FOR, apply(builtin(less), list({local(2), local(0)})),
                          colon(assign(local(1), apply(builtin(add_ints), list({local(1), local(2)}))),
                                tree(F_POST_INC, local(2)))),
                     ret(local(1))});
    };
    // down(n) { s = 0; do { s = s + n; --n; } while (0 < n); return s; }
    auto do_sum = [] {
        // Here the body comes first and the condition second, and the body runs before the first
        // test. down(4) adds 4 + 3 + 2 + 1 = 10; down(0) still runs once, adds 0 and stops at 0 <
        // -1.
        return list({assign(local(1), num(0)),
                     tree(F_DO,
                          list({assign(local(1), apply(builtin(add_ints), list({local(1), local(0)}))),
                                tree(F_DEC, local(0))}),
                          apply(builtin(less), list({num(0), local(0)}))),
                     ret(local(1))});
    };
    // pick(n) { return n < 5 && n ? "small" : "other"; }
    auto pick = [] {
        // pick(0) passes the comparison but fails on n itself, while pick(9) already fails on the
        // comparison, so both ways out of the F_LAND to the second branch are taken.
        return ret(tree(F_QUESTION,
                        tree(F_LAND, apply(builtin(less), list({local(0), num(5)})), local(0)),
                        colon(str("small"), str("other"))));
    };
    // either(a, b) { return a || b; }
    auto either = [] { return ret(tree(F_LOR, local(0), local(1))); };
    // The same four functions are built with and without the assembler's rewrites and must give
    // the same results both times.
    for (int peephole_off : {0, 1}) {
        SCOPED_TRACE(peephole_off ? "rewrites off" : "rewrites on");
        int saved = debug_options;
        if (peephole_off) debug_options |= DEBUG_NO_PEEPHOLE;
        program *p = compile({{"sum", "function(int:int)", 3, for_sum},
                              {"down", "function(int:int)", 2, do_sum},
                              {"pick", "function(int:string)", 1, pick},
                              {"either", "function(int,int:int)", 2, either}});
        // Restored right after the build and before the assertion, since a failed ASSERT leaves
        // the test at once and the changed option would stay on for the tests that follow.
        debug_options = saved;
        ASSERT_NE(p, nullptr);
        struct {
            const char *function;
            std::vector<svalue> args;
            const char *result;
        } cases[] = {
            {"sum", {int_value(10)}, "45"},   {"sum", {int_value(0)}, "0"},
            {"down", {int_value(4)}, "10"},   {"down", {int_value(0)}, "0"},
            {"pick", {int_value(3)}, "\"small\""}, {"pick", {int_value(0)}, "\"other\""},
            {"pick", {int_value(9)}, "\"other\""}, {"either", {int_value(0), int_value(7)}, "7"},
            {"either", {int_value(3), int_value(7)}, "3"}, {"either", {int_value(0), int_value(0)}, "0"},
        };
        for (auto &c : cases) EXPECT_EQ(call(p, c.function, c.args), c.result) << c.function;
        do_free_program(p);
    }
}

TEST_F(CodeGenerator, BreakAndContinueLeaveLoopsWithTheStackAsItWas) {
    // f(n) { s = 0; for (i = 0; 1; i++) { if (i < n) {} else break;
    //        if (i < 3) continue; s = s + i; } return s; }  sums 3..n-1
    auto body = [] {
        // The break sits in the second branch, so it is taken when i < n is false. For n = 6 the
        // rounds 0 to 2 are skipped by the continue, 3 + 4 + 5 = 12 is summed and i = 6 leaves the
        // loop. The continue has to arrive at the step: if it went to the condition, i would never
        // grow and the loop would not end.
        node_s *loop_body = list({tree(F_QUESTION, apply(builtin(less), list({local(2), local(0)})),
                                       colon(nullptr, tree(F_BREAK))),
                                  tree(F_QUESTION, apply(builtin(less), list({local(2), num(3)})),
                                       colon(tree(F_CONTINUE), nullptr)),
                                  assign(local(1), apply(builtin(add_ints), list({local(1), local(2)})))});
        return list({assign(local(1), num(0)), assign(local(2), num(0)),
                     tree(F_FOR, num(1), colon(loop_body, tree(F_POST_INC, local(2)))), ret(local(1))});
    };
    // outer: g(n) labelled loops: for (i..) for (j..) if (j == 2) break outer; counts inner steps.
    auto labelled = [] {
        // The step count goes up for j = 0 and j = 1, and at j = 2 the break names the outer loop,
        // so the result is 2. If it left only the inner loop, the outer one, whose condition is
        // constant, would start it again without end.
        vesk_string *name = make_shared_string("outer");
        node_s *inner = tree(F_FOR, num(1),
                             colon(list({tree(F_QUESTION, apply(builtin(less), list({local(2), num(2)})),
                                              colon(nullptr, tree(F_BREAK, make_string_node(name)))),
                                         tree(F_POST_INC, local(1))}),
                                   tree(F_POST_INC, local(2))));
        node_s *outer = tree(F_FOR, num(1), colon(inner, tree(F_POST_INC, local(0))));
        node_s *n = list({assign(local(1), num(0)), assign(local(2), num(0)),
                          tree(F_CUSTOM_STMT_LABEL, make_string_node(name), outer), ret(local(1))});
        // The label and the break each made a string node from this name, and those nodes keep it;
        // only the reference made here is given up.
        free_string(name);
        return n;
    };
    program *p = compile({{"f", "function(int:int)", 3, body}, {"g", "function(int:int)", 3, labelled}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(call(p, "f", {int_value(6)}), "12");
    EXPECT_EQ(call(p, "f", {int_value(2)}), "0");
    EXPECT_EQ(call(p, "g", {int_value(0)}), "2");
    do_free_program(p);
}

TEST_F(CodeGenerator, SwitchJumpsByValueRangeAndDefault) {
    // f(x) { switch (x) { case 1: return "one"; case 5..7: return "mid";
    //        case "s": return "str"; default: return "other"; } }
    // g(x) { switch (x) { case ..0: return "neg"; case 10..: return "big"; } return "none"; }
    auto f = [] {
        // Cases are ordinary statements in the list, each followed by the code it jumps to.
        // Integers, a range and a string stand in one switch, so the lookup has to tell values of
        // different types apart.
        node_s *body = list({tree(F_CASE, num(1)), ret(str("one")), tree(F_CASE_RANGE, num(5), num(7)),
                             ret(str("mid")), tree(F_CASE, str("s")), ret(str("str")), tree(F_DEFAULT),
                             ret(str("other"))});
        return tree(F_SWITCH, local(0), body);
    };
    auto g = [] {
        // A null bound leaves the range open on that side: the first case takes everything up to
        // 0, the second everything from 10.
        node_s *body = list({tree(F_CASE_RANGE, nullptr, num(0)), ret(str("neg")),
                             tree(F_CASE_RANGE, num(10), nullptr), ret(str("big"))});
        // g has no default. A value between the ranges, such as 5, passes the whole switch and
        // reaches the return after it.
        return list({tree(F_SWITCH, local(0), body), ret(str("none"))});
    };
    program *p = compile({{"f", "function(mixed:string)", 1, f}, {"g", "function(int:string)", 1, g}});
    ASSERT_NE(p, nullptr);
    vesk_string *s = make_shared_string("s"), *t = make_shared_string("t");
    struct {
        const char *function;
        svalue arg;
        const char *result;
    } cases[] = {
        {"f", int_value(1), "\"one\""},  {"f", int_value(5), "\"mid\""},  {"f", int_value(6), "\"mid\""},
        {"f", int_value(7), "\"mid\""},  {"f", int_value(8), "\"other\""}, {"f", int_value(0), "\"other\""},
        {"f", string_value(s), "\"str\""}, {"f", string_value(t), "\"other\""},
        {"g", int_value(-5), "\"neg\""}, {"g", int_value(0), "\"neg\""},  {"g", int_value(5), "\"none\""},
        {"g", int_value(10), "\"big\""}, {"g", int_value(99), "\"big\""},
    };
    // Both ends of 5..7 are tried along with 6 inside and 8 just outside, so a limit that is off
    // by one shows up in the table.
    for (auto &c : cases) EXPECT_EQ(call(p, c.function, {c.arg}), c.result) << c.function << " " << describe(c.arg);
    free_string(s);
    free_string(t);
    do_free_program(p);
}

TEST_F(CodeGenerator, CatchGivesWhatTheBodyThrewOrZero) {
    // f(n) { return catch { if (n) throw(n); }; }
    // g(n) { catch { return n; }; return -1; }   a return that leaves the catch
    // h(n) { loop: for (;;) catch { break loop; }; return n; }  a break out of a catch
    auto f = [] {
        // The condition has no second branch, so for n = 0 nothing is thrown and the catch itself
        // supplies the result.
        return ret(tree(F_CATCH, tree(F_QUESTION, local(0), colon(apply(builtin(throw_int), local(0)), nullptr))));
    };
    // The return has to take down the catch and leave the function with n. If control only left
    // the catch, the statement after it would return -1.
    auto g = [] { return list({tree(F_POP_VALUE, tree(F_CATCH, ret(local(0)))), ret(num(-1))}); };
    // The break crosses the border of the catch to reach a label outside it. The loop's condition
    // is constant and it has no step, so this break is the only way to the final return.
    auto h = [] {
        vesk_string *name = make_shared_string("loop");
        node_s *loop = tree(F_FOR, num(1),
                            colon(tree(F_POP_VALUE, tree(F_CATCH, tree(F_BREAK, make_string_node(name)))), nullptr));
        node_s *n = list({tree(F_CUSTOM_STMT_LABEL, make_string_node(name), loop), ret(local(0))});
        free_string(name);
        return n;
    };
    program *p = compile({{"f", "function(int:mixed)", 1, f}, {"g", "function(int:int)", 1, g},
                          {"h", "function(int:int)", 1, h}});
    ASSERT_NE(p, nullptr);
    // A catch without a throw gives a zero with a nonzero subtype, which describe shows as
    // undefined; a plain 0 would not match.
    EXPECT_EQ(call(p, "f", {int_value(0)}), "undefined 0");
    EXPECT_EQ(call(p, "f", {int_value(7)}), "7");
    EXPECT_EQ(call(p, "g", {int_value(5)}), "5");
    EXPECT_EQ(call(p, "h", {int_value(3)}), "3");
    do_free_program(p);
}

TEST_F(CodeGenerator, SelfCallsRecurInTheSameFunction) {
    // fib(n) { return n < 3 ? 1 : fib(n - 1) + fib(n - 2); } as a public
    // function (body generated twice), a local one (recursion to the start)
    // and a variadic function, whose extra arguments are collected.
    auto fib = [this](const char *name) {
        // name is captured by value because the returned function outlives this call. refs is read
        // only when the body is built, since the definitions are written down before any function
        // has a number.
        return [this, name] {
            int me = refs[name];
            node_s *minus1 = apply(builtin(subtract), list({local(0), num(1)}));
            node_s *minus2 = apply(builtin(subtract), list({local(0), num(2)}));
            // fib(1) and fib(2) are 1 and fib(3) is 1 + 1 = 2. Each level makes two self calls as
            // the arguments of one addition, so the first result must stay on the stack while the
            // second is computed.
            return ret(tree(F_QUESTION, apply(builtin(less), list({local(0), num(3)})),
                            colon(num(1), apply(builtin(add_ints), list({self(me, minus1), self(me, minus2)})))));
        };
    };
    // Local 0 is the single variadic parameter, so it holds an array of all the arguments passed:
    // three arguments give an array of 3.
    auto rest = [] { return ret(local(0)); };
    program *p = compile({{"fib", "function(int:int)", 1, fib("fib")},
                          {"lfib", "function(int:int)", 1, fib("lfib"), ID_LOCAL},
                          {"rest", "function(mixed...:array)", 1, rest}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(call(p, "fib", {int_value(20)}), "6765");
    EXPECT_EQ(call(p, "lfib", {int_value(20)}), "6765");
    EXPECT_EQ(call(p, "rest", {int_value(1), int_value(2), int_value(3)}), "array of 3");
    do_free_program(p);
}

TEST_F(CodeGenerator, GlobalsAreReadAndAssigned) {
    // int counter; bump(n) { counter = counter + n; return counter; }
    int counter = -1;
    // Passed to compile as the extra step, so it runs at the start of each pass, before the
    // functions. The body captures counter by reference and therefore sees the number assigned in
    // the current pass.
    auto variables = [&](int) {
        vesk_string *name = make_shared_string("counter");
        add_type_ref(int_type_string);
        counter = define_variable(name, int_type_string, 0);
        free_string(name);
    };
    program *p = compile({{"bump", "function(int:int)", 1, [&] {
                              node_s *target = make_identifier_node(counter);
                              // The variable is read through a new node, not the one used as the
                              // target, because each node belongs to one place in the tree.
                              node_s *sum = apply(builtin(add_ints), list({make_identifier_node(counter), local(0)}));
                              return list({assign(target, sum), ret(make_identifier_node(counter))});
                          }}},
                         variables);
    ASSERT_NE(p, nullptr);
    // One object serves all three calls, as the variable lives in the object; the call method
    // would clone a new one each time and lose the sum. After 5 and 7 the last call adds 0 and
    // reads back 12.
    object *o = debug_clone_object(p, 0);
    for (INT_TYPE step : {5, 7}) {
        push_int(step);
        mega_apply(APPLY_LOW, 1, o, refs["bump"]);
        pop_stack();
    }
    push_int(0);
    mega_apply(APPLY_LOW, 1, o, refs["bump"]);
    EXPECT_EQ(describe(Vesk_sp()[-1]), "12");
    pop_stack();
    do_free_object(o);
    do_free_program(p);
}

TEST_F(CodeGenerator, AVariableWithASetterButNoGetterReadsAsUndefined) {
    // void `x=(int v) { } makes the variable x, which has no getter;
    // f(a) { return x; } must not return a.
    program *p = compile({{"`x=", "function(int:void)", 1, [] { return ret(num(0)); }},
                          {"f", "function(int:int)", 1, [] {
                              vesk_string *name = make_shared_string("x");
                              // Defining the setter is what brought x into the program, and
                              // compile declares the functions before it builds bodies, so the
                              // name is found in both passes.
                              int x = find_identifier_in_compilation(name);
                              free_string(name);
                              EXPECT_GE(x, 0);
                              node_s *n = new_node();
                              n->kind = F_GET_SET;
                              // The node names the program being compiled by its id and the
                              // variable by its identifier number. Both are taken while the body
                              // is built, so they fit the current pass.
                              n->u.integer.a = Vesk_compiler->new_program->id;
                              n->u.integer.b = x;
                              return ret(n);
                          }}});
    ASSERT_NE(p, nullptr);
    // 41 is the value in f's only local. Reading x without a getter has to produce a value of its
    // own; otherwise the return would hand back whatever lay on the stack.
    EXPECT_EQ(call(p, "f", {int_value(41)}), "undefined 0");
    do_free_program(p);
}

TEST_F(CodeGenerator, ErrorsOfTheWalkFailTheCompilationWithTheirMessages) {
    // Each row builds a body with one error and names a part of the message it must cause. what
    // only labels the failures of that row.
    struct {
        const char *what;
        std::function<node_s *()> body;
        const char *message;
    } cases[] = {
        // The type check of the tree finds it before the code generator.
        {"a switch on nothing", [] { return tree(F_SWITCH, tree(F_POP_VALUE, num(1)), tree(F_CASE, num(1))); },
         "switch(): Conditional expression is void."},
        {"a break outside loops", [] { return tree(F_BREAK); }, "Break outside loop or switch."},
        {"a continue outside loops", [] { return tree(F_CONTINUE); }, "Continue outside loop."},
        {"a case outside a switch", [] { return tree(F_CASE, num(1)); }, "Case outside switch."},
        {"two cases of one value",
         [] { return tree(F_SWITCH, local(0), list({tree(F_CASE, num(1)), tree(F_CASE, num(1))})); },
         "Duplicate case label."},
        {"a value inside a range",
         [] {
             // 3 lies strictly within 1..5, so the two cases overlap without sharing a bound.
             return tree(F_SWITCH, local(0), list({tree(F_CASE_RANGE, num(1), num(5)), tree(F_CASE, num(3))}));
         },
         "Case inside range."},
        {"an assignment to a call",
         [] { return assign(apply(builtin(add_ints), num(1)), num(2)); }, "Illegal lvalue."},
        {"a local beyond the frame", [] { return ret(local(4)); }, "Illegal to use local variable here."},
        {"a break to no label",
         [] {
             vesk_string *name = make_shared_string("nowhere");
             node_s *n = tree(F_FOR, num(1), colon(tree(F_BREAK, make_string_node(name)), nullptr));
             free_string(name);
             return n;
         },
         "No surrounding statement labeled nowhere."},
        {"a continue of a block",
         [] {
             vesk_string *name = make_shared_string("block");
             node_s *n = tree(F_NORMAL_STMT_LABEL, make_string_node(name), tree(F_CONTINUE, make_string_node(name)));
             free_string(name);
             return n;
         },
         "Cannot continue the non-loop statement on line"},
        {"a label inside the same label",
         [] {
             vesk_string *name = make_shared_string("twice");
             node_s *inner = tree(F_NORMAL_STMT_LABEL, make_string_node(name), ret(num(0)));
             node_s *n = tree(F_NORMAL_STMT_LABEL, make_string_node(name), inner);
             free_string(name);
             return n;
         },
         "Duplicate nested labels, previous one on line"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is closed right after compile and before the checks, so that it holds only
        // what the compilation reported and the next round can begin its own.
        testing::internal::CaptureStderr();
        // Every body is built as a function with one argument and one local in all. That is why
        // local(4) in the table lies outside the frame.
        program *p = compile({{"f", "function(int:void)", 1, c.body}});
        std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr);
        if (p) do_free_program(p);
        // Only a part of the report has to match, as it may hold more text around the message.
        // Rows that end in "on line" leave out the number that follows.
        EXPECT_NE(reported.find(c.message), std::string::npos) << reported;
    }
}

TEST_F(CodeGenerator, EachFunctionKeepsItsPortableByteCode) {
    program *p = compile({{"f", "function(:int)", 0, [] { return ret(num(7)); }}});
    ASSERT_NE(p, nullptr);
    int32_t entry = ID_FROM_INT(p, refs["f"])->func.offset;
    uint32_t index;
    memcpy(&index, p->program + entry - 4, 4);
    ASSERT_LT(index, p->num_strings);
    vesk_string *code = p->strings[index];
    // The string is read directly here, because bytecode_of reads only whole records and drops the
    // file name record, so it would hide both properties checked.
    EXPECT_EQ(code->len % 3, 0);
    EXPECT_EQ(index_shared_string(code, 0), F_FILENAME);
    // The records as generated: the entry label, the prologue of a function
    // without arguments and the body.
    EXPECT_EQ(bytecode_of(p, "f"), (std::vector<INT_TYPE>{F_LABEL, F_ENTRY, F_START_FUNCTION, F_MARK_AT,
                                                         F_POP_TO_MARK, F_INIT_FRAME, F_NUMBER, F_RETURN}));
    EXPECT_EQ(call(p, "f"), "7");
    do_free_program(p);
}

TEST_F(CodeGenerator, AnAssignmentOfACallOnTheTargetItselfCallsInPlace) {
    // grow(a) { a = concat(a, "x", "y"); return a; }
    program *p = compile({{"grow", "function(string:string)", 1, [] {
        // The target of the assignment is also the first argument of the call, which is the shape
        // that makes the combined instruction possible.
        return list({assign(local(0), apply(builtin(concat), list({local(0), str("x"), str("y")}))), ret(local(0))});
    }}});
    ASSERT_NE(p, nullptr);
    std::vector<INT_TYPE> codes = bytecode_of(p, "grow");
    EXPECT_NE(std::find(codes.begin(), codes.end(), F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN), codes.end());
    vesk_string *ab = make_shared_string("ab");
    EXPECT_EQ(call(p, "grow", {string_value(ab)}), "\"abxy\"");
    // The caller still holds the same string. Working in place may change the function's variable,
    // but not the text that others share.
    EXPECT_EQ(text_of(ab), "ab");
    free_string(ab);
    do_free_program(p);
}

TEST_F(CodeGenerator, CountedLoopsForeachAndMultipleAssignment) {
    // up(n) { s = 0; i = -1; ++Loop(n, i) s = s + i; return s; }  sums 0..n-1
    auto up = [] {
        // The counter starts at -1 because the loop adds one before it compares with the limit.
        // For n = 5 the body sees 0 to 4, which gives 10; for n = 0 the counter becomes 0 and the
        // body does not run.
        return list({assign(local(1), num(0)), assign(local(2), num(-1)),
                     tree(F_INC_LOOP, tree(F_VAL_LVAL, local(0), local(2)),
                          assign(local(1), apply(builtin(add_ints), list({local(1), local(2)})))),
                     ret(local(1))});
    };
    // total(a) { s = 0; foreach (a, x) s = s + x; return s; }
    auto total = [] {
        // Local 2 receives each item in turn: 0 + 10 + 20 + 30 = 60. The array is the first child
        // of the F_VAL_LVAL and the variable the second.
        return list({assign(local(1), num(0)),
                     tree(F_FOREACH, tree(F_VAL_LVAL, local(0), local(2)),
                          assign(local(1), apply(builtin(add_ints), list({local(1), local(2)})))),
                     ret(local(1))});
    };
    // swap(a, b) { [a, b] = [b, a]; return a - b; }, the assignment dropped
    auto swap = [] {
        // The values are the first child and the targets the second. Both values must be read
        // before either target is written: swap(1, 5) then has a = 5 and b = 1 and returns 4,
        // while writing one after the other would give 0.
        return list({tree(F_LVALUE_ARRAY_ASSIGN, list({local(1), local(0)}),
                          tree(F_LVALUE_LIST, local(0), local(1))),
                     ret(apply(builtin(subtract), list({local(0), local(1)})))});
    };
    // times(n) { s = 0; loop (n) s = s + 2; return s; }
    auto times = [] {
        return list({assign(local(1), num(0)),
                     tree(F_LOOP, local(0), assign(local(1), apply(builtin(add_ints), list({local(1), num(2)})))),
                     ret(local(1))});
    };
    // swapped(a, b) { return [a, b] = [b, a]; }, the assignment's value used
    auto swapped = [] {
        // Here the value of the assignment is returned instead of dropped, so the code must also
        // leave an array of the two values.
        return ret(tree(F_LVALUE_ARRAY_ASSIGN, list({local(1), local(0)}), tree(F_LVALUE_LIST, local(0), local(1))));
    };
    // pair(a, b) { return a ? (a, b) : b; }  branches of 2 and 1 values: the
    // first drops its top one
    auto pair = [] {
        // Both branches have to leave one value for the return, whichever is taken. For pair(3, 8)
        // the first pushes 3 and 8 and drops the 8, so the result is 3; for a = 0 it is b.
        return ret(tree(F_QUESTION, local(0), colon(tree(F_COMMA_EXPR, local(0), local(1)), local(1))));
    };
    array *numbers = allocate_array(4);
    for (int i = 0; i < 4; i++) numbers->item[i] = int_value(i * 10);
    // The value only borrows the array. The reference from allocate_array is released once, after
    // all the calls.
    svalue numbers_value = {T_ARRAY, 0, {.array = numbers}};
    program *p = compile({{"up", "function(int:int)", 3, up}, {"total", "function(array:int)", 3, total},
                          {"swap", "function(int,int:int)", 2, swap}, {"pair", "function(int,int:int)", 2, pair},
                          {"swapped", "function(int,int:array)", 2, swapped},
                          {"times", "function(int:int)", 2, times}});
    ASSERT_NE(p, nullptr);
    struct {
        const char *function;
        std::vector<svalue> args;
        const char *result;
    } cases[] = {
        {"up", {int_value(5)}, "10"},
        {"up", {int_value(0)}, "0"},
        {"total", {numbers_value}, "60"},
        {"swap", {int_value(1), int_value(5)}, "4"},
        {"swapped", {int_value(1), int_value(5)}, "array of 2"},
        {"times", {int_value(4)}, "8"},
        {"times", {int_value(0)}, "0"},
        {"pair", {int_value(3), int_value(8)}, "3"},
        {"pair", {int_value(0), int_value(8)}, "8"},
    };
    for (auto &c : cases) EXPECT_EQ(call(p, c.function, c.args), c.result) << c.function;
    free_array(numbers);
    do_free_program(p);
}

namespace {
// What a code-generator hook saw around a compile-time expression compiled
// in the middle of a body.
struct generator_view {
    int32_t depth, labels, records;
    bool operator==(const generator_view &) const = default;
};
// Kept outside the test because the hook is a plain function and has no other way to pass its
// findings back.
std::vector<generator_view> views;
generator_view view_now() {
    // The buffer's length is in bytes, so it is divided by the size of one instruction to give the
    // number of records.
    return {stack_depth, label_counter, int32_t(instruction_buffer.length / sizeof(code_instruction))};
}
int compile_constant_in_between(node *) {
    views.push_back(view_now());
    node_s *n = make_int_node(5);
    // Runs while the enclosing body is half generated, so the stack depth, the labels and the
    // records of that body are all at stake. The node still belongs to the hook and is released
    // below.
    EXPECT_GT(generate_constant_expression_code(n), 0);
    release_node(n);
    views.push_back(view_now());
    return 0; // the call is generated as usual
}
} // namespace

TEST_F(CodeGenerator, AConstantExpressionInsideABodyLeavesTheBodyAsItWas) {
    // The list outlives a single run of the test, and its size is checked below.
    views.clear();
    auto body = [] {
        // Built by hand rather than through builtin, because the callable needs the hook as its
        // last argument.
        svalue v = {T_FUNCTION, SUBTYPE_CALLABLE,
                    {.efun = make_callable(add_ints, "builtin", "function(mixed...:mixed)", 0, nullptr,
                                           compile_constant_in_between)}};
        node_s *f = make_constant_node(&v);
        free_svalue(&v);
        return ret(apply(f, list({local(0), num(1)})));
    };
    program *p = compile({{"f", "function(int:int)", 1, body}});
    ASSERT_NE(p, nullptr);
    // The hook adds two views each time it runs. Exactly two therefore means that it ran once,
    // although the body's tree was built in both passes.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], views[1]);
    // The body must already have left records when the hook ran; two equal views of an empty
    // buffer would prove little.
    EXPECT_GT(views[0].records, 0);
    EXPECT_EQ(call(p, "f", {int_value(1)}), "2");
    do_free_program(p);
}

TEST_F(CodeGenerator, AFunctionThatOnlyForwardsItsArgumentsIsTheBuiltInItself) {
    // The forwarding function's type and the built-in's type both count here: pair is the exact
    // type of two integers, and any is the type of a built-in that takes whatever it is given.
    const char *pair = "function(int,int:int)";
    const char *any = "function(mixed...:mixed)";
    struct {
        const char *what;
        const char *type;
        std::function<node_s *()> body;
        bool forwards;
    } cases[] = {
        {"the arguments in order", pair, [=] { return ret(apply(builtin(add_ints, pair), list({local(0), local(1)}))); },
         true},
        {"the arguments swapped", pair, [=] { return ret(apply(builtin(add_ints, pair), list({local(1), local(0)}))); },
         false},
        {"an argument more", pair,
         [=] { return ret(apply(builtin(add_ints, any), list({local(0), local(1), num(0)}))); }, false},
        {"a spliced rest to a variadic built-in", "function(int,mixed...:int)",
         [=] { return ret(apply(builtin(add_ints, any), list({local(0), tree(F_PUSH_ARRAY, local(1))}))); }, true},
        {"the rest unspliced", "function(int,mixed...:int)",
         [=] { return ret(apply(builtin(add_ints, any), list({local(0), local(1)}))); }, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        program *p = compile({{"f", c.type, 2, c.body}});
        ASSERT_NE(p, nullptr);
        identifier *id = ID_FROM_INT(p, refs["f"]);
        // When the body only forwards, the identifier itself becomes a C function; in the other
        // rows it must remain of another kind. The pointer is compared only in the first case.
        EXPECT_EQ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_C_FUNCTION, c.forwards);
        if (c.forwards) {
            EXPECT_EQ(id->func.c_fun, add_ints);
        }
        do_free_program(p);
    }
    // A forwarding function runs as the built-in.
    program *p = compile({{"f", pair, 2, cases[0].body}});
    ASSERT_NE(p, nullptr);
    // The call goes through the same identifier number as for a compiled function, so callers need
    // not know which kind they reach.
    EXPECT_EQ(call(p, "f", {int_value(2), int_value(3)}), "5");
    do_free_program(p);
}

TEST_F(CodeGenerator, TheReturnTypeOfABodyJoinsTheTypesOfItsReturns) {
    begin_pass();
    node_s *body = list({ret(num(1)), ret(str("x"))});
    vesk_type *t = find_return_type(body);
    ASSERT_NE(t, nullptr);
    // types_match is true when the types have something in common, so the result must cover both
    // the integer and the string return, yet must not be so wide that it takes in a float.
    EXPECT_TRUE(types_match(t, int_type_string));
    EXPECT_TRUE(types_match(t, string_type_string));
    EXPECT_FALSE(types_match(t, float_type_string));
    drop_type_ref(t);
    node_s *nothing = list({assign(local(0), num(1)), tree(F_POP_VALUE, local(0))});
    // A body without any return gives null, while a return without a value still counts and gives
    // the type of zero.
    EXPECT_EQ(find_return_type(nothing), nullptr);
    node_s *bare = ret(nullptr);
    vesk_type *zero = find_return_type(bare);
    EXPECT_EQ(zero, zero_type_string);
    drop_type_ref(zero);
    // These trees were never handed to finish_function_body, and find_return_type only reads them,
    // so the test releases them itself.
    for (node_s *n : {body, nothing, bare}) release_node(n);
    // Ends the pass begun at the top. No function was defined, and the result is of no interest
    // beyond being freed.
    program *p = finish_program_pass(FINISH_PROGRAM);
    if (p) do_free_program(p);
}

TEST_F(CodeGenerator, AVariableWithAGetterAndASetterCallsThem) {
    // int store; int `x() { return store + 1; } void `x=(int v) { store = v; }
    // set(v) { x = v; return store; }  get() { return x; }  both(v) { return x = v; }
    int store = -1;
    auto variables = [&](int) {
        vesk_string *name = make_shared_string("store");
        add_type_ref(int_type_string);
        store = define_variable(name, int_type_string, 0);
        free_string(name);
    };
    // Makes a new node at each use, since x appears in several bodies and each tree needs its own.
    // The getter and the setter are already declared when it runs, so the name can be found.
    auto x = [] {
        vesk_string *name = make_shared_string("x");
        int ref = find_identifier_in_compilation(name);
        free_string(name);
        node_s *n = new_node();
        n->kind = F_GET_SET;
        n->u.integer.a = Vesk_compiler->new_program->id;
        n->u.integer.b = ref;
        return n;
    };
    program *p = compile(
        {{"`x", "function(:int)", 0,
          [&] { return ret(apply(builtin(add_ints), list({make_identifier_node(store), num(1)}))); }},
         {"`x=", "function(int:void)", 1,
          [&] { return list({assign(make_identifier_node(store), local(0)), ret(num(0))}); }},
         {"set", "function(int:int)", 1, [&] { return list({assign(x(), local(0)), ret(make_identifier_node(store))}); }},
         {"get", "function(:int)", 0, [&] { return ret(x()); }},
         {"both", "function(int:int)", 1, [&] { return ret(assign(x(), local(0))); }}},
        variables);
    ASSERT_NE(p, nullptr);
    object *o = debug_clone_object(p, 0);
    // Does the work of call on one lasting object, because store has to survive from one function
    // to the next. It does not catch errors.
    auto run = [&](const char *name, std::vector<svalue> args) {
        for (const svalue &a : args) push_svalue(&a);
        mega_apply(APPLY_LOW, int(args.size()), o, refs.at(name));
        std::string r = describe(Vesk_sp()[-1]);
        pop_stack();
        return r;
    };
    // The setter stores 4 and set reads store directly, without the getter. The next get goes
    // through the getter and gives 4 + 1 = 5.
    EXPECT_EQ(run("set", {int_value(4)}), "4");
    EXPECT_EQ(run("get", {}), "5");
    // The value of the assignment is the value assigned, 9, and not what the getter would answer,
    // which is 10 as the next line shows.
    EXPECT_EQ(run("both", {int_value(9)}), "9");
    EXPECT_EQ(run("get", {}), "10");
    do_free_object(o);
    do_free_program(p);
}

namespace {
// The records a node's code leaves in the instruction buffer.
std::vector<code_instruction> records_of(node_s *n, int flags = 0) {
    // Both resets are needed so that records, labels and stack depth start afresh. The node is
    // emitted directly, with no function around it, so the result holds only its own code as it
    // was put into the buffer.
    reset_instruction_buffer();
    reset_code_generator();
    emit_node_code(n, flags);
    const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
    // The records are copied out before the buffer is freed; r points into the buffer and is of no
    // use afterwards.
    std::vector<code_instruction> records(r, r + instruction_buffer.length / sizeof(code_instruction));
    free_instruction_buffer();
    return records;
}
std::vector<int32_t> opcodes_of(const std::vector<code_instruction> &records) {
    std::vector<int32_t> codes;
    for (const code_instruction &r : records) codes.push_back(r.opcode);
    return codes;
}
} // namespace

TEST_F(CodeGenerator, TheShapesOfTheCodeOfSomeStatements) {
    begin_scoped_pass();
    local_scope *outer = push_local_scope(&chain, 0);
    outer->max_number_of_locals = 2;
    // The inner scope is the current one and looks outward, so the outer frame can be reached from
    // it. That single step is the 1 expected in arg_2 below.
    local_scope *inner = push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    inner->max_number_of_locals = 2;

    // A nested function through the frame one level out.
    node_s *trampoline = new_node();
    trampoline->kind = F_TRAMPOLINE;
    trampoline->u.integer.a = 3;
    // This child slot holds a pointer to a scope, not to a node; the emitted code finds out from
    // it how many frames out that scope lies.
    trampoline->u.node.cdr = reinterpret_cast<node_s *>(outer);
    std::vector<code_instruction> r = records_of(trampoline);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode, F_TRAMPOLINE);
    EXPECT_EQ(r[0].arg, 3);
    EXPECT_EQ(r[0].arg_2, 1);
    // Cleared before the release, which would otherwise take the scope for a child node.
    trampoline->u.node.cdr = nullptr;
    release_node(trampoline);

    // Three plain cases: one entry below the smallest, then two per value.
    node_s *cases = tree(F_SWITCH, local(0),
                         list({tree(F_CASE, num(1)), tree(F_CASE, num(2)), tree(F_CASE, num(3))}));
    std::vector<int32_t> codes = opcodes_of(records_of(cases, GEN_DISCARD));
    ASSERT_GE(codes.size(), 10u);
    EXPECT_EQ(codes[1], F_SWITCH);
    EXPECT_EQ(codes[2], F_ALIGN);
    // Three separate values give 1 + 2 * 3 = 7 entries. They follow the load of the value, the
    // switch and the alignment.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), F_POINTER), 7);
    EXPECT_EQ(codes[10], F_NOTREACHED);
    release_node(cases);

    // A loop on a constant true condition repeats its short body before the
    // branch back.
    node_s *loop = tree(F_DO, assign(local(1), local(0)), num(1));
    codes = opcodes_of(records_of(loop, GEN_DISCARD));
    // The assignment to the local is emitted twice, each time in the form that also drops the
    // value, since neither copy of the body needs it.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), F_ASSIGN_LOCAL_AND_POP), 2);
    EXPECT_EQ(codes.back(), F_LABEL); // the break label, after the branch
    EXPECT_EQ(codes[codes.size() - 2], F_BRANCH);
    release_node(loop);

    pop_local_scope(&chain);
    pop_local_scope(&chain);
    program *p = finish_program_pass(FINISH_PROGRAM);
    if (p) do_free_program(p);
}

// The answer is 1 only if no local can hold an object by its type and nothing else can keep the
// frame. A mixed local may hold an object, so it counts like an object local.
TEST_F(CodeGenerator, LocalsHoldNoObjectsOnlyWhenTheirTypesExcludeThem) {
    struct {
        const char *what;
        vesk_type *types[2];
        // Flags for push_local_scope. In the last row both types are harmless, but a nested
        // function uses the frame, and that alone makes the answer 0.
        int lexical;
        int expected;
    } cases[] = {
        {"ints and strings", {int_type_string, string_type_string}, 0, 1},
        {"a mixed local", {int_type_string, mixed_type_string}, 0, 0},
        {"an object local", {object_type_string, int_type_string}, 0, 0},
        {"a frame used by nested functions", {int_type_string, int_type_string}, SCOPE_LOCAL_USED_INSIDE, 0},
    };
    begin_scoped_pass();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        local_scope *scope = push_local_scope(&chain, c.lexical);
        scope->max_number_of_locals = 2;
        for (int i = 0; i < 2; i++) scope->variable[i].type = c.types[i];
        EXPECT_EQ(locals_hold_no_objects(), c.expected);
        // The types were put in without references of their own, so the fields are emptied before
        // the scope is popped and cannot be released with it.
        for (int i = 0; i < 2; i++) scope->variable[i].type = nullptr;
        pop_local_scope(&chain);
    }
    program *p = finish_program_pass(FINISH_PROGRAM);
    if (p) do_free_program(p);
}
