// The instruction buffer: records with their file references, the accessors
// of the newest records, the re-insertion queue and rewrites.
#include <gtest/gtest.h>

#include "codegen/instruction_buffer.h"
#include "support/interpreter_support.h"
#include "runtime/opcodes.h"

namespace {
// The fixture gives every record one shared file string, so its reference count shows whether a
// record was leaked or released twice. Records reach the buffer by emitting, by appending, or
// through the queue and pass input that feed_next_instruction drains.
class InstructionBuffer : public InterpreterTest {
protected:
    vesk_string *file = nullptr;
    void SetUp() override {
        file = make_shared_string("file.vesk");
        reset_instruction_buffer();
        pass_input = {};
    }
    void TearDown() override {
        // Queued records hold file references too. Feeding them into the buffer first lets the
        // free below release them.
        while (feed_next_instruction()) {
        }
        free_instruction_buffer();
        EXPECT_EQ(file->refs, 1); // every record gave its reference back
        free_string(file);
        InterpreterTest::TearDown();
    }
    void append(int32_t opcode, int32_t arg = 0) {
        code_instruction record = {uint16_t(opcode), 7, file, arg, 0};
        // The record carries a reference of its own, which is counted here before the buffer takes
        // the record over.
        file->refs++;
        append_instruction(&record);
    }
};

TEST_F(InstructionBuffer, EmittedRecordsHoldTheirFileAndAreNotCounted) {
    EXPECT_EQ(emit_instruction0(F_POP_VALUE, 3, file), 0);
    EXPECT_EQ(emit_instruction1(F_LOCAL, 4, 3, file), 1);
    EXPECT_EQ(emit_instruction2(F_2_LOCALS, 1, 2, 4, file), 2);
    set_instruction_arg(1, 9);
    // The fixture's own reference plus one for each of the three records.
    EXPECT_EQ(file->refs, 4);
    EXPECT_EQ(instruction_count, 0);
    EXPECT_EQ(newest_opcode(0), -1); // the accessors see only appended records
    const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
    EXPECT_EQ(r[1].opcode, F_LOCAL);
    EXPECT_EQ(r[1].arg, 9);
    EXPECT_EQ(r[2].arg_2, 2);
    EXPECT_EQ(r[2].line, 4);
}

TEST_F(InstructionBuffer, NewestAccessorsCountBackFromTheLastAppended) {
    append(F_LOCAL, 1);
    append(F_LOCAL, 2);
    append(F_POP_VALUE);
    EXPECT_EQ(newest_opcode(0), F_POP_VALUE);
    EXPECT_EQ(newest_arg(1), 2);
    EXPECT_EQ(newest_arg_2(2), 0);
    // Only three records exist, so index 5 is out of range and gives -1, while newest_instruction
    // gives null.
    EXPECT_EQ(newest_arg(5), -1);
    EXPECT_EQ(newest_instruction(3), nullptr);
    drop_newest_instructions(2);
    EXPECT_EQ(instruction_count, 1);
    EXPECT_EQ(newest_arg(0), 1);
    EXPECT_EQ(file->refs, 2);
}

TEST_F(InstructionBuffer, ARewriteListedLastFirstIsFedBackInProgramOrder) {
    code_instruction input[] = {{F_CONST0, 1, nullptr, 0, 0}};
    pass_input = {input, 1, 0};
    append(F_LOCAL, 5);
    append(F_POP_VALUE);
    // Two records go and two replacements are listed, the newest first, so F_LOCAL comes back
    // before F_POP_N_ELEMS.
    EXPECT_EQ(apply_peephole_rewrite(2, 2, 2, F_POP_N_ELEMS, 2, 2, F_LOCAL, 5, 0), 1);
    EXPECT_EQ(instruction_count, 0);
    EXPECT_EQ(feed_next_instruction(), 1);
    EXPECT_EQ(feed_next_instruction(), 1);
    EXPECT_EQ(newest_opcode(1), F_LOCAL);
    EXPECT_EQ(newest_arg(1), 5);
    EXPECT_EQ(newest_opcode(0), F_POP_N_ELEMS);
    EXPECT_EQ(newest_arg(0), 2);
    EXPECT_EQ(newest_instruction(0)->file, file); // the line and file of the replaced record
    EXPECT_EQ(newest_instruction(0)->line, 7);
    EXPECT_EQ(feed_next_instruction(), 1); // then the pass input
    EXPECT_EQ(newest_opcode(0), F_CONST0);
    EXPECT_EQ(feed_next_instruction(), 0);
}

TEST_F(InstructionBuffer, ARewriteWithoutQueueRoomChangesNothing) {
    append(F_LOCAL, 5);
    // This leaves one free place: the two replacements below are refused whole, and the single one
    // after them fits.
    for (int i = 0; i < REINSERTION_QUEUE_SIZE - 1; i++) queue_instruction(F_POP_VALUE, 0, 0, 1, file);
    EXPECT_EQ(apply_peephole_rewrite(1, 2, 1, F_POP_VALUE, 1, F_POP_VALUE, 0), 0);
    EXPECT_EQ(instruction_count, 1);
    EXPECT_EQ(newest_opcode(0), F_LOCAL);
    EXPECT_EQ(apply_peephole_rewrite(1, 1, 1, F_CONST1, 0), 1);
    // The replacement waits in the queue, so the buffer itself is empty.
    EXPECT_EQ(instruction_count, 0);
}
} // namespace
