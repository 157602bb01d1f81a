// The x86-64 code generator: inline forms against the routines they stand
// for, register reuse, program-counter updates, branches, the routine
// protocol, throws through generated code, and stored code moved elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "support/code_support.h"
#include "base/dynamic_buffer.h"
#include "runtime/evaluator_callbacks.h"
#include "base/mexec.h"
#include "runtime/operators.h"
#include "runtime/stack_instructions.h"

namespace {
// Emits instructions as machine code into the program p, runs them in an interpreter frame and
// checks the stacks, locals, reference counts and errors that result. Emission and execution are
// separate steps: code is appended at p->num_program, branch displacements are filled in once
// their labels are known, and run_from enters the code at an offset. The emitter remembers what
// registers hold, so a place reached by a jump needs reset_register_cache before code is emitted
// there. The last tests store code in a form free of its address, load it elsewhere and flush the
// code cache.
class CodeAmd64 : public CodeTest {};

// What a stack slot holds, as far as it has meaning.
struct slot_view {
    uint16_t type, subtype;
    uint64_t payload;
    bool operator==(const slot_view &) const = default;
};

// Integers and floats fill only four bytes of the union, and the rest may be left over from an
// earlier value, so just those four are compared. Other types are compared by pointer.
slot_view view_of(const svalue &s) {
    uint64_t payload = 0;
    if (s.type == T_INT || s.type == T_FLOAT)
        memcpy(&payload, &s.u, 4);
    else
        payload = reinterpret_cast<uintptr_t>(s.u.ptr);
    return {s.type, s.subtype, payload};
}

struct stack_view {
    std::vector<slot_view> values;
    std::vector<ptrdiff_t> marks; // as positions above the first value seen
    bool operator==(const stack_view &) const = default;
};

// first_mark is an index into the mark stack, not a pointer. Marks are stored as distances from
// `from`, so an untouched baseline gives an empty view.
stack_view view_from(svalue *from, ptrdiff_t first_mark) {
    stack_view v;
    for (svalue *s = from; s < Vesk_sp(); s++) v.values.push_back(view_of(*s));
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    for (svalue **m = state->mark_stack + first_mark; m < state->mark_stack_pointer; m++)
        v.marks.push_back(*m - from);
    return v;
}

TEST_F(CodeAmd64, InlineFormsLeaveTheStackTheirRoutinesLeave) {
    vesk_string *alpha = p->strings[0];
    vesk_string *gamma = make_shared_string("gamma");
    svalue constants[] = {int_value(7), float_value(2.5f), string_value(gamma), svalue_undefined,
                          int_value(-123456789)};
    for (svalue &k : constants) {
        // One reference goes with the constant table entry; the other stays with this array and is
        // released at the end of the test.
        add_ref_svalue(&k);
        add_constant_entry(&k, -1);
    }
    enter_frame({int_value(5), string_value(alpha), float_value(1.5f)});
    struct {
        emitted_instruction instruction;
        std::function<void()> routine;
    } cases[] = {
        {{F_CONST0, {}}, [] { instr_const0(); }},
        {{F_CONST1, {}}, [] { instr_const1(); }},
        {{F_CONST_1, {}}, [] { instr_const_1(); }},
        {{F_MARK_AND_CONST0, {}}, [] { instr_mark_and_const0(); }},
        {{F_MARK_AND_CONST1, {}}, [] { instr_mark_and_const1(); }},
        {{F_MARK, {}}, [] { instr_mark(); }},
        {{F_MARK2, {}}, [] { instr_mark2(); }},
        {{F_NUMBER, {MIN_INT_TYPE}}, [] { instr_number(MIN_INT_TYPE); }},
        {{F_NUMBER, {1000000}}, [] { instr_number(1000000); }},
        {{F_NEG_NUMBER, {17}}, [] { instr_neg_number(17); }},
        {{F_NEG_NUMBER, {MIN_INT_TYPE}}, [] { instr_neg_number(MIN_INT_TYPE); }},
        {{F_CONSTANT, {0}}, [] { instr_constant(0); }},
        {{F_CONSTANT, {1}}, [] { instr_constant(1); }},
        {{F_CONSTANT, {2}}, [] { instr_constant(2); }}, // counted: the routine is called
        {{F_CONSTANT, {3}}, [] { instr_constant(3); }}, // a subtype: the routine is called
        {{F_CONSTANT, {4}}, [] { instr_constant(4); }},
        {{F_STRING, {1}}, [] { instr_string(1); }},
        {{F_ARROW_STRING, {0}}, [] { instr_arrow_string(0); }},
        {{F_MARK_AND_STRING, {1}}, [] { instr_mark_and_string(1); }},
        {{F_LOCAL, {0}}, [] { instr_local(0); }},
        {{F_LOCAL, {1}}, [] { instr_local(1); }},
        {{F_LOCAL, {2}}, [] { instr_local(2); }},
        {{F_MARK_AND_LOCAL, {1}}, [] { instr_mark_and_local(1); }},
        {{F_2_LOCALS, {1, 0}}, [] { instr_2_locals(1, 0); }},
        {{F_LOCAL_LVALUE, {2}}, [] { instr_local_lvalue(2); }},
    };
    // The baseline that both runs of a row start from: the generated code and the routine must
    // each see the same stack height and mark count.
    svalue *top = Vesk_sp();
    ptrdiff_t first_mark = marks();
    for (auto &row : cases) {
        SCOPED_TRACE(get_instruction_name(row.instruction.code));
        int32_t refs_before = alpha->refs, gamma_before = gamma->refs;
        EXPECT_EQ(run({row.instruction}), -1);
        stack_view generated = view_from(top, first_mark);
        // Counts are taken while the pushed values are still on the stack. For F_LOCAL 1, which
        // pushes alpha, the pop below has to bring the count back to refs_before.
        int32_t generated_refs = alpha->refs, generated_gamma = gamma->refs;
        pop_n_elems(Vesk_sp() - top);
        Vesk_interpreter_pointer->mark_stack_pointer = Vesk_interpreter_pointer->mark_stack + first_mark;
        EXPECT_EQ(alpha->refs, refs_before);
        EXPECT_EQ(gamma->refs, gamma_before);
        // The routine now runs from the restored baseline, and must leave the same values, marks
        // and reference counts as the generated code did.
        row.routine();
        EXPECT_EQ(view_from(top, first_mark), generated);
        EXPECT_EQ(alpha->refs, generated_refs);
        EXPECT_EQ(gamma->refs, generated_gamma);
        // Two empty views would compare equal, so a row in which neither side did anything has to
        // fail. F_MARK passes with a mark and no value.
        EXPECT_FALSE(generated.values.empty() && generated.marks.empty());
        pop_n_elems(Vesk_sp() - top);
        Vesk_interpreter_pointer->mark_stack_pointer = Vesk_interpreter_pointer->mark_stack + first_mark;
    }
    for (svalue &k : constants) free_svalue(&k);
}

TEST_F(CodeAmd64, AddCallsTheAdditionWithTwoOperands) {
    enter_frame({int_value(40)});
    EXPECT_EQ(run({{F_LOCAL, {0}}, {F_NUMBER, {2}}, {F_ADD, {}}}), -1);
    // The local and the sum: the two operands, 40 and 2, were replaced by one value.
    ASSERT_EQ(values_above_base(), 2);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 42);
}

