// The stack, constant and local-variable instructions, run as generated
// code: local updates with their fallbacks, frame set-up and return, marks
// and stack shuffles, lexical locals, the current object and the internal
// checks.
#include <gtest/gtest.h>

#include "runtime/bignum.h"
#include "support/code_support.h"
#include "program/object.h"
#include "runtime/lvalue.h"
#include "runtime/stack_instructions.h"
#include "strings/string_ops.h"

namespace {
// Runs short instruction sequences as generated code in a frame laid out on the value stack, then
// compares locals, pushed values, marks and reference counts with what is expected. enter_frame
// puts the locals in place, run executes the instructions and gives -1 when they reach their end,
// and whatever lies above frame->expendible is what they pushed. Error cases mostly call the
// instr_ functions directly, and checks that end the process run in a child process.
class StackInstructions : public CodeTest {};

std::string describe(const svalue &s) {
    switch (s.type) {
    // An undefined value is an integer with a special subtype, so it gets its own word; otherwise
    // it would look the same as a plain 0.
    case T_INT: return (s.subtype == UNDEFINED ? "undefined " : "int ") + std::to_string(s.u.integer);
    case T_FLOAT: return "float " + std::to_string(double(s.u.float_number));
    case T_STRING: return "string " + text_of(s.u.string);
    case T_SVALUE_PTR: return "lvalue";
    default: return "kind " + std::to_string(s.type);
    }
}

std::vector<std::string> describe_from(const svalue *from) {
    std::vector<std::string> out;
    for (const svalue *s = from; s < Vesk_sp(); s++) out.push_back(describe(*s));
    return out;
}

// The big-integer hook stands in for the big-number module: it records the
// value and pushes it as a float.
INT64 promoted;
// Keeps the exact number in promoted because single precision can't hold it: -2147483649 comes
// back from the float as -2147483648.
void promote_to_float(INT64 i) {
    promoted = i;
    push_float(FLOAT_TYPE(i));
}

TEST_F(StackInstructions, LocalUpdatesTakeTheFastPathOrFallBackOnTheOperators) {
    hook_in_gmp_funcs(promote_to_float, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    vesk_string *s = make_shared_string("s");
    struct {
        // Rows with operands {0, 0} add the local to itself, so 21 becomes 42; {0, 1} adds the
        // second local, 0.5, so 2 becomes 2.5. The post forms push the old value while the local
        // gets the new one, and incrementing the string "s" appends "1".
        emitted_instruction instruction;
        svalue initial;
        std::string after;
        std::vector<std::string> pushed;
        INT64 promotion; // the value handed to the hook, or 0
    } cases[] = {
        {{F_ADD_LOCAL_INT_AND_POP, {0, 5}}, int_value(10), "int 15", {}, 0},
        {{F_ADD_LOCAL_INT_AND_POP, {0, 1}}, int_value(INT32_MAX), "float 2147483648.000000", {}, 2147483648},
        {{F_ADD_LOCAL_INT, {0, -3}}, int_value(10), "int 7", {"int 7"}, 0},
        {{F_ADD_LOCAL_INT, {0, -1}}, int_value(INT32_MIN), "float -2147483648.000000",
         {"float -2147483648.000000"}, -2147483649},
        {{F_ADD_LOCALS_AND_POP, {0, 0}}, int_value(21), "int 42", {}, 0},
        {{F_ADD_LOCALS_AND_POP, {0, 1}}, int_value(2), "float 2.500000", {}, 0},
        {{F_INC_LOCAL, {0}}, int_value(1), "int 2", {"int 2"}, 0},
        {{F_INC_LOCAL, {0}}, int_value(INT32_MAX), "float 2147483648.000000", {"float 2147483648.000000"},
         2147483648},
        {{F_DEC_LOCAL, {0}}, int_value(INT32_MIN), "float -2147483648.000000", {"float -2147483648.000000"},
         -2147483649},
        {{F_POST_INC_LOCAL, {0}}, int_value(1), "int 2", {"int 1"}, 0},
        {{F_POST_INC_LOCAL, {0}}, string_value(s), "string s1", {"string s"}, 0},
        {{F_POST_DEC_LOCAL, {0}}, int_value(5), "int 4", {"int 5"}, 0},
        {{F_POST_DEC_LOCAL, {0}}, int_value(INT32_MIN), "float -2147483648.000000", {"int -2147483648"},
         -2147483649},
        {{F_INC_LOCAL_AND_POP, {0}}, string_value(s), "string s1", {}, 0},
        {{F_DEC_LOCAL_AND_POP, {0}}, int_value(5), "int 4", {}, 0},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(std::string(get_instruction_name(row.instruction.code)) + " on " + describe(row.initial));
        // Cleared for each row so that a 0 afterwards shows that the hook wasn't called.
        promoted = 0;
        enter_frame({row.initial, float_value(0.5f)});
        EXPECT_EQ(run({row.instruction}), -1);
        EXPECT_EQ(describe(local(0)), row.after);
        // expendible lies just past the locals, so this lists only what the instruction itself
        // pushed.
        EXPECT_EQ(describe_from(frame->expendible), row.pushed);
        EXPECT_EQ(promoted, row.promotion);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    // Back to the test's own reference: frames, locals and pushed copies have released theirs.
    EXPECT_EQ(s->refs, 1);
    free_string(s);
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(StackInstructions, AnIncrementOfTheSlotAtTheStackTopLeavesOneResultThere) {
    enter_frame();
    // Local 0, not yet below the top, takes over the string's reference.
    *Vesk_sp() = string_value(make_shared_string("s"));
    // The frame has no locals of its own, so local 0 and the slot that the result is pushed to are
    // the same. The result must end up there once, with one reference and not two.
    EXPECT_EQ(run({{F_INC_LOCAL, {0}}}), -1);
    ASSERT_EQ(values_above_base(), 1);
    EXPECT_EQ(describe(local(0)), "string s1");
    EXPECT_EQ(local(0).u.string->refs, 1);
    EXPECT_EQ(find_shared_cstring("s"), nullptr); // the old value was released
}

using StackInstructionsDeath = StackInstructions;

TEST_F(StackInstructionsDeath, WithoutBigIntegersAnOverflowingLocalEndsTheProcess) {
    // No hook is installed here, so INT32_MAX + 1 has nowhere to go. EXPECT_EXIT runs the
    // instruction in a child process, and the frame in this one stays as it was.
    enter_frame({int_value(INT32_MAX)});
    EXPECT_EXIT(run({{F_INC_LOCAL_AND_POP, {0}}}), testing::ExitedWithCode(250),
                "Failed to convert large integer \\(Gmp.bignum not loaded\\).");
}

// A string that only the local will reference.
svalue unshared(const char *text) { return string_value(make_shared_string(text)); }

TEST_F(StackInstructions, StringAppendToALocalGrowsItAndInternsTheResult) {
    // 0x100 doesn't fit in eight bits, so appending this string to "ab" has to widen the result.
    p_wchar1 wide_chars[] = {'d', 0x100, 0};
    vesk_string *wide = make_shared_string1(wide_chars);
    struct {
        svalue target, source;
        // 0 adds the local to itself and leaves source unused; 1 adds a second local made from
        // source.
        int32_t source_local;
        std::vector<p_wchar2> expected;
    } cases[] = {
        {unshared("ab"), unshared("cd"), 1, {'a', 'b', 'c', 'd'}},
        {unshared("xy"), {}, 0, {'x', 'y', 'x', 'y'}}, // the same local, grown from itself
        {unshared("ab"), string_value(wide), 1, {'a', 'b', 'd', 0x100}},
        {unshared(""), unshared("cd"), 1, {'c', 'd'}},
        {unshared("ab"), unshared(""), 1, {'a', 'b'}},
    };
    for (auto &row : cases) {
        enter_frame({row.target});
        // The frame holds its own reference by now. Dropping the row's leaves the local as the
        // only owner, the state in which the string may be grown.
        free_svalue(&row.target);
        if (row.source_local) {
            push_svalue(&row.source);
            // The second local is pushed by hand, so the border between locals and temporaries
            // moves up past it.
            frame->expendible = Vesk_sp();
            // wide remains owned by the test, which compares nothing through it later but frees it
            // once after the loop.
            if (row.source.u.string != wide) free_svalue(&row.source);
        }
        vesk_string *source = frame->locals[row.source_local].u.string;
        EXPECT_EQ(run({{F_ADD_LOCALS_AND_POP, {0, row.source_local}}}), -1);
        vesk_string *result = local(0).u.string;
        ASSERT_EQ(local(0).type, T_STRING);
        std::vector<p_wchar2> chars = row.expected;
        chars.push_back(0);
        vesk_string *expected = make_shared_string2(chars.data());
        EXPECT_EQ(result, expected); // interned: the same record as the made one
        // Only "" + "cd" meets both conditions. The expected size is tested first so that source
        // isn't read in the row that doubles a local, where it pointed to the local's old string,
        // which may be gone.
        if (row.expected.size() == 2 && source->len == 2) {
            EXPECT_EQ(result, source); // an empty side gives the other string itself
        }
        free_string(expected);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    free_string(wide);
}

// Ends a function: the caller of the generated code pops its frame.
TEST_F(StackInstructions, AFrameWithArgumentsAndLocalsIsSetUpAndReturnsItsResult) {
    // Lies beneath the frame, to show at the end that the return removes nothing below the
    // arguments.
    push_text("below");
    svalue *save = Vesk_sp();
    push_int(3);
    push_int(4);
    enter_frame();
    // Locals start at the first argument, so 3 and 4 become locals 0 and 1 without being moved.
    // save_sp is the same place, which is where the result belongs after the return.
    frame->locals = frame->save_sp = frame->expendible = save;
    frame->args = 2;
    // Two arguments are extended to four locals, the new ones undefined. Then 3 + 4 = 7 goes to
    // local 2, is incremented to 8 and is pushed as the result; local 3 is never written and stays
    // undefined.
    EXPECT_EQ(run({{F_INIT_FRAME, {2, 4}},
                   {F_FILL_STACK, {4, 1}},
                   {F_FILL_STACK, {1, 0}}, // already above: nothing
                   {F_PROTECT_STACK, {4}},
                   {F_LOCAL, {0}},
                   {F_LOCAL, {1}},
                   {F_ADD, {}},
                   {F_ASSIGN_LOCAL_AND_POP, {2}},
                   {F_INC_LOCAL_AND_POP, {2}},
                   {F_LOCAL, {2}}}),
              -1);
    EXPECT_EQ(frame->num_args, 2);
    EXPECT_EQ(frame->num_locals, 4);
    EXPECT_EQ(frame->expendible, save + 4);
    EXPECT_EQ(describe_from(save), (std::vector<std::string>{"int 3", "int 4", "int 8", "undefined 0", "int 8"}));
    // Moves the top value, 8, down to save_sp and drops the arguments, the locals and the frame.
    low_return();
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    EXPECT_EQ(describe_from(base), (std::vector<std::string>{"string below", "int 8"}));
}

TEST_F(StackInstructions, MarksPopsAndStackShuffles) {
    enter_frame({int_value(1), int_value(2)});
    // F_MARK_X counts down from the stack top and F_MARK_AT up from the first local. The newest
    // mark is m[-1], so the four are checked from m[-4] on in the order they were made.
    EXPECT_EQ(run({{F_MARK_X, {0}}, {F_MARK_X, {2}}, {F_MARK_AT, {1}}, {F_SYNCH_MARK, {}}}), -1);
    svalue **m = Vesk_interpreter_pointer->mark_stack_pointer;
    EXPECT_EQ(m[-4], Vesk_sp());
    EXPECT_EQ(m[-3], Vesk_sp() - 2);
    EXPECT_EQ(m[-2], frame->locals + 1);
    EXPECT_EQ(m[-1], Vesk_sp());
    // Three pops leave the mark from {F_MARK_X, {0}}, which points just above the two locals.
    // F_POP_TO_MARK therefore drops the 7 and the 1, and takes the mark with them.
    EXPECT_EQ(run({{F_POP_MARK, {}}, {F_POP_MARK, {}}, {F_POP_MARK, {}}, {F_NUMBER, {7}}, {F_CONST1, {}},
                   {F_POP_TO_MARK, {}}, {F_POP_N_ELEMS, {0}}}),
              -1);
    EXPECT_EQ(marks(), 0);
    EXPECT_EQ(values_above_base(), 2);

    push_text("a");
    push_text("b");
    push_text("c");
    Vesk_sp()[-3].subtype = 1;
    // F_REARRANGE {1, 2} moves the top value below the two under it: a b c becomes c a b, and
    // F_SWAP makes that c b a. The subtype set on a is cleared before F_DUP copies it, and the
    // last two instructions cancel out.
    EXPECT_EQ(run({{F_REARRANGE, {1, 2}}, {F_SWAP, {}}, {F_CLEAR_STRING_SUBTYPE, {}}, {F_DUP, {}},
                   {F_CONST_1, {}}, {F_POP_VALUE, {}}}),
              -1);
    EXPECT_EQ(describe_from(frame->expendible),
              (std::vector<std::string>{"string c", "string b", "string a", "string a"}));
    EXPECT_EQ(Vesk_sp()[-1].subtype, 0);
    EXPECT_EQ(Vesk_sp()[-1].u.string->refs, 2);
    // Shuffling moves values without touching their counts; only the duplicated a has a second
    // reference.
    EXPECT_EQ(Vesk_sp()[-4].u.string->refs, 1);

    int saved = Vesk_stack_size;
    // Leaves exactly two entries besides the margin, which is already too few for the two that
    // instr_rearrange asks for.
    Vesk_stack_size = int(vesk_stack_depth() + SVALUE_STACK_MARGIN + 2);
    std::string message = error_of([] { instr_rearrange(1, 2); });
    // Restored before the comparison, so the rest of the process has its usual limit even if that
    // fails.
    Vesk_stack_size = saved;
    EXPECT_EQ(message, "Svalue stack overflow. (" + std::to_string(vesk_stack_depth()) + " of " +
                           std::to_string(vesk_stack_depth() + SVALUE_STACK_MARGIN + 2) +
                           " entries on stack, needed 2 more entries)\n");
}

TEST_F(StackInstructions, AssignmentsToLocalsReleaseWhatTheyReplace) {
    vesk_string *text = make_shared_string("text");
    enter_frame({string_value(text), int_value(1), int_value(2), int_value(3)});
    // Copying local 2 onto itself must leave it intact. F_ASSIGN_LOCAL keeps the 9 on the stack,
    // so the popping form after it can store the same value in local 2.
    EXPECT_EQ(run({{F_LOCAL_2_LOCAL, {1, 0}},
                   {F_LOCAL_2_LOCAL, {2, 2}},
                   {F_NUMBER, {9}},
                   {F_ASSIGN_LOCAL, {3}},
                   {F_ASSIGN_LOCAL_AND_POP, {2}},
                   {F_ASSIGN_LOCAL_NUMBER_AND_POP, {0, 11}}}),
              -1);
    EXPECT_EQ(describe(local(0)), "int 11");
    EXPECT_EQ(describe(local(1)), "string text");
    EXPECT_EQ(describe(local(2)), "int 9");
    EXPECT_EQ(describe(local(3)), "int 9");
    // One reference is the test's and one is local 1's; overwriting local 0 with 11 released the
    // third.
    EXPECT_EQ(text->refs, 2);
    EXPECT_EQ(run({{F_CLEAR_LOCAL, {1}}, {F_CLEAR_N_LOCAL, {2, 2}}, {F_NUMBER, {5}}, {F_LOCAL_LVALUE, {0}}}), -1);
    EXPECT_EQ(text->refs, 1);
    // An lvalue takes two stack slots, so it starts at Vesk_sp() - 2 and the 5 pushed before it is
    // at Vesk_sp() - 3.
    assign_lvalue(Vesk_sp() - 2, Vesk_sp() - 3);
    EXPECT_EQ(describe(local(0)), "int 5");
    for (int i = 1; i < 4; i++) EXPECT_EQ(describe(local(i)), "int 0");
    free_string(text);
}

TEST_F(StackInstructions, LexicalLocalsAreReadAndWrittenInTheEnclosingFrame) {
    enter_frame({int_value(10), int_value(20)});
    vesk_frame *outer = frame;
    enter_frame({int_value(1)});
    frame->scope = outer;
    // The inner frame's scope counts as a reference to the outer frame, given up when the inner
    // one is popped.
    outer->refs++;
    // The operands are the local's number and the levels to go out: {1, 1} reads 20 from the
    // enclosing frame, and {0, 0} reads 1 from the current one.
    EXPECT_EQ(run({{F_LEXICAL_LOCAL, {1, 1}}, {F_LEXICAL_LOCAL, {0, 0}}, {F_NUMBER, {30}},
                   {F_LEXICAL_LOCAL_LVALUE, {0, 1}}}),
              -1);
    assign_lvalue(Vesk_sp() - 2, Vesk_sp() - 3);
    EXPECT_EQ(outer->locals[0].u.integer, 30);
    // Two slots for the lvalue and one for the 30, leaving only the two values read.
    pop_n_elems(3);
    EXPECT_EQ(describe_from(frame->expendible), (std::vector<std::string>{"int 20", "int 1"}));
    EXPECT_EQ(error_of([] { instr_lexical_local(0, 2); }), "Lexical scope error.\n");
    // A local past the enclosing frame's own is refused, not read.
    EXPECT_EQ(error_of([] { instr_lexical_local(2, 1); }), "Lexical scope error.\n");
    EXPECT_EQ(error_of([] { instr_lexical_local_lvalue(2, 1); }), "Lexical scope error.\n");
    pop_n_elems(Vesk_sp() - frame->expendible);
    pop_vesk_frame();
}

TEST_F(StackInstructions, TheCurrentObjectItsParentsAndItsFunctions) {
    // Objects whose programs keep their parent at storage offset 0.
    program with_parent = {}, without_parent = {};
    with_parent.flags = PROGRAM_USES_PARENT;
    with_parent.parent_info_offset = 0;
    object outer = {}, inner = {};
    parent_info inner_parent = {&outer, 0};
    // These objects live on the C++ stack and must never be freed by the interpreter, so their
    // counts start well above zero.
    outer.refs = inner.refs = 10;
    outer.prog = &without_parent;
    inner.prog = &with_parent;
    inner.storage = reinterpret_cast<char *>(&inner_parent);
    enter_frame();
    frame->current_object = &inner;
    inner.refs++;
    // A function's number is shifted by the identifier level of the inherit, so {F_LFUN, {5}}
    // yields 3 + 5 = 8 as the subtype checked below.
    p->inherits[0].identifier_level = 3;
    EXPECT_EQ(run({{F_THIS_OBJECT, {0}}, {F_THIS_OBJECT, {1}}, {F_LFUN, {5}}}), -1);
    EXPECT_EQ(Vesk_sp()[-3].u.object, &inner);
    EXPECT_EQ(Vesk_sp()[-2].u.object, &outer);
    EXPECT_EQ(Vesk_sp()[-1].type, T_FUNCTION);
    EXPECT_EQ(Vesk_sp()[-1].u.object, &inner);
    EXPECT_EQ(Vesk_sp()[-1].subtype, 8);
    // The initial 10, one for the frame, one for the pushed object and one for the function value.
    EXPECT_EQ(inner.refs, 13);
    pop_n_elems(3);
    // The first step up reaches outer, whose program lacks the parent flag, so the second step has
    // nothing to follow.
    EXPECT_EQ(error_of([] { instr_this_object(2); }), "Object 1 level(s) up lacks parent reference.\n");
    // An object without a program counts as destructed, which is reported differently from a
    // missing parent.
    outer.prog = nullptr;
    EXPECT_EQ(error_of([] { instr_this_object(2); }),
              "Object 1 level(s) up is destructed - cannot get the parent.\n");
    pop_vesk_frame();
    EXPECT_EQ(inner.refs, 10);
    EXPECT_EQ(outer.refs, 10);
}

TEST_F(StackInstructions, SixtyFourBitConstantsAreRefused) {
    enter_frame();
    std::vector<emitted_instruction> code = {{F_NUMBER64, {1, 2}}};
    EXPECT_EQ(error_of([&] { run(code); }),
              "F_NUMBER64: this opcode should never be used in your system\n");
}

TEST_F(StackInstructionsDeath, InternalChecksEndTheProcess) {
    enter_frame();
    // One more than the largest count allowed.
    EXPECT_EXIT(instr_pop_n_elems(MAX_POP_COUNT + 1), testing::ExitedWithCode(250), "Popping too much!");
    EXPECT_EXIT(
        {
            d_flag = 1;
            instr_pop_synch_mark();
        },
        testing::ExitedWithCode(250), "Mark stack out of synch - ");
    // The mark is set at depth 0 and a value is pushed after it, so the check finds 1 where it
    // expects 0. d_flag is changed only in the child process, so this one stays at debug level 0
    // for the calls at the end.
    EXPECT_EXIT(
        {
            d_flag = 1;
            instr_synch_mark();
            push_int(1);
            instr_pop_synch_mark();
        },
        testing::ExitedWithCode(250), "Stack out of synch - should be 0, is 1.");
    // At debug level 0 the checks do nothing.
    instr_synch_mark();
    push_int(1);
    instr_pop_synch_mark();
    instr_cleanup_synch_mark();
    // instr_synch_mark sets its mark at level 0 too, but the other two calls leave it there, so
    // one remains.
    EXPECT_EQ(marks(), 1);
}
} // namespace
