// The compiler hooks of this_object: the optimiser's marks of the programs
// that use their parent and its typing of the call, and the code
// generator's instruction.
#include <gtest/gtest.h>

#include <string>

#include "codegen/code_generator.h"
#include "codegen/instruction_buffer.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "library/basic_builtins.h"
#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/opcodes.h"
#include "support/class_support.h"
#include "types/type_printing.h"

namespace {

// Drives optimize_this_object and generate_this_object directly on call nodes built by hand, with
// no source parsed. Around each test, inner.cpp is being compiled inside outer.cpp at a nesting
// depth of 1, so a call has one enclosing class to climb to. The optimiser tests read the outcome
// from the flags of the two programs and from the node's type. The generator test reads it from
// the global instruction buffer and stack_depth, which it must reset between cases.
class ThisObjectHooksTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        init_program_support();
        init_builtin_efuns();
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
    program *outer = nullptr;
    program *inner = nullptr;
    int saved_depth = 0;
    // A class being compiled inside another, one level of nesting.
    void SetUp() override {
        debug_start_new_program(__LINE__, "outer.cpp");
        outer = Vesk_compiler->new_program;
        debug_start_new_program(__LINE__, "inner.cpp");
        inner = Vesk_compiler->new_program;
        // The depth is forced to 1 whatever the two starts left in it. The old value is kept
        // because TearDown needs it to end the classes.
        saved_depth = compilation_depth;
        compilation_depth = 1;
        reset_instruction_buffer();
    }
    void TearDown() override {
        // The depth goes back before the classes are ended, so that ending them sees the value
        // their starts left. Inner, started last, is ended first.
        compilation_depth = saved_depth;
        reset_instruction_buffer();
        debug_end_class("inner", 5, 0);
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
    static node_s *call(node_s *level) { return make_efun_call_node("this_object", level); }
    static node_s *not_constant() { return make_efun_call_node("query_num_arg", nullptr); }
    // Other flag bits are masked away, so the tests can compare with exactly 0 or exactly both
    // bits.
    static uint16_t parent_flags(program *p) { return p->flags & (PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT); }
};

TEST_F(ThisObjectHooksTest, TheOptimiserMarksTheProgramsTheCallClimbsOutOf) {
    const uint16_t both = PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
    // Level 1 leaves inner and lands in outer. Only a program that is climbed out of is marked, so
    // outer, where the climb stops, keeps its flags at 0.
    node_s *one = call(make_int_node(1));
    EXPECT_EQ(optimize_this_object(reinterpret_cast<node *>(one)), nullptr);
    EXPECT_EQ(parent_flags(inner), both);
    EXPECT_EQ(parent_flags(outer), 0);
    release_node(one);

    // The bits set by the previous call are cleared, or the next expectation would pass without
    // the optimiser doing anything.
    inner->flags &= ~both;
    node_s *far = call(make_int_node(5));
    optimize_this_object(reinterpret_cast<node *>(far));
    // No further out than the nesting.
    EXPECT_EQ(parent_flags(inner), both);
    EXPECT_EQ(parent_flags(outer), 0);
    release_node(far);

    inner->flags &= ~both;
    // The level is itself a call, so its value is not known while compiling. Inner must still be
    // marked, because the climb may happen at run time.
    node_s *unknown = call(not_constant());
    optimize_this_object(reinterpret_cast<node *>(unknown));
    EXPECT_EQ(parent_flags(inner), both);
    release_node(unknown);
}

TEST_F(ThisObjectHooksTest, TheOptimiserTypesACallOfLevelZero) {
    node_s *here = call(nullptr);
    // The call gets a parent node, since the optimiser reports the newly found type by setting
    // OPT_TYPE_NOT_FIXED on the parent. Releasing the statement later releases the call below it
    // too.
    node_s *statement = make_node(F_POP_VALUE, here, nullptr);
    EXPECT_EQ(optimize_this_object(reinterpret_cast<node *>(here)), nullptr);
    EXPECT_EQ(parent_flags(inner), 0);
    vesk_string *s = describe_type_string(here->type);
    EXPECT_EQ(text_of(s), "object(is " + std::to_string(inner->id) + ")");
    free_string(s);
    EXPECT_TRUE(statement->node_info & OPT_TYPE_NOT_FIXED);
    release_node(statement);
}

TEST_F(ThisObjectHooksTest, TheCodeGeneratorEmitsTheInstructionForConstantLevels) {
    // An emitted of 1 means the hook produced the instruction, and 0 that it declined and must
    // leave the buffer and the stack depth untouched. No level at all counts as level 0. A
    // negative or non-constant level is declined. Each level node is used by one case and released
    // with its call.
    const struct {
        node_s *level;
        int emitted;
        int32_t arg;
    } cases[] = {
        {nullptr, 1, 0},
        {make_int_node(0), 1, 0},
        {make_int_node(2), 1, 2},
        {make_int_node(-1), 0, 0},
        {not_constant(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        free_instruction_buffer();
        int32_t depth = stack_depth;
        node_s *n = call(c.level);
        EXPECT_EQ(generate_this_object(reinterpret_cast<node *>(n)), c.emitted);
        // The buffer's length is in bytes, so dividing by the record size gives the number of
        // instructions.
        size_t records = instruction_buffer.length / sizeof(code_instruction);
        if (c.emitted) {
            ASSERT_EQ(records, 1u);
            const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
            EXPECT_EQ(r->opcode, F_THIS_OBJECT);
            EXPECT_EQ(r->arg, c.arg);
            EXPECT_EQ(stack_depth, depth + 1);
        } else {
            EXPECT_EQ(records, 0u);
            EXPECT_EQ(stack_depth, depth);
        }
        // The emitted instruction counts as one pushed value that no later code pops, so the depth
        // is put back by hand for the next case.
        stack_depth = depth;
        release_node(n);
    }
    free_instruction_buffer();
}

} // namespace