TEST_F(CodeAmd64, StraightLineCodeKeepsCachedRegistersUntilACall) {
    enter_frame({int_value(1)});
    emit_opcode_with_arg(F_NUMBER, 5);
    emit_opcode_with_arg(F_LOCAL_LVALUE, 0);
    uint32_t before = p->num_program;
    // The same instruction is emitted twice and measured by the bytes it adds. Here the registers
    // loaded for the previous one are still known.
    emit_opcode_with_arg(F_LOCAL_LVALUE, 0);
    uint32_t cached = p->num_program - before;
    // This calls a routine, after which cached registers can no longer be relied on, so the next
    // lvalue has to load them again and takes more bytes.
    emit_opcode_with_arg(F_POP_N_ELEMS, 2);
    before = p->num_program;
    emit_opcode_with_arg(F_LOCAL_LVALUE, 0);
    uint32_t reloaded = p->num_program - before;
    EXPECT_LT(cached, reloaded);
    emit_end();
    EXPECT_EQ(run_from(0), -1);
    // An lvalue takes two slots: 1 local + 1 number + 2 + 2, less the 2 popped, + 2 makes 6. The 5
    // is therefore at -5 and the two lvalues start at -4 and -2.
    ASSERT_EQ(values_above_base(), 6);
    EXPECT_EQ(Vesk_sp()[-5].u.integer, 5);
    EXPECT_EQ(Vesk_sp()[-4].type, T_SVALUE_PTR);
    EXPECT_EQ(Vesk_sp()[-2].type, T_SVALUE_PTR);
}

