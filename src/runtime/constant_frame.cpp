#include "runtime/constant_frame.h"

#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

extern "C" {

int eval_in_constant_frame(object *o, int32_t offset) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    program *p = o->prog;
    jmp_buf *saved = state->catching_eval_jmpbuf;
    state->catching_eval_jmpbuf = nullptr;
    volatile int threw = 0;
    recovery_context r;
    if (SETJMP(r)) {
        // The landing has popped the frame and the values above the start.
        threw = 1;
    } else {
        vesk_frame *f = push_native_frame(o, p);
        f->context = p->inherits;
        // The frame stands for the last function of the program, as far as
        // messages that name the running function go.
        if (p->num_identifier_references) f->fun = uint16_t(p->num_identifier_references - 1);
        f->current_storage = o->storage;
        eval_instruction(p->program + offset);
        state->mark_stack_pointer = f->save_mark_sp;
        pop_vesk_frame();
    }
    UNSETJMP(r);
    state->catching_eval_jmpbuf = saved;
    return threw;
}
}
