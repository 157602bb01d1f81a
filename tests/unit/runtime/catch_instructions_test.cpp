// Catch blocks in generated code: the value of a completed block and of a
// throw out of it, nested and consecutive catches, leaving a block early,
// a continuation placed before the block, and throws too heavy to catch.
#include <gtest/gtest.h>

#include "runtime/catch_instructions.h"
#include "support/code_support.h"
#include "runtime/evaluator_callbacks.h"

namespace {
// Emits short instruction sequences into a program, runs them, and checks the values left on the
// stack or the throw that got out. start_catch opens a block and returns the offset of its label
// word, and after_block or write_label_word must later fill that word with the place where
// execution goes on. A throw is a pushed number followed by a native call of throw_top, which
// moves the number into throw_value with the current severity. The fixture then checks that no
// catch context stays active and that the record count is back at its starting value.
std::string describe(const svalue &s) {
    if (s.type != T_INT) return "kind " + std::to_string(s.type);
    return (s.subtype == UNDEFINED ? "undefined " : "int ") + std::to_string(s.u.integer);
}

// Goes from the lowest value up to the current stack top, so it has to be called before the values
// are popped.
std::vector<std::string> describe_from(const svalue *from) {
    std::vector<std::string> out;
    for (const svalue *s = from; s < Vesk_sp(); s++) out.push_back(describe(*s));
    return out;
}

// The severity with which the code's throws throw the top value.
int severity = THROW_THROW;
// The old throw_value is freed first because the assignment overwrites it. The value moves off the
// stack together with its reference, so no count changes, and control leaves through vesk_throw.
void throw_top() {
    free_svalue(&throw_value);
    throw_value = *--Vesk_sp();
    throw_severity = severity;
    vesk_throw();
}

class CatchInstructions : public CodeTest {
protected:
    void SetUp() override {
        CodeTest::SetUp();
        // One test raises the severity, so it is set back before each test.
        severity = THROW_THROW;
        size_t bytes;
        // Records may exist before the test starts, so TearDown compares with this count rather
        // than with zero.
        count_memory_in_catch_contexts(&records_before, &bytes);
    }
    void TearDown() override {
        EXPECT_EQ(Vesk_interpreter_pointer->catch_ctx, nullptr);
        // A test that lets a throw out of run_from has to clear this pointer itself before it
        // ends.
        EXPECT_EQ(Vesk_interpreter_pointer->catching_eval_jmpbuf, nullptr);
        size_t records, bytes;
        count_memory_in_catch_contexts(&records, &bytes);
        EXPECT_EQ(records, records_before); // every record went back
        CodeTest::TearDown();
    }
    size_t records_before = 0;