// Where the frame's pc pointed, as code offsets, each time the probe ran.
std::vector<ptrdiff_t> probed_pcs;
program *probed_program;
void probe_pc() {
    // Offsets from the start of the code can be compared with num_program as it was during
    // emission.
    probed_pcs.push_back(Vesk_interpreter_pointer->frame_pointer->pc - probed_program->program);
}

TEST_F(CodeAmd64, ProgramCounterFollowsNewLinesByIncrementsOfAnySize) {
    enter_frame();
    probed_pcs.clear();
    probed_program = p;
    std::vector<ptrdiff_t> expected;
    emit_opcode(F_CONST0); // the first store is absolute
    expected.push_back(0);
    emit_native_call(reinterpret_cast<const void *>(probe_pc));
    emit_opcode(F_CONST1); // same line: no store
    emit_native_call(reinterpret_cast<const void *>(probe_pc));
    expected.push_back(0);
    for (int pushes : {1, 30}) { // a distance within a byte, then beyond it
        add_linenumber_byte(1);
        // Taken before the opcode is emitted, because the pc has to point at the first code of the
        // new line.
        expected.push_back(p->num_program);
        emit_opcode(F_CONST0);
        for (int i = 0; i < pushes; i++) emit_opcode_with_arg(F_NUMBER, i);
        emit_native_call(reinterpret_cast<const void *>(probe_pc));
    }
    emit_end();
    EXPECT_EQ(run_from(0), -1);
    // Four probes: 0 twice for the first line, then the start of each of the two new lines.
    EXPECT_EQ(probed_pcs, expected);
}

// Routines that hide the running thread's state behind a copy of it and
// bring it back: generated code keeps the state it was entered with.
Vesk_interpreter *entered_state;
// Raw storage with the right alignment, so that the state can be copied in bytes without
// constructing a second interpreter.
alignas(Vesk_interpreter) unsigned char decoy_bytes[sizeof(Vesk_interpreter)];
// The copy keeps valid stack pointers, so code that wrongly reloaded the global would change the
// decoy instead of crashing, and the test would see it.
void hide_state() {
    entered_state = Vesk_interpreter_pointer;
    memcpy(decoy_bytes, entered_state, sizeof decoy_bytes);
    Vesk_interpreter_pointer = reinterpret_cast<Vesk_interpreter *>(decoy_bytes);
}
void bring_back_state() { Vesk_interpreter_pointer = entered_state; }

TEST_F(CodeAmd64, CodeKeepsTheStateItWasEnteredWithAcrossCalls) {
    enter_frame();
    emit_native_call(reinterpret_cast<const void *>(hide_state));
    emit_opcode_with_arg(F_NUMBER, 7);
    emit_opcode(F_MARK);
    // The global has to point at the real state again before the run ends, since the checks below
    // read the stack through it.
    emit_native_call(reinterpret_cast<const void *>(bring_back_state));
    emit_end();
    svalue **marks = Vesk_interpreter_pointer->mark_stack_pointer;
    EXPECT_EQ(run_from(0), -1);
    ASSERT_EQ(values_above_base(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 7);
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer, marks + 1);
    const Vesk_interpreter *decoy = reinterpret_cast<const Vesk_interpreter *>(decoy_bytes);
    // The decoy was copied before the push and the mark, so its pointers must still show the state
    // at that moment: one value and one mark fewer.
    EXPECT_EQ(decoy->stack_pointer, Vesk_sp() - 1);
    EXPECT_EQ(decoy->mark_stack_pointer, marks);
}

