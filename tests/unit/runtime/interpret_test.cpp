/*
 * Checks how an interpreter state is set up and torn down, and that running out of value stack,
 * mark stack or native stack raises an error with a fixed message. The limit tests shrink the
 * global Vesk_stack_size, collect the raised message through error_of, and then put the old size
 * back so that later tests see the normal limits. The tests that build their own state call
 * low_init_interpreter first, and the cleanup test also makes that state current before it pushes
 * anything.
 */
#include <gtest/gtest.h>

#include "runtime/apply.h"
#include "support/interpreter_support.h"

namespace {
class Interpret : public InterpreterTest {};

// Recurses, checking native-stack room at every level, until the check
// raises.
int recurse_checking(int depth) {
    // Volatile, so that the compiler really keeps these 256 bytes in each level's frame.
    volatile char room[256];
    room[0] = char(depth);
    check_c_stack(0);
    // Adding room[0] after the call keeps this from being a tail call, which could become a loop
    // that uses no stack. Starting from 0, the depth never turns negative, so the raised error is
    // what ends the recursion.
    return depth < 0 ? 0 : recurse_checking(depth + 1) + room[0];
}
} // namespace

TEST_F(Interpret, AFreshStateHasEmptyStacksAndTheNormalMargins) {
    Vesk_interpreter state{};
    // Has to be set before the state is initialised, as that is when trace_level takes its value
    // from it.
    default_t_flag = 2;
    ASSERT_EQ(low_init_interpreter(&state), 0);
    default_t_flag = 0;
    EXPECT_EQ(state.stack_pointer, state.evaluator_stack);
    EXPECT_EQ(state.mark_stack_pointer, state.mark_stack);
    EXPECT_EQ(state.frame_pointer, nullptr);
    EXPECT_EQ(state.catch_ctx, nullptr);
    EXPECT_EQ(state.catching_eval_jmpbuf, nullptr);
    EXPECT_EQ(state.svalue_stack_margin, 120);
    EXPECT_EQ(state.c_stack_margin, 20500);
    EXPECT_EQ(state.trace_level, 2);
    low_cleanup_interpret(&state);
    EXPECT_EQ(state.evaluator_stack, nullptr);
    EXPECT_EQ(state.mark_stack, nullptr);
}

TEST_F(Interpret, StackRoomChecks) {
    int size = Vesk_stack_size;
    // Used entries, needed entries and the margin of 120 must together stay below the size. Empty,
    // that is 0 + 256 + 120 = 376 of 377 and passes; with one value pushed it is 377 and fails,
    // while a need of 255 still fits.
    Vesk_stack_size = 256 + 120 + 1;
    // A call needs 256 free entries beyond the margin.
    EXPECT_EQ(error_of([] { check_call_stack_room(); }), "");
    push_int(1);
    EXPECT_EQ(error_of([] { check_call_stack_room(); }),
              "Svalue stack overflow. (1 of 377 entries on stack, needed 256 more entries)\n");
    EXPECT_EQ(error_of([] { custom_check_stack(255, "Need %d.\n", 255); }), "");
    EXPECT_EQ(error_of([] { custom_check_stack(256, "Need %d.\n", 256); }), "Need 256.\n");
    // With the value left on the stack, the value stack check would raise again and the mark stack
    // would not be what is tested.
    pop_stack();
    for (int i = 0; i < 120; i++) push_mark();
    EXPECT_EQ(error_of([] { check_call_stack_room(); }), "");
    push_mark();
    EXPECT_EQ(error_of([] { check_call_stack_room(); }), "Mark stack overflow.\n");
    for (int i = 0; i < 121; i++) pop_mark_count();
    Vesk_stack_size = size;
}

TEST_F(Interpret, WithTheSmallestStackEveryCallFails) {
    int size = Vesk_stack_size;
    Vesk_stack_size = 256;
    EXPECT_EQ(error_of([] { check_call_stack_room(); }),
              "Svalue stack overflow. (0 of 256 entries on stack, needed 256 more entries)\n");
    Vesk_stack_size = size;
}

TEST_F(Interpret, TheMarkStackIsBounded) {
    int size = Vesk_stack_size;
    Vesk_stack_size = 3;
    EXPECT_EQ(error_of([] {
                  for (;;) push_mark();
              }),
              "No more mark stack!\n");
    // Catching the error also takes back the marks pushed before it, so nothing is left to pop
    // here.
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer, Vesk_interpreter_pointer->mark_stack);
    Vesk_stack_size = size;
}

TEST_F(Interpret, MarksCountTheValuesAboveThem) {
    push_int(1);
    push_mark();
    push_int(2);
    push_text("three");
    push_mark();
    // No value was pushed after the second mark, so it counts 0. The first has 2 and "three" above
    // it; the 1 lies below and is not counted. Taking a mark leaves the values in place, hence the
    // three pops.
    EXPECT_EQ(pop_mark_count(), 0);
    EXPECT_EQ(pop_mark_count(), 2);
    pop_n_elems(3);
}

TEST_F(Interpret, RunningOutOfNativeStackIsARaisedError) {
    EXPECT_EQ(error_of([] { recurse_checking(0); }), "C stack overflow.\n");
}

TEST_F(Interpret, CleanupPopsFramesAndValues) {
    Vesk_interpreter *saved = Vesk_interpreter_pointer;
    Vesk_interpreter state{};
    ASSERT_EQ(low_init_interpreter(&state), 0);
    // The push helpers and cleanup_interpret work on the current interpreter, so the new state
    // must be current before they are used.
    Vesk_interpreter_pointer = &state;
    vesk_string *s = make_shared_string("held by a frame's heap copy");
    push_string(add_ref(s));
    vesk_frame *f = alloc_vesk_frame();
    f->current_object = nullptr;
    f->current_program = nullptr;
    // Makes the pushed string the frame's single local. With a second reference on the frame,
    // cleanup has to move that local to the heap before the stack goes away.
    f->locals = Vesk_sp() - 1;
    f->expendible = Vesk_sp();
    f->refs = 2; // also held by a closure
    state.frame_pointer = f;
    cleanup_interpret();
    Vesk_interpreter_pointer = saved;
    EXPECT_EQ(state.evaluator_stack, nullptr);
    EXPECT_EQ(state.frame_pointer, nullptr);
    EXPECT_EQ(s->refs, 2); // ours and the heap copy's
    // Plays the closure letting go: the count is brought to zero by hand, and releasing the frame
    // then drops the heap copy's reference to s.
    f->refs = 0;
    release_vesk_frame(f);
    EXPECT_EQ(s->refs, 1);
    free_string(s);
}
