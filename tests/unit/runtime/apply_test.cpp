/*
 * Runs native functions through the apply layer and checks how many values a call leaves, where
 * they stand, and what an error restores. Callee and arguments go onto the interpreter's stack,
 * mega_apply or a wrapper runs the function, and the test reads the result at Vesk_sp()[-1] and
 * pops it. Calls expected to fail run inside error_of or throws, and a thrown value that was kept
 * must be dropped before going on. The last tests build frames by hand and end them with the
 * return functions, without any compiled code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/apply.h"
#include "program/callable.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "values/mapping.h"
#include "support/interpreter_support.h"
#include "types/vesk_types.h"

namespace {
class Apply : public InterpreterTest {};

// Native functions: each pops its arguments and pushes some results.
int last_args;
// Reads the arguments as integers without looking at their types, so tests must pass it integers
// alone.
void sum_args(int args) {
    last_args = args;
    INT_TYPE sum = 0;
    for (int i = 1; i <= args; i++) sum += Vesk_sp()[-i].u.integer;
    pop_n_elems(args);
    push_int(sum);
}
void push_nothing(int args) {
    last_args = args;
    pop_n_elems(args);
}
void push_two(int args) {
    // Leaves two values with the 2 on top. A caller that kept the lower one would show the string
    // or a stack one deeper.
    pop_n_elems(args);
    push_text("below");
    push_int(2);
}
// The arguments are still on the stack when the error is raised; whoever catches it has to unwind
// them.
void raise_error(int args) { generic_error("raise_error", Vesk_sp() - args, args, "Raised.\n"); }

vesk_type *float_type() {
    push_type_mark();
    // The type is built on the type stack: the mark sets the bottom, and pop_unfinished_type
    // collects what was pushed above it.
    push_type(T_FLOAT);
    return pop_unfinished_type();
}

svalue function_value(vesk_native_function *function, const char *name) {
    // The new callable has one reference, which passes to the returned value; the test ends it
    // with free_svalue.
    callable *c = low_make_callable(function, make_shared_string(name), float_type(), 0, nullptr,
                                    nullptr);
    return {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
}

// Calls through the stack: the callee below its arguments.
void call_on_stack(const svalue &callee, std::initializer_list<INT_TYPE> args) {
    push_svalue(&callee);
    for (INT_TYPE a : args) push_int(a);
    // The callee lies on the stack too, so it counts as one of the values: three arguments make a
    // count of 4.
    mega_apply(APPLY_STACK, int(args.size()) + 1, nullptr, 0);
}
} // namespace

TEST_F(Apply, ANativeFunctionLeavesExactlyOneResultWhereTheCalleeStood) {
    struct {
        vesk_native_function *function;
        int result_type;
        INT_TYPE result;
    } rows[] = {
        {sum_args, T_INT, 6},
        {push_nothing, T_INT, 0},
        {push_two, T_INT, 2},
    };
    for (auto &row : rows) {
        svalue f = function_value(row.function, "f");
        // A marker below the call. Finding it right under the result shows that the call took
        // exactly its own values, whether the function left one value, none or two.
        push_int(100);
        call_on_stack(f, {1, 2, 3});
        ASSERT_EQ(vesk_stack_depth(), 2);
        EXPECT_EQ(Vesk_sp()[-1].type, row.result_type);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, row.result);
        EXPECT_EQ(Vesk_sp()[-2].u.integer, 100);
        pop_n_elems(2);
        // Only the value held here is left: the stack released its copy.
        EXPECT_EQ(f.u.efun->refs, 1);
        free_svalue(&f);
    }
}

TEST_F(Apply, TheResultStandsWhereTheFirstArgumentStoodForAGivenCallee) {
    svalue sum = function_value(sum_args, "sum");
    svalue nothing = function_value(push_nothing, "nothing");
    push_int(4);
    push_int(5);
    // The callee is passed apart from the stack, so the count covers the arguments alone: 4 and 5
    // go, and 9 stands where the 4 was.
    apply_svalue(&sum, 2);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 9);
    pop_stack();

    push_int(4);
    // The function pushes nothing, and this kind fills the gap with a 0, so callers can count on
    // one result.
    mega_apply(APPLY_SVALUE, 1, &nothing, 0);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
    pop_stack();

    // The strict kind leaves nothing for a function that leaves nothing.
    push_int(4);
    mega_apply(APPLY_SVALUE_STRICT, 1, &nothing, 0);
    EXPECT_EQ(vesk_stack_depth(), 0);
    // Shows that the function did run with its argument, so the empty stack is not due to a
    // skipped call.
    EXPECT_EQ(last_args, 1);

    // An absent callee quietly gives 0.
    push_int(4);
    push_int(5);
    apply_svalue(const_cast<svalue *>(&svalue_undefined), 2);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    // The result is an ordinary number 0, as its subtype shows.
    EXPECT_EQ(Vesk_sp()[-1].subtype, SUBTYPE_NUMBER);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
    pop_stack();

    push_svalue(&sum);
    push_int(1);
    push_int(1);
    // The count includes the callee: one function and two arguments.
    call_function(3);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    pop_stack();
    free_svalue(&sum);
    free_svalue(&nothing);
}

TEST_F(Apply, CallingWhatCannotBeCalled) {
    // 21 letters, one more than the message quotes. It shows the first 20, up to the t, and adds
    // dots outside the quotes; the short name is quoted whole.
    vesk_string *long_name = make_shared_string("abcdefghijklmnopqrstu");
    vesk_string *short_name = make_shared_string("short");
    svalue rows_values[] = {int_value(0),
                            int_value(5),
                            string_value(long_name),
                            string_value(short_name),
                            {T_FLOAT, 0, {.float_number = 1.5f}},
                            {T_MAPPING, 0, {.mapping = allocate_mapping(0)}}};
    const char *messages[] = {
        "Attempt to call the NULL-value\n",
        "Attempt to call the value 5\n",
        "Attempt to call the string \"abcdefghijklmnopqrst\"...\n",
        "Attempt to call the string \"short\"\n",
        "Call to non-function value type:float.\n",
        "Attempt to call a mapping\n",
    };
    // Values and messages are paired by position, so both arrays must be changed together.
    for (size_t i = 0; i < std::size(rows_values); i++) {
        SCOPED_TRACE(messages[i]);
        EXPECT_EQ(error_of([&] {
                      push_svalue(&rows_values[i]);
                      push_int(8);
                      call_function(2);
                  }),
                  messages[i]);
    }
    free_string(long_name);
    free_string(short_name);
    free_svalue(&rows_values[5]);

    // With a count of zero there is not even a callee to take from the stack.
    EXPECT_EQ(error_of([] { call_function(0); }), "Too few arguments (apply stack).\n");
}

TEST_F(Apply, CallingZeroNamesTheCallAndItsArgumentsInTheBacktrace) {
    EXPECT_TRUE(throws([] {
        push_int(0);
        push_int(8);
        push_int(9);
        call_function(3);
    }));
    array *backtrace = thrown_backtrace();
    ASSERT_EQ(backtrace->size, 1);
    array *frame = backtrace->item[0].u.array;
    // Three leading entries and the two arguments 8 and 9 make five. The called value stands as
    // the text "0" where a function's name would be.
    ASSERT_EQ(frame->size, 5);
    EXPECT_EQ(frame->item[0].u.integer, 0);
    EXPECT_EQ(frame->item[1].u.integer, 0);
    EXPECT_EQ(text_of(frame->item[2].u.string), "0");
    EXPECT_EQ(frame->item[3].u.integer, 8);
    EXPECT_EQ(frame->item[4].u.integer, 9);
    drop_throw();
}

TEST_F(Apply, AnErrorInsideACallUnwindsItsArgumentsAndRestoresTheCatchingBuffer) {
    svalue f = function_value(raise_error, "raise_error");
    // This buffer is never filled by setjmp. It serves only as an address to recognise, so nothing
    // may jump to it.
    jmp_buf outer;
    Vesk_interpreter_pointer->catching_eval_jmpbuf = &outer;
    // Static because the lambda must convert to a plain function pointer and so cannot capture a
    // local.
    static jmp_buf *seen_during_call;
    vesk_native_function *peek = [](int args) {
        seen_during_call = Vesk_interpreter_pointer->catching_eval_jmpbuf;
        raise_error(args);
    };
    svalue g = function_value(peek, "peek");
    EXPECT_EQ(error_of([&] {
                  push_svalue(&g);
                  push_int(1);
                  call_function(2);
              }),
              "Raised.\n");
    // The call hides the outer buffer while the function runs and puts it back when the error
    // leaves, not just on a normal return.
    EXPECT_EQ(seen_during_call, nullptr);
    EXPECT_EQ(Vesk_interpreter_pointer->catching_eval_jmpbuf, &outer);
    // outer is about to go out of scope, so the interpreter must not keep pointing at it.
    Vesk_interpreter_pointer->catching_eval_jmpbuf = nullptr;
    free_svalue(&f);
    free_svalue(&g);
}

TEST_F(Apply, SafeApplyGivesZeroWhenTheCallThrows) {
    svalue f = function_value(raise_error, "raise_error");
    svalue sum = function_value(sum_args, "sum");
    push_int(1);
    // The return value tells failure from success; the stack gets one value in both cases, so the
    // caller pops once either way. The last argument of 0 asks for no report.
    EXPECT_EQ(safe_apply_svalue(&f, 1, 0), 0);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
    pop_stack();
    EXPECT_EQ(thrown_message(), "Raised.\n"); // not reported: it stays
    drop_throw();

    push_int(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_apply_svalue(&f, 1, 1), 0);
    std::string report = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the report open.
    EXPECT_EQ(report.rfind("There's no master to handle the error. Dumping it raw:\n", 0), 0u);
    // Reporting used up the thrown value, so unlike above there is nothing to drop.
    EXPECT_EQ(throw_value.type, T_FREE);
    pop_stack();

    push_int(2);
    push_int(3);
    EXPECT_EQ(safe_apply_svalue(&sum, 2, 1), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 5);
    pop_stack();
    free_svalue(&f);
    free_svalue(&sum);
}

TEST_F(Apply, NativeCallsRunTheCallCheck) {
    static int runs;
    runs = 0;
    callback *cb = debug_add_to_callback(
        &evaluator_callbacks, [](callback *, void *, void *) { runs++; }, nullptr, nullptr);
    svalue f = function_value(push_nothing, "f");
    // Starting the counter at zero makes the moment of the check predictable: it comes within the
    // 64th call.
    fast_check_threads_counter = 0;
    for (int i = 0; i < 64; i++) {
        // Tested before each call, so a check that came in any of the first 63 would be caught
        // here.
        EXPECT_EQ(runs, 0);
        push_svalue(&f);
        call_function(1);
        pop_stack();
    }
    EXPECT_EQ(runs, 1);
    // The callback list is global; left in place, the entry would go on running in later tests.
    remove_callback(cb);
    free_svalue(&f);
}

// Calls itself through the apply layer until the native stack runs out.
void recurse(int args) {
    pop_n_elems(args);
    // With the argument gone, the function value lies on top and can be used for the next round.
    // The copy takes no reference of its own; the pushes below do.
    svalue self = Vesk_sp()[-1];
    push_svalue(&self);
    push_svalue(&self);
    call_function(2);
    pop_stack();
}

TEST_F(Apply, DeepNativeRecursionEndsWithTheNativeStackError) {
    svalue f = function_value(recurse, "recurse");
    // Put below the protected call, so unwinding leaves it alone and the test pops it afterwards.
    push_svalue(&f);
    EXPECT_EQ(error_of([&] {
                  push_svalue(&f);
                  push_svalue(&f);
                  call_function(2);
              }),
              "C stack overflow.\n");
    pop_stack();
    free_svalue(&f);
}

TEST_F(Apply, FramesComeFromBlocksAndKeepTheirVariablesWhenStillReferenced) {
    size_t num, bytes;
    std::vector<vesk_frame *> frames;
    // Takes one frame more than a block holds, which forces at least two blocks to exist.
    for (size_t i = 0; i <= VESK_FRAMES_PER_BLOCK; i++) frames.push_back(alloc_vesk_frame());
    count_memory_in_vesk_frames(&num, &bytes);
    size_t blocks = num / VESK_FRAMES_PER_BLOCK;
    EXPECT_GE(blocks, 2u);
    // The count is the capacity of all blocks, in use or free, so it is a whole multiple of the
    // block size. Each block also costs one pointer.
    EXPECT_EQ(num, blocks * VESK_FRAMES_PER_BLOCK);
    EXPECT_EQ(bytes, blocks * (sizeof(void *) + VESK_FRAMES_PER_BLOCK * sizeof(vesk_frame)));
    for (vesk_frame *f : frames) {
        EXPECT_EQ(f->refs, 1);
        EXPECT_EQ(f->flags, 0);
        EXPECT_EQ(f->next, nullptr);
        // Leaves the frame with no object or program to give up when it is freed.
        f->current_object = nullptr;
        f->current_program = nullptr;
        really_free_vesk_frame(f);
    }

    // A frame that a closure still holds copies its variables when popped.
    vesk_string *s = make_shared_string("a local of the popped frame");
    push_int(7);
    push_string(s);
    vesk_frame *f = alloc_vesk_frame();
    f->current_object = nullptr;
    f->current_program = nullptr;
    // The 7 and the string act as the frame's variables and lie directly on the stack until the
    // frame is popped.
    f->locals = Vesk_sp() - 2;
    f->expendible = Vesk_sp();
    // The second reference stands for the closure. Popping finds the frame still held and must
    // move its variables off the stack, which is about to be reused.
    f->refs = 2;
    Vesk_interpreter_pointer->frame_pointer = f;
    pop_vesk_frame();
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    EXPECT_TRUE(f->flags & VESK_FRAME_MALLOCED_LOCALS);
    EXPECT_EQ(f->num_locals, 2);
    EXPECT_NE(f->locals, Vesk_sp() - 2);
    EXPECT_EQ(f->locals[0].u.integer, 7);
    EXPECT_EQ(f->locals[1].u.string, s);
    // push_string took over the first reference, so one belongs to the stack and one to the copied
    // variables. Popping the stack leaves 1.
    EXPECT_EQ(s->refs, 2);
    pop_n_elems(2);
    EXPECT_EQ(s->refs, 1);
    // Keeps the string alive past the frame's release, so that its count can still be read.
    add_ref(s);
    // release_vesk_frame is called with the count already at zero; it then drops the copied
    // variables and their reference to the string.
    f->refs = 0;
    release_vesk_frame(f);
    EXPECT_EQ(s->refs, 1);
    free_string(s);
    // Freed frames are taken again before a new block.
    size_t before = num;
    // An unchanged capacity shows that the frame taken after the loop came from those freed there.
    count_memory_in_vesk_frames(&num, &bytes);
    EXPECT_EQ(num, before);
}

namespace {
// A frame as a compiled function's call would take it: locals at the given
// position, the result going to save_sp.
vesk_frame *enter_frame(svalue *save_sp, vesk_frame *next) {
    vesk_frame *f = alloc_vesk_frame();
    f->current_object = nullptr;
    f->current_program = nullptr;
    // Locals and result share one position, so a return replaces the variables with the result.
    // The caller must have pushed nothing that should survive above save_sp.
    f->save_sp = f->locals = f->expendible = save_sp;
    // Remembers the mark stack as it is on entry, so that a return can discard marks set later.
    f->save_mark_sp = f->mark_sp_base = Vesk_interpreter_pointer->mark_stack_pointer;
    f->next = next;
    Vesk_interpreter_pointer->frame_pointer = f;
    return f;
}
} // namespace

TEST_F(Apply, ReturnsLeaveTheTopmostValueOrNoneAndRestoreTheMarks) {
    push_int(1);
    // The frame starts at the 1, which makes it a local. On return 1, 2 and 3 give way to the
    // topmost value, 3, at the place of the 1.
    enter_frame(Vesk_sp() - 1, nullptr);
    // Left unmatched on purpose: the return has to remove it.
    push_mark();
    push_int(2);
    push_int(3);
    low_return();
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer, Vesk_interpreter_pointer->mark_stack);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 3);

    enter_frame(Vesk_sp(), nullptr);
    push_mark();
    push_int(4);
    // Drops the 4 as well, so the depth stays at 1 with the 3 from the first half.
    low_return_pop();
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer, Vesk_interpreter_pointer->mark_stack);
    EXPECT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    pop_stack();
}

TEST_F(Apply, ATailCallTakesOverItsCallersPlace) {
    vesk_frame *caller = enter_frame(Vesk_sp(), nullptr);
    caller->flags = VESK_FRAME_RETURN_POP;
    push_int(1);
    vesk_frame *callee = enter_frame(Vesk_sp(), caller);
    push_int(2);
    // Takes the caller out from under the running callee. The callee inherits its next frame, its
    // result position at the bottom of the stack and its flags, so the eventual return goes
    // straight to the caller's caller.
    low_return_unlink();
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, callee);
    EXPECT_EQ(callee->next, nullptr);
    EXPECT_EQ(callee->save_sp, Vesk_interpreter_pointer->evaluator_stack);
    EXPECT_EQ(callee->flags, VESK_FRAME_RETURN_POP);
    // low_return keeps its value even though the inherited flag is set. The 2 lands at the
    // caller's position, and the caller's own 1 is gone.
    low_return();
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    pop_stack();
}