TEST_F(CodeAmd64, ForwardBranchJumpsOverCodeToItsLabel) {
    enter_frame();
    // The result is the offset of the displacement word, not of the instruction; the opcode byte
    // lies just before it. The label is not known yet, so the word is filled in below.
    int32_t displacement = emit_jump_opcode(F_BRANCH, 0);
    ASSERT_GE(displacement, 0);
    EXPECT_EQ(p->program[displacement - 1], 0xE9); // a plain jump, no check
    emit_opcode(F_CONST1);
    int32_t label = int32_t(p->num_program);
    write_jump_target(displacement, label);
    EXPECT_EQ(read_jump_target(displacement), label);
    // Code at the label is reached by the jump, which skipped F_CONST1, so nothing learned about
    // registers while emitting that instruction holds here.
    reset_register_cache();
    emit_opcode_with_arg(F_NUMBER, 2);
    emit_end();
    EXPECT_EQ(run_from(0), -1);
    // Only the 2 is there; a 1 below it would mean that the jump had not been taken.
    ASSERT_EQ(values_above_base(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    EXPECT_EQ(emit_jump_opcode_with_arg(F_LOCAL, 0, 0), -1); // not a branch
    EXPECT_EQ(emit_label_opcode_with_arg(F_LOCAL, 0), -1);   // no label word
}

// Lets code go on (its return address + 2) until it has run `limit` times,
// then ends the run.
int continues_left;
// The return address is where the two bytes of jmp rax begin, and the returned pointer is in rax.
// Adding 2 therefore lands just after the jump, while eval_exit_address leaves the generated code.
// With continues_left at 3, two calls go on and the third ends the run.
uint8_t *continue_or_end() {
    if (--continues_left > 0) return static_cast<uint8_t *>(__builtin_return_address(0)) + 2;
    return eval_exit_address;
}

TEST_F(CodeAmd64, BackwardBranchRunsTheBranchCheckAndRoutinesChooseWhereCodeGoesOn) {
    enter_frame({int_value(0)});
    int32_t loop = int32_t(p->num_program);
    reset_register_cache();
    emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
    // The jump bytes must follow this call directly, because continue_or_end skips exactly two
    // bytes from its return address.
    emit_native_call(reinterpret_cast<const void *>(continue_or_end));
    add_program_byte(0xFF); // jmp rax
    add_program_byte(0xE0);
    // The 1 asks for the branch check, which the forward branch above did without by passing 0.
    int32_t displacement = emit_jump_opcode(F_BRANCH, 1);
    write_jump_target(displacement, loop);
    continues_left = 3;
    fast_check_threads_counter = 0;
    EXPECT_EQ(run_from(uint32_t(loop)), -1);
    EXPECT_EQ(local(0).u.integer, 3);
    // Three passes through the body make only two backward branches, since the third pass ends
    // before reaching the branch.
    EXPECT_EQ(fast_check_threads_counter, 2);
}

// A loop run a count of times: an int count is counted inline, a count of
// another kind by the routine, and the count is popped when the loop ends.
TEST_F(CodeAmd64, LoopOfACountRunsItsBodyThatManyTimes) {
    enter_frame({int_value(0), int_value(0)}); // runs, the count
    uint32_t start = p->num_program;
    reset_register_cache();
    emit_opcode_with_arg(F_LOCAL, 1);
    // The loop is entered at its test, so a count of 0 or less never reaches the body.
    int32_t to_test = emit_jump_opcode(F_BRANCH, 0);
    reset_register_cache();
    int32_t body = int32_t(p->num_program);
    emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
    // The test is reached both from the jump above and from the end of the body, so no cached
    // register can be assumed.
    reset_register_cache();
    write_jump_target(to_test, int32_t(p->num_program));
    write_jump_target(emit_jump_opcode(F_LOOP, 1), body);
    emit_end();
    // With MIN_INT_TYPE, a decrement made before the test would wrap round to a large positive
    // count. Of the floats, 2.5f gives two runs and 0.5f none.
    struct {
        svalue count;
        int runs;
    } cases[] = {{int_value(0), 0},   {int_value(1), 1},          {int_value(5), 5},         {int_value(-1), 0},
                 {int_value(MIN_INT_TYPE), 0}, {float_value(2.5f), 2}, {float_value(0.5f), 0}, {float_value(-3.0f), 0}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.runs);
        // The code is emitted once and run for every row, so the run counter has to start from 0
        // again.
        frame->locals[0] = int_value(0);
        frame->locals[1] = row.count;
        EXPECT_EQ(run_from(start), -1);
        EXPECT_EQ(local(0).u.integer, row.runs);
        // Just the two locals remain: the pushed count is gone whether or not the body ran.
        EXPECT_EQ(values_above_base(), 2);
    }
}

int callback_runs;
void count_callback_run(callback *, void *, void *) { callback_runs++; }

// The counter of backward branches is counted by generated code, and the
// evaluator callbacks run each time it reaches the interval, after a plain
// backward jump and after a conditional one alike.
TEST_F(CodeAmd64, BackwardBranchesRunTheEvaluatorCallbacksAtEachInterval) {
    // Enough backward branches to complete two intervals, with a few left over that show up in the
    // counter afterwards.
    constexpr int branches = 2 * BRANCH_CHECK_INTERVAL + 1;
    enter_frame({int_value(0), int_value(branches + 1)}); // a count up, a count down
    for (bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "conditional" : "plain");
        // The second round appends its loop to the same program, so each round is run from its own
        // offset.
        int32_t loop = int32_t(p->num_program);
        reset_register_cache();
        int32_t displacement;
        if (conditional) {
            // The local starts at branches + 1 and the branch is taken while it is not zero, which
            // makes exactly `branches` backward jumps before it reaches 0.
            emit_opcode_with_arg(F_DEC_LOCAL, 1);
            displacement = emit_jump_opcode(F_BRANCH_WHEN_NON_ZERO, 1);
        } else {
            emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
            emit_native_call(reinterpret_cast<const void *>(continue_or_end));
            add_program_byte(0xFF); // jmp rax
            add_program_byte(0xE0);
            displacement = emit_jump_opcode(F_BRANCH, 1);
        }
        write_jump_target(displacement, loop);
        // Only the conditional loop falls through and needs an end after it. The plain loop leaves
        // through eval_exit_address.
        if (conditional) {
            reset_register_cache();
            emit_end();
        }
        debug_add_to_callback(&evaluator_callbacks, count_callback_run, nullptr, nullptr);
        callback_runs = 0;
        // The last of these calls ends the run, so the plain loop also jumps back `branches` times
        // although its body runs once more.
        continues_left = branches + 1;
        // Starting at 5 brings the first callback after BRANCH_CHECK_INTERVAL - 5 branches, so the
        // test also shows that counting resumes from the stored value.
        fast_check_threads_counter = 5;
        EXPECT_EQ(run_from(uint32_t(loop)), -1);
        // The list is emptied here so that the next round registers its callback just once.
        free_callback_list(&evaluator_callbacks);
        EXPECT_EQ(local(conditional ? 1 : 0).u.integer, conditional ? 0 : branches + 1);
        EXPECT_EQ(callback_runs, 2);
        // Two intervals less the head start of 5 have been used up, so (2 * interval + 1) - (2 *
        // interval - 5) = 6 branches have been counted since the last callback.
        EXPECT_EQ(fast_check_threads_counter, branches - (2 * BRANCH_CHECK_INTERVAL - 5));
    }
}

