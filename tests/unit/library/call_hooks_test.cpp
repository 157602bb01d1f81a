// The code-generator hooks of built-in calls that compile to instructions:
// zero_type, undefinedp and destructedp of one argument value become the
// argument and the instruction (anything else stays a plain call), and
// `() and call_function become a mark, the arguments and "call function".
#include <gtest/gtest.h>

#include "codegen/code_generator.h"
#include "codegen/instruction_buffer.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "library/operator_hooks.h"
#include "program/builtin_constants.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/opcodes.h"
#include "support/class_support.h"

namespace {

class CallHooksTest : public ClassTest {
protected:
    // Runs once for the suite, with the base set up first. The builtins must be registered before
    // the tests can build call nodes by name.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        init_program_support();
        init_builtin_efuns();
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
    // Every test generates code inside a program that is still being built, starting from an empty
    // instruction buffer.
    void SetUp() override {
        debug_start_new_program(__LINE__, "hooks.cpp");
        reset_instruction_buffer();
    }
    // The buffer is emptied before the program is closed, so test instructions do not reach the
    // finished program. Closing may give no program, hence the null check, and the base comes down
    // last.
    void TearDown() override {
        reset_instruction_buffer();
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

TEST_F(CallHooksTest, OneArgumentCompilesToTheInstruction) {
    const struct {
        const char *name;
        int (*hook)(node *);
        int32_t opcode;
    } hooks[] = {
        {"zero_type", generate_zero_type, F_ZERO_TYPE},
        {"undefinedp", generate_undefinedp, F_UNDEFINEDP},
        {"destructedp", generate_destructedp, F_DESTRUCTEDP},
    };
    for (const auto &h : hooks) {
        SCOPED_TRACE(h.name);
        // Built anew for each hook because the nodes go into a call node that is released at the
        // end of its pass. The rows are one argument, none and two, and only the first may compile
        // to the instruction.
        const struct {
            node_s *args;
            int emitted;
        } cases[] = {
            {make_int_node(7), 1},
            {nullptr, 0},
            {make_node(F_ARG_LIST, make_int_node(1), make_int_node(2)), 0},
        };
        for (const auto &c : cases) {
            // Empties the buffer so that the record count below covers this call alone.
            free_instruction_buffer();
            // A hook that emits leaves one value on the modelled stack, so the depth must rise by
            // one. It is put back after each case to keep the cases independent.
            int32_t depth = stack_depth;
            node_s *n = make_efun_call_node(h.name, c.args);
            EXPECT_EQ(h.hook(reinterpret_cast<node *>(n)), c.emitted);
            const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
            size_t records = instruction_buffer.length / sizeof(code_instruction);
            if (c.emitted) {
                // Stops the test here on a wrong count, because r[1] would otherwise be read past
                // the end of the buffer. The two records are the push of the argument and the
                // instruction itself.
                ASSERT_EQ(records, 2u);
                EXPECT_EQ(r[1].opcode, h.opcode);
                EXPECT_EQ(stack_depth, depth + 1);
            } else {
                EXPECT_EQ(records, 0u);
            }
            // Undone by hand because the generated code is not run, so nothing takes the value off
            // again.
            stack_depth = depth;
            release_node(n);
        }
    }
    free_instruction_buffer();
}

TEST_F(CallHooksTest, CallFunctionMarksItsArgumentsAndCallsThem) {
    for (const char *name : {"`()", "call_function"}) {
        SCOPED_TRACE(name);
        free_instruction_buffer();
        node_s *n = make_efun_call_node(name, make_node(F_ARG_LIST, make_int_node(1), make_int_node(2)));
        EXPECT_EQ(generate_call_function(reinterpret_cast<node *>(n)), 1);
        const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
        size_t records = instruction_buffer.length / sizeof(code_instruction);
        // Two arguments give four records: the mark at 0, the arguments at 1 and 2, and the call
        // at 3. The mark has to come first, since it shows where the arguments of the call begin.
        ASSERT_EQ(records, 4u);
        EXPECT_EQ(r[0].opcode, F_MARK);
        EXPECT_EQ(r[3].opcode, F_CALL_FUNCTION);
        release_node(n);
    }
    free_instruction_buffer();
}

} // namespace
