#include "runtime/backtrace.h"

#include "runtime/apply.h"
#include "values/array.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/program.h"

namespace {

// The function number of a frame that runs no identifier.
constexpr uint16_t FRAME_NO_FUNCTION = 0xffff;

} // namespace

extern "C" {

void make_backtrace_array(Vesk_interpreter *state) {
    ptrdiff_t frames = 0;
    for (vesk_frame *f = state->frame_pointer; f; f = f->next) frames++;
    // The frames' arguments lie below the stack top as it is now.
    const svalue *top = state->stack_pointer;
    array *backtrace = allocate_array(frames);
    // On the stack, so that an error while it is filled releases it.
    push_array(backtrace);
    const svalue *inner_locals = nullptr;
    ptrdiff_t i = frames;
    for (vesk_frame *f = state->frame_pointer; f; f = f->next) {
        ptrdiff_t nargs = 0;
        if (f->locals) {
            nargs = f->args;
            if (nargs > top - f->locals) nargs = top - f->locals;
            if (inner_locals && nargs > inner_locals - f->locals) nargs = inner_locals - f->locals;
            if (nargs < 0) nargs = 0;
        }
        inner_locals = f->locals;
        array *frame = allocate_array(3 + nargs);
        if (f->pc && f->current_program) {
            INT_TYPE line = 0;
            if (vesk_string *file = low_get_line(f->pc, f->current_program, &line)) {
                frame->item[0] = {T_STRING, 0, {.string = file}};
                frame->item[1].u.integer = line;
            }
        }
        object *o = f->current_object;
        if (o && o->prog && f->fun == FRAME_NO_FUNCTION) {
            // A frame that runs no identifier (an event handler's) shows the
            // object's program.
            o->prog->refs++;
            frame->item[2] = {T_PROGRAM, 0, {.program = o->prog}};
        } else if (o && o->prog) {
            o->refs++;
            frame->item[2] = {T_FUNCTION, f->fun, {.object = o}};
        } else {
            frame->item[2].subtype = SUBTYPE_DESTRUCTED;
        }
        assign_svalues_no_free(frame->item + 3, f->locals, size_t(nargs), BIT_MIXED);
        array_fix_type_field(frame);
        svalue *slot = &backtrace->item[--i];
        slot->type = T_ARRAY;
        slot->u.array = frame;
    }
    if (frames) backtrace->type_field = BIT_ARRAY;
}

void f_backtrace(int args) {
    if (args) wrong_number_of_args_error("backtrace", args, 0);
    make_backtrace_array(Vesk_interpreter_pointer);
}
}
