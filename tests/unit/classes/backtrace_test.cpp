/*
 * Pushes hand-made frames onto the interpreter's frame chain and reads back the array that
 * f_backtrace leaves on the value stack. push_frame takes its stack positions from the current
 * stack pointer, so a test first pushes the values a frame is to own and then the frame.
 * Everything comes down in the reverse order: the result array, the frames, then the argument
 * values.
 */
#include <gtest/gtest.h>

#include "runtime/apply.h"
#include "classes/backtrace_frames.h"
#include "program/line_numbers.h"
#include "support/interpreter_support.h"

namespace {
class Backtraces : public InterpreterTest {};

// args is the number of arguments the frame claims, locals the number of values on top of the
// stack that really belong to it, and the two may differ. With two values pushed, push_frame(2, 2)
// sets locals to the first and expendible just past the second.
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
    // Three fixed entries come before the arguments, so two arguments give 3 + 2 = 5.
    ASSERT_EQ(outer->size, 5);
    EXPECT_EQ(outer->item[0].u.integer, 0);
    EXPECT_EQ(outer->item[1].u.integer, 0);
    // No live function: the destructed zero.
    EXPECT_EQ(outer->item[2].type, T_INT);
    EXPECT_EQ(outer->item[2].subtype, SUBTYPE_DESTRUCTED);
    EXPECT_EQ(outer->item[3].u.integer, 1);
    EXPECT_EQ(outer->item[4].u.integer, 2);
    // Of the five claimed arguments only the value 3 lies between locals and the stack top, which
    // gives 3 + 1 = 4.
    ASSERT_EQ(inner->size, 4);
    EXPECT_EQ(inner->item[3].u.integer, 3);
    pop_stack();
    pop_vesk_frame();
    pop_vesk_frame();
    pop_n_elems(3);
}

TEST_F(Backtraces, AnOuterFrameShowsNoMoreArgumentsThanLieBelowTheInnerFrame) {
    push_int(1);
    // Its locals point at the value 1. The inner frame's locals start one slot higher, at the 2,
    // so only one of the three claimed arguments belongs to this frame.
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

// The code of an inherited function lies in the program that defines it,
// not in the object's program: its frame is placed by the defining one
// (without the frame class, as here, frames are arrays).
TEST_F(Backtraces, InheritedCodeIsPlacedByTheProgramThatDefinesIt) {
    vesk_string *file = make_shared_string("defining.vesk");
    program *defining = allocate_program_record();
    set_program_source_line(defining, 12, file);
    uint8_t code[8] = {};
    defining->program = code;
    defining->num_program = sizeof code;
    program *object_program = allocate_program_record();
    inherit context = {};
    context.prog = defining;

    vesk_frame *f = push_frame(0, 0);
    f->current_program = object_program;
    f->context = &context;
    // Four bytes into the eight-byte block, so the position lies inside the code of the defining
    // program.
    f->pc = code + 4;
    f_backtrace(0);
    array *frame = Vesk_sp()[-1].u.array->item[0].u.array;
    EXPECT_EQ(frame->item[0].type, T_STRING);
    if (frame->item[0].type == T_STRING) {
        EXPECT_EQ(text_of(frame->item[0].u.string), "defining.vesk");
    }
    EXPECT_EQ(frame->item[1].u.integer, 12);
    pop_stack();
    // The program was put into the frame without adding a reference, so the field is cleared
    // before the pop and do_free_program below gives up the only one.
    f->current_program = nullptr;
    pop_vesk_frame();

    // code is an array in this function, not heap memory, so the program must be detached from it
    // before it is freed.
    defining->program = nullptr;
    defining->num_program = 0;
    do_free_program(defining);
    do_free_program(object_program);
    free_string(file);
}