    int32_t here() const { return int32_t(p->num_program); }
    // A label can be reached from several places, and what one path holds in registers is not
    // there on another. Pending stack tops are therefore stored and the cache forgotten before the
    // offset is taken.
    int32_t label() {
        store_stack_tops();
        reset_register_cache();
        return here();
    }
    // Starts a catch block: the offset of its label word.
    int32_t start_catch() {
        int32_t word = emit_label_opcode(F_CATCH);
        EXPECT_GE(word, 0);
        return word;
    }
    // Places the code after the block here.
    void after_block(int32_t word) { write_label_word(word, label()); }
    void emit_throw_of(INT_TYPE n) {
        emit_opcode_with_arg(F_NUMBER, n);
        emit_native_call(reinterpret_cast<const void *>(throw_top));
    }
    uint32_t begin() {
        reset_register_cache();
        return p->num_program;
    }
    int finish(uint32_t start) {
        emit_end();
        return run_from(start);
    }
};

// The first block completes, so its catch leaves undefined. The second pushes 6 and then throws 5:
// the stack is cut back to its height at the block's start, which removes the 6 but not the 9, and
// the 5 is pushed there.
TEST_F(CatchInstructions, ACompletedBlockYieldsUndefinedAndAThrowTheThrownValue) {
    enter_frame({int_value(1)});
    svalue *expendible = frame->expendible;
    push_int(9); // below the catches, it stays
    uint32_t start = begin();
    int32_t first = start_catch();
    emit_opcode_with_arg(F_NUMBER, 4);
    emit_opcode(F_POP_VALUE);
    emit_opcode(F_EXIT_CATCH);
    after_block(first);
    int32_t second = start_catch();
    emit_opcode_with_arg(F_NUMBER, 6); // popped by the throw
    emit_throw_of(5);
    emit_opcode(F_EXIT_CATCH);
    after_block(second);
    EXPECT_EQ(finish(start), -1);
    EXPECT_EQ(describe_from(expendible), (std::vector<std::string>{"int 9", "undefined 0", "int 5"}));
    // The caught value was moved to the stack, so throw_value must not own it any longer.
    EXPECT_EQ(throw_value.type, T_FREE);
    EXPECT_EQ(frame->expendible, expendible);
}

// An error raised by a routine arrives as an array of two elements with the message first, not as
// a bare value like those of throw_top.
TEST_F(CatchInstructions, AnErrorOfARoutineInTheBlockIsCaughtAsItsErrorArray) {
    enter_frame();
    uint32_t start = begin();
    int32_t word = start_catch();
    emit_opcode_with_2_args(F_LEXICAL_LOCAL, 0, 1);
    emit_opcode(F_EXIT_CATCH);
    after_block(word);
    EXPECT_EQ(finish(start), -1);
    ASSERT_EQ(values_above_base(), 1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    array *error = Vesk_sp()[-1].u.array;
    ASSERT_EQ(error->size, 2);
    EXPECT_EQ(text_of(error->item[0].u.string), "Lexical scope error.\n");
}

TEST_F(CatchInstructions, NestedCatchesTakeTheThrowsOfTheirOwnBlocks) {
    enter_frame({int_value(0)});
    uint32_t start = begin();
    int32_t outer = start_catch();
    int32_t inner = start_catch();
    emit_throw_of(1);
    emit_opcode(F_EXIT_CATCH);
    after_block(inner);
    // Stores the inner catch's 1 in local 0 and pops it, so the outer block's throw of 2 is the
    // next value caught.
    emit_opcode_with_arg(F_ASSIGN_LOCAL_AND_POP, 0); // the inner catch's value
    emit_throw_of(2);
    emit_opcode(F_EXIT_CATCH);
    after_block(outer);
    // A catch in the outer one's continuation runs inside its evaluation.
    int32_t next = start_catch();
    emit_throw_of(3);
    emit_opcode(F_EXIT_CATCH);
    after_block(next);
    EXPECT_EQ(finish(start), -1);
    EXPECT_EQ(describe(local(0)), "int 1");
    EXPECT_EQ(describe_from(frame->expendible), (std::vector<std::string>{"int 2", "int 3"}));
}

TEST_F(CatchInstructions, EscapingABlockEndsTheCatchWithoutAValue) {
    enter_frame();
    uint32_t start = begin();
    int32_t word = start_catch();
    emit_opcode_with_arg(F_NUMBER, 3);
    // Ends the catch before the jump out, so the block's end and its continuation, which would
    // push 99, are both passed by.
    emit_opcode(F_ESCAPE_CATCH);
    int32_t out = emit_jump_opcode(F_BRANCH, 0);
    emit_opcode(F_EXIT_CATCH);
    after_block(word);
    emit_opcode_with_arg(F_NUMBER, 99);
    write_jump_target(out, label());
    // Later throws are no longer the catch's.
    emit_throw_of(4);
    emit_end();
    EXPECT_TRUE(throws([&] { run_from(start); }));
    EXPECT_EQ(describe(throw_value), "int 4");
    drop_throw();
    Vesk_interpreter_pointer->catching_eval_jmpbuf = nullptr; // a native entry restores it so
    EXPECT_EQ(values_above_base(), 0);
}

// Local 0 counts 3, 2, 1, 0. Each round decrements it, throws 5 and goes on at the continuation,
// which lies before the block, so catching is a backward jump. Three throws give three counts of
// the branch check.
TEST_F(CatchInstructions, AContinuationBeforeTheBlockRunsTheBranchCheckOnEachCaughtThrow) {
    enter_frame({int_value(3)});
    uint32_t start = begin();
    // On the first entry nothing has been caught, so the pop at the continuation has to be
    // skipped.
    int32_t to_entry = emit_jump_opcode(F_BRANCH, 0);
    int32_t continuation = label();
    emit_opcode(F_POP_VALUE); // the caught value
    write_jump_target(to_entry, label());
    int32_t done = emit_jump_opcode_with_arg(F_BRANCH_IF_NOT_LOCAL, 0, 0);
    emit_opcode_with_arg(F_DEC_LOCAL_AND_POP, 0);
    int32_t word = start_catch();
    emit_throw_of(5);
    emit_opcode(F_EXIT_CATCH);
    write_label_word(word, continuation);
    write_jump_target(done, label());
    fast_check_threads_counter = 0;
    EXPECT_EQ(finish(start), -1);
    EXPECT_EQ(fast_check_threads_counter, 3);
    EXPECT_EQ(describe(local(0)), "int 0");
    // The one value left is the local itself; each caught 5 was popped at the continuation.
    EXPECT_EQ(values_above_base(), 1);
}

TEST_F(CatchInstructions, ThrowsAboveErrorSeverityPassThroughEveryCatch) {
    enter_frame({int_value(0)});
    push_int(8);
    uint32_t start = begin();
    int32_t outer = start_catch();
    int32_t inner = start_catch();
    emit_throw_of(7);
    emit_opcode(F_EXIT_CATCH);
    after_block(inner);
    emit_opcode(F_EXIT_CATCH);
    after_block(outer);
    emit_end();
    // throw_top reads severity when it runs, so setting it after the code was emitted still takes
    // effect.
    severity = THROW_THREAD_EXIT;
    EXPECT_TRUE(throws([&] { run_from(start); }, THROW_THREAD_EXIT));
    EXPECT_EQ(describe(throw_value), "int 7");
    EXPECT_EQ(throw_severity, THROW_THREAD_EXIT);
    drop_throw();
    Vesk_interpreter_pointer->catching_eval_jmpbuf = nullptr; // a native entry restores it so
    // The 7 has left the stack with the throw and neither catch pushed a value, so the 8 is alone
    // above local 0.
    EXPECT_EQ(describe_from(frame->locals + 1), std::vector<std::string>{"int 8"});
}
} // namespace
