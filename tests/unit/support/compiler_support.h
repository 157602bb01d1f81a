// A fixture with the whole compiler started once per test binary: the
// opcode table, the built-in constants and functions, the compiler and
// placeholder classes and the parser.
#pragma once

#include <string>

#include "compiler/compilation.h"
#include "compiler/parser.h"
#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/opcodes.h"
#include "support/class_support.h"

class CompilerTest : public ClassTest {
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
        init_parser();
        init_placeholder_classes();
        init_builtin_efuns();
    }

    // A compiler object for the text (the text is pushed and taken by it).
    static object *compiler_for(const std::string &text) {
        push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
        return parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, 1);
    }

    // Compiles the text, leaving the compiler's result on the stack.
    static void compile_text(const std::string &text) {
        object *compiler = compiler_for(text);
        mega_apply(APPLY_LOW, 0, compiler, 1);
        do_free_object(compiler);
    }
};
