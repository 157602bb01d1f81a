#include "runtime/catch_instructions.h"

#include <cstring>

#include "runtime/apply.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "program/object.h"

namespace {
// Unlinks the innermost catch and its recovery point, restores the frame's
// expendible and releases the record.
void end_innermost_catch() {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    catch_context *c = state->catch_ctx;
    state->recoveries = c->recovery.previous;
    state->frame_pointer->expendible = c->save_expendible;
    state->catch_ctx = c->prev;
    really_free_catch_context(c);
}

// After a throw has landed at the innermost catch: its value becomes the
// catch's value, and the catch ends; returns where code goes on after the
// block.
uint8_t *catch_thrown_value() {
    catch_context *c = Vesk_interpreter_pointer->catch_ctx;
    uint8_t *continuation = c->continue_base + c->continue_offset;
    bool backward = c->continue_offset < 0;
    end_innermost_catch();
    move_svalue_to_stack(&throw_value);
    throw_value.type = T_FREE;
    destruct_objects_to_destruct();
    if (backward) check_threads_on_branch();
    return continuation;
}
} // namespace

extern "C" {

uint8_t *instr_catch(void) {
    uint8_t *ret = RETURN_ADDRESS;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_frame *f = state->frame_pointer;
    catch_context *c = alloc_catch_context();
    init_recovery(&c->recovery, 0);
    c->save_expendible = f->expendible;
    c->continue_base = ret + 2;
    memcpy(&c->continue_offset, ret + 2, sizeof c->continue_offset);
    c->prev = state->catch_ctx;
    state->catch_ctx = c;
    f->expendible = f->locals + f->num_locals;
    uint8_t *block = ret + 6;
    if (state->catching_eval_jmpbuf) return block;
    for (uint8_t *code = block; catching_eval_instruction(code) == -3;) code = catch_thrown_value();
    return eval_exit_address;
}

void instr_escape_catch(void) { end_innermost_catch(); }

void instr_exit_catch(void) {
    push_undefined();
    end_innermost_catch();
}
}
