// The code runner: the exit point, runs of generated code, and the catching
// run that a throw inside the code ends.
#include <gtest/gtest.h>

#include "support/code_support.h"
#include "runtime/evaluator_callbacks.h"

namespace {
class CodeRunner : public CodeTest {};

TEST_F(CodeRunner, TheExitPointIsRecordedOnceAtStart) {
    EXPECT_NE(eval_exit_address, nullptr);
    EXPECT_EXIT(eval_instruction(nullptr), testing::ExitedWithCode(250),
                "eval_instruction called with NULL \\(twice\\)");
}

TEST_F(CodeRunner, ACatchingRunEndsWithMinusThreeWhenAThrowLandsInIt) {
    enter_frame({int_value(1)});
    uint32_t raising = p->num_program;
    reset_register_cache();
    emit_opcode(F_CONST0);
    emit_opcode_with_2_args(F_LEXICAL_LOCAL, 0, 1);
    emit_end();
    uint32_t quiet = p->num_program;
    reset_register_cache();
    emit_opcode_with_arg(F_NUMBER, 6);
    emit_end();
    flush_code_cache(p->program, p->num_program);

    // The record that the catch instruction keeps for the running catch.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    catch_context *c = alloc_catch_context();
    init_recovery(&c->recovery, 0);
    c->prev = state->catch_ctx;
    state->catch_ctx = c;
    EXPECT_EQ(catching_eval_instruction(p->program + quiet), -1);
    EXPECT_EQ(state->catching_eval_jmpbuf, nullptr);
    EXPECT_EQ(values_above_base(), 2);
    EXPECT_EQ(catching_eval_instruction(p->program + raising), -3);
    EXPECT_EQ(state->catching_eval_jmpbuf, nullptr);
    EXPECT_EQ(values_above_base(), 1); // back to the depth at which the catch began
    EXPECT_EQ(thrown_message(), "Lexical scope error.\n");
    drop_throw();
    state->recoveries = c->recovery.previous;
    state->catch_ctx = c->prev;
    really_free_catch_context(c);
}
} // namespace