TEST_F(CodeAmd64, AThrowFromARoutineLeavesGeneratedCodeForTheRecoveryPoint) {
    enter_frame({int_value(1)});
    // Nothing with a destructor may live across the throw.
    std::vector<emitted_instruction> code = {{F_NUMBER, {9}}, {F_LEXICAL_LOCAL, {0, 1}}};
    EXPECT_EQ(error_of([&] { run(code); }), "Lexical scope error.\n");
    // The 9 pushed before the throw has been taken off again; only the local is left.
    EXPECT_EQ(values_above_base(), 1);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, frame);
    // The runner still works after the jump out.
    EXPECT_EQ(run({{F_LOCAL, {0}}}), -1);
    EXPECT_EQ(values_above_base(), 2);
}

TEST_F(CodeAmd64, ArgumentsNamingMissingPlacesAreRefused) {
    enter_frame();
    struct {
        emitted_instruction instruction;
        const char *message;
    } cases[] = {
        {{F_STRING, {2}}, "Bad argument 2 to instruction \"string\".\n"},
        {{F_CONSTANT, {0}}, "Bad argument 0 to instruction \"constant\".\n"},
        {{F_LOCAL, {-1}}, "Bad argument -1 to instruction \"local\".\n"},
        {{F_POP_N_ELEMS, {-3}}, "Bad argument -3 to instruction \"pop_n_elems\".\n"},
    };
    // The error comes from emit, before anything is run. The number in the message is the refused
    // value, not an argument position: strings 0 and 1 exist here, so 2 is the first one missing.
    for (auto &row : cases) EXPECT_EQ(error_of([&] { emit(row.instruction); }), row.message);
}

