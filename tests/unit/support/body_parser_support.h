// Shared by the tests of the function and statement rules of the parser:
// whole compilations of a text, their diagnostics, and the body each
// function hands over to be finished (recorded through a link-time wrap of
// finish_function_body), written as an S-expression.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/finish_function.h"
#include "compiler/parser.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/opcodes.h"
#include "support/class_support.h"
#include "threads/compiler_lock.h"
#include "types/type_printing.h"
#include "strings/stralloc.h"

extern "C" int __real_finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers);

namespace body_parser {

inline std::string string_text(const vesk_string *s) { return s ? std::string(s->str, size_t(s->len)) : "?"; }

inline const char *kind_name(int kind) {
    switch (kind) {
        case F_COMMA_EXPR: return ",";
        case F_POP_VALUE: return "void";
        case F_ASSIGN: return "=";
        case F_QUESTION: return "?";
        case F_COLON: return ":";
        case F_RETURN: return "return";
        case F_FOR: return "for";
        case F_FOREACH: return "foreach";
        case F_VAL_LVAL: return "in";
        case F_DO: return "do";
        case F_SWITCH: return "switch";
        case F_CASE: return "case";
        case F_CASE_RANGE: return "case-range";
        case F_DEFAULT: return "default";
        case F_BREAK: return "break";
        case F_CONTINUE: return "continue";
        case F_NORMAL_STMT_LABEL: return "label";
        case F_CUSTOM_STMT_LABEL: return "loop-label";
        case F_APPLY: return "call";
        case F_ARG_LIST: return "args";
        case F_SOFT_CAST: return "soft-cast";
        case F_CAST: return "cast";
    }
    return nullptr;
}

// Locals as $number (with ^depth when outward), identifiers as #number,
// constants as written, a missing operand as - (a missing last one left out).
inline void write_tree(std::string &out, const node_s *n) {
    if (!n) {
        out += "-";
        return;
    }
    switch (n->kind) {
        case F_CONSTANT:
            if (n->u.sval.type == T_INT) out += std::to_string(n->u.sval.u.integer);
            else if (n->u.sval.type == T_STRING) out += '"' + string_text(n->u.sval.u.string) + '"';
            else if (n->u.sval.type == T_TYPE) out += "type";
            else out += "constant";
            return;
        case F_LOCAL:
            out += "$" + std::to_string(n->u.integer.a);
            if (n->u.integer.b) out += "^" + std::to_string(n->u.integer.b);
            return;
        case F_TRAMPOLINE: out += "trampoline#" + std::to_string(n->u.trampoline.number); return;
        case F_EXTERNAL: out += "#" + std::to_string(n->u.integer.b); return;
        case F_UNDEFINED: out += string_text(n->name); return;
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

// The bodies finished in the last pass, by function name (text before any
// NUL character), and their types as printed; the full names (NUL
// characters included) in the order the bodies were finished.
inline std::map<std::string, std::string> bodies, types;
inline std::vector<std::string> full_names;

inline std::string shown_name(const vesk_string *s) {
    std::string name = string_text(s);
    return name.substr(0, strlen(name.c_str()));
}

struct outcome {
    std::string diagnostics;
    program *p; // a reference, or null
};

inline void release(outcome &o) {
    if (o.p) do_free_program(o.p);
    o.p = nullptr;
}

class BodyParserTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_opcode_table();
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        for (const char *name : {"`+", "`<", "`-"}) add_builtin_string_constant(name, name, strlen(name));
        // What generated code calls by name: varargs gather their arguments,
        // calls of function values go through call_function.
        add_efun("aggregate", [](int args) { push_array(aggregate_array(args)); }, "function(mixed...:array)", 0);
        add_efun("call_function", call_function, "function(mixed...:mixed)", 0);
    }
    void SetUp() override {
        ClassTest::SetUp();
        bodies.clear();
        types.clear();
        full_names.clear();
        run_yyparse_hook = [](compilation *c) { parse_compilation(c); };
    }
    void TearDown() override {
        run_yyparse_hook = nullptr;
        EXPECT_EQ(compiler_lock_depth, 0);
        num_parse_error_outside = 0;
        cumulative_parse_error = 0;
        ClassTest::TearDown();
    }
    // The diagnostics of compiling the text.
    static std::string diagnostics_of(const std::string &text) {
        outcome result = compile_text(text);
        release(result);
        return result.diagnostics;
    }
    // Compiles the text; the caller releases the program (release()).
    static outcome compile_text(const std::string &text) {
        outcome result{"", nullptr};
        static std::string source;
        source = text;
        testing::internal::CaptureStderr();
        push_string(make_shared_binary_string(source.data(), source.size()));
        static object *o;
        o = parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, 1);
        if (throws([] { mega_apply(APPLY_LOW, 0, o, 1); })) {
            drop_throw();
        } else {
            if (Vesk_sp()[-1].type == T_PROGRAM) {
                result.p = Vesk_sp()[-1].u.program;
                result.p->refs++;
            }
            pop_stack();
        }
        result.diagnostics = testing::internal::GetCapturedStderr();
        do_free_object(o);
        return result;
    }
};

} // namespace body_parser

// Included by one file per test binary.
extern "C" int __wrap_finish_function_body(vesk_string *name, node_s *body, vesk_type *type,
                                           int modifiers) {
    std::string out;
    body_parser::write_tree(out, body);
    body_parser::bodies[body_parser::shown_name(name)] = out;
    body_parser::full_names.push_back(body_parser::string_text(name));
    vesk_string *t = describe_type_string(type);
    body_parser::types[body_parser::shown_name(name)] = body_parser::string_text(t);
    free_string(t);
    return __real_finish_function_body(name, body, type, modifiers);
}
