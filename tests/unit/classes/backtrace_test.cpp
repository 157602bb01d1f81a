#include <gtest/gtest.h>

#include "runtime/apply.h"
#include "classes/backtrace_frames.h"
#include "support/interpreter_support.h"

namespace {
class Backtraces : public InterpreterTest {};

vesk_frame *push_frame(int args, ptrdiff_t locals) {
    vesk_frame *f = alloc_vesk_frame();
    f->current_object = nullptr;
    f->current_program = nullptr;
    f->args = args;
    f->num_args = uint16_t(args);
    f->locals = f->save_sp = Vesk_sp() - locals;
    f->expendible = Vesk_sp();
    f->next = Vesk_interpreter_pointer->frame_pointer;
    Vesk_interpreter_pointer->frame_pointer = f;
    return f;
}
} // namespace

TEST_F(Backtraces, WithoutFramesTheBacktraceIsEmpty) {
    f_backtrace(0);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    EXPECT_EQ(Vesk_sp()[-1].u.array->size, 0);
    pop_stack();
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  f_backtrace(1);
              }),
              "Too many arguments to backtrace(). Expected at most 0 (got 1).\n");
}

TEST_F(Backtraces, FramesComeOutermostFirstWithTheirArguments) {
    push_int(1);
    push_int(2);
    push_frame(2, 2); // outer: two arguments
    push_int(3);
    push_frame(5, 1); // inner: claims five, one lies on the stack
    f_backtrace(0);
    array *backtrace = Vesk_sp()[-1].u.array;
    ASSERT_EQ(backtrace->size, 2);
    EXPECT_EQ(backtrace->type_field, BIT_ARRAY);
    array *outer = backtrace->item[0].u.array, *inner = backtrace->item[1].u.array;
    ASSERT_EQ(outer->size, 5);
    EXPECT_EQ(outer->item[0].u.integer, 0);
    EXPECT_EQ(outer->item[1].u.integer, 0);
    // No live function: the destructed zero.
    EXPECT_EQ(outer->item[2].type, T_INT);
    EXPECT_EQ(outer->item[2].subtype, SUBTYPE_DESTRUCTED);
    EXPECT_EQ(outer->item[3].u.integer, 1);
    EXPECT_EQ(outer->item[4].u.integer, 2);
    ASSERT_EQ(inner->size, 4);
    EXPECT_EQ(inner->item[3].u.integer, 3);
    pop_stack();
    pop_vesk_frame();
    pop_vesk_frame();
    pop_n_elems(3);
}

TEST_F(Backtraces, AnOuterFrameShowsNoMoreArgumentsThanLieBelowTheInnerFrame) {
    push_int(1);
    push_frame(3, 1); // outer claims three
    push_int(2);
    push_int(3);
    push_frame(0, 2);
    f_backtrace(0);
    array *backtrace = Vesk_sp()[-1].u.array;
    ASSERT_EQ(backtrace->size, 2);
    EXPECT_EQ(backtrace->item[0].u.array->size, 4); // one argument
    EXPECT_EQ(backtrace->item[1].u.array->size, 3);
    pop_stack();
    pop_vesk_frame();
    pop_vesk_frame();
    pop_n_elems(3);
}