using CodeAmd64Death = CodeAmd64;

TEST_F(CodeAmd64Death, InstructionsThatCannotBeEmittedAreInternalErrors) {
    struct {
        emitted_instruction instruction;
        const char *message;
    } cases[] = {
        {{F_GET_SET, {}}, "Instruction \"get/set\" \\(512\\) has no routine"},
        {{F_LOCAL, {}}, "Instruction \"local\" takes 1 arguments, not 0"},
        {{999, {}}, "Unknown instruction 999"},
        {{F_BRANCH_WHEN_ZERO, {}}, "Instruction \"branch if zero\" is a branch"},
        {{F_RECUR, {}}, "Instruction \"recur\" takes a label word"},
    };
    // Each row exits a process of its own, so the rows after it still run. The message is matched
    // as a regular expression, which is why the parentheses around 512 are escaped.
    for (auto &row : cases)
        EXPECT_EXIT(emit(row.instruction), testing::ExitedWithCode(250), row.message);
}

// Runs the code at start from a copy of its stored form placed elsewhere.
class StoredCode : public CodeAmd64 {
protected:
    // Copies the bytes out, because the buffer is released before returning. The result can be
    // compared directly or placed at another address for decode_relocated_code.
    std::vector<uint8_t> stored(uint32_t from = 0) {
        dynamic_buffer buf;
        debug_initialize_buf(&buf);
        encode_relocated_code(p, &buf);
        std::vector<uint8_t> bytes(buf.data + from, buf.data + buf.length);
        toss_buffer(&buf);
        return bytes;
    }
};

TEST_F(StoredCode, CodeStoredAtOneAddressAndDecodedAtAnotherRunsTheSame) {
    enter_frame({int_value(3), string_value(p->strings[0])});
    std::vector<emitted_instruction> code = {
        {F_LOCAL, {0}}, {F_STRING, {1}}, {F_ADD, {}}, {F_INC_LOCAL, {0}}, {F_MARK, {}}, {F_POP_TO_MARK, {}},
        {F_ADD_LOCALS_AND_POP, {1, 1}}};
    for (const emitted_instruction &i : code) emit(i);
    emit_end();
    std::vector<uint8_t> bytes = stored();
    ASSERT_EQ(bytes.size(), p->num_program);
    EXPECT_NE(memcmp(bytes.data(), p->program, bytes.size()), 0); // relocated words differ

    uint8_t *original = p->program;
    uint8_t *moved = static_cast<uint8_t *>(mexec_alloc(bytes.size() + 4096));
    ASSERT_NE(moved, original);
    memcpy(moved + 4096, bytes.data(), bytes.size()); // also at another offset in its block
    // Encoding, decoding and running all find the code through p->program, so it is pointed at the
    // copy here and put back before the copy is freed.
    p->program = moved + 4096;
    // Turns the stored form into runnable code in place, for the address p->program now has.
    // Without it the words that depend on the address would be wrong.
    decode_relocated_code(p);
    EXPECT_EQ(stored(), bytes); // the stored form does not depend on the address
    EXPECT_EQ(run_from(0), -1);
    p->program = original;
    mexec_free(moved);

    // Two locals, then "3beta" from 3 + "beta", then the 4 that F_INC_LOCAL pushed. The mark and
    // the pop to it leave nothing behind.
    ASSERT_EQ(values_above_base(), 4);
    EXPECT_EQ(text_of(Vesk_sp()[-2].u.string), "3beta");
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 4);
    EXPECT_EQ(local(0).u.integer, 4);
    EXPECT_EQ(text_of(local(1).u.string), "alphaalpha");
}

