/*
 * Serves instructions that work on an enclosing object. Each routine walks out from the running
 * frame to an object and inherit, and the variable routines then turn the identifier into a
 * reference number of that object's program. Results go on the value stack.
 */
#include "runtime/external_instructions.h"

#include "program/external_context.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
// The walk depth levels out from the running function's object and context.
external_variable_context walk_out(int32_t depth) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    external_variable_context loc = {f->current_object, f->context, f->fun};
    find_external_context(&loc, depth);
    return loc;
}

// The reference in the object's program of the identifier of the context's
// program, which must have it.
int32_t external_reference(const external_variable_context &loc, int32_t identifier) {
    // Identifiers count from the inherit reached: identifier 3 with an identifier_level of 10
    // gives reference 13.
    if (identifier >= loc.inherit->prog->num_identifier_references) Vesk_error("Bad external identifier.\n");
    return identifier + loc.inherit->identifier_level;
}

void push_object(object *o, uint16_t subtype) {
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, subtype, {.object = o}};
}

void push_external(int32_t identifier, int32_t depth) {
    external_variable_context loc = walk_out(depth);
    if (identifier < 0) {
        push_object(loc.o, 0);
        return;
    }
    // The value is built in the free slot above the top; the stack grows only once the lookup has
    // returned.
    low_object_index_no_free(Vesk_sp(), loc.o, external_reference(loc, identifier));
    Vesk_sp()++;
}
} // namespace

extern "C" {

void instr_external(int32_t identifier, int32_t depth) { push_external(identifier, depth); }

void instr_mark_and_external(int32_t identifier, int32_t depth) {
    push_mark();
    push_external(identifier, depth);
}

void instr_external_lvalue(int32_t identifier, int32_t depth) {
    external_variable_context loc = walk_out(depth);
    // Raised before anything is pushed, so no half pair is left on the stack.
    if (!loc.o->prog) Vesk_error("Cannot access variable in destructed parent object.\n");
    int32_t reference = external_reference(loc, identifier);
    push_object(loc.o, 0);
    *Vesk_sp()++ = {T_OBJ_INDEX, 0, {.integer = reference}};
}

void instr_this(int32_t depth, int32_t inherit_number) {
    external_variable_context loc = walk_out(depth);
    uint16_t subtype = 0;
    // The pointer difference is the index of the inherit reached: at index 5, inherit number 2
    // gives subtype 7.
    if (inherit_number >= 0 && loc.o->prog) subtype = uint16_t(inherit_number + (loc.inherit - loc.o->prog->inherits));
    push_object(loc.o, subtype);
}
}