TEST_F(StoredCode, DecodingRefusesRelocationsOutsideTheCodeOrTheExecutable) {
    enter_frame();
    emit_opcode(F_POP_MARK);
    emit_end();
    std::vector<uint8_t> bytes = stored();
    // Decoding rewrites the code in place, so a copy of the runnable bytes is kept to restore
    // after the refused attempts.
    std::vector<uint8_t> original(p->program, p->program + p->num_program);
    uint32_t last = p->relocations[p->num_relocations - 1];

    // A relocated word is four bytes, so one that starts two bytes before the end would reach past
    // the code.
    p->relocations[p->num_relocations - 1] = p->num_program - 2;
    EXPECT_EQ(error_of([&] { decode_relocated_code(p); }), "Bad relocation in stored code.\n");
    // The valid offset is put back so that the second refusal can only come from the word's
    // contents.
    p->relocations[p->num_relocations - 1] = last;

    uint32_t huge = 0xfffffff0u;
    // Decoding expects the stored form, so that is put in place first and then one word is changed
    // to point outside the executable.
    memcpy(p->program, bytes.data(), bytes.size());
    memcpy(p->program + last, &huge, 4);
    EXPECT_EQ(error_of([&] { decode_relocated_code(p); }), "Bad relocation in stored code.\n");
    memcpy(p->program, original.data(), original.size());
}

TEST_F(StoredCode, RoutinesOutOfReachAreCalledThroughAnAbsoluteAddress) {
    const void *far_function = reinterpret_cast<const void *>(getpid);
    int64_t distance = int64_t(reinterpret_cast<uintptr_t>(far_function) - reinterpret_cast<uintptr_t>(p->program));
    // A relative call reaches only as far as a signed 32-bit distance. If the function happens to
    // lie within it, there is no absolute call to test.
    if (distance >= INT32_MIN && distance <= INT32_MAX) GTEST_SKIP() << "the C library lies near the code";
    enter_frame();
    emit_opcode(F_CONST1);
    emit_native_call(far_function);
    emit_opcode_with_arg(F_NUMBER, 2);
    emit_end();
    EXPECT_EQ(run_from(0), -1);
    ASSERT_EQ(values_above_base(), 2);
    EXPECT_EQ(Vesk_sp()[-2].u.integer, 1);
    // The push after the call shows that the code carries on correctly after the absolute form.
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    dynamic_buffer buf;
    debug_initialize_buf(&buf);
    EXPECT_EQ(error_of([&] { encode_relocated_code(p, &buf); }),
              "Cannot store code that calls outside the executable.\n");
    // The refusal leaves nothing in the buffer, so a caller is not left with half a program. The
    // buffer itself still has to be released.
    EXPECT_EQ(buf.length, 0u);
    toss_buffer(&buf);
}

TEST(CpuFeatures, DetectionFindsAVendorAndFlushingWorksWithAndWithoutLines) {
    detect_cpu_features();
    EXPECT_GE(cpu_vendor, CPU_VENDOR_UNKNOWN);
    EXPECT_LE(cpu_vendor, CPU_VENDOR_AMD);
    EXPECT_EQ(cache_line_size % 8, 0);
    static uint8_t bytes[300];
    // The start is moved by 3 so that the range need not begin on a cache line, and its length
    // still ends exactly at the end of the array.
    flush_code_cache(bytes + 3, sizeof bytes - 3);
    int saved = cache_line_size;
    // A size of 0 takes the path without lines. The value is a global, so it is saved and put back
    // for code that runs later.
    cache_line_size = 0;
    flush_code_cache(bytes, sizeof bytes);
    cache_line_size = saved;
    EXPECT_EQ(std::string(code_generator_method), "amd64");
}
} // namespace
