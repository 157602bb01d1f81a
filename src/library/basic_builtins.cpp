/*
 * Each script function here works on the args topmost stack values: it reads what it needs, pops
 * them and leaves one result, except throw, which moves its value off the stack and unwinds.
 * zero_type holds the test for destruction, and undefinedp and destructedp only compare its
 * answer. this_object climbs the parents at run time, while its compiler hooks work ahead of that:
 * one flags the programs that the climb may leave, the other emits the instruction. The two
 * handler functions search the frames for a running compilation.
 */
#include "library/basic_builtins.h"

#include <algorithm>

#include "codegen/code_generator.h"
#include "compiler/compilation.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "runtime/opcodes.h"
#include "types/vesk_types.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/deep_copy.h"
#include "values/mapping.h"

namespace {

// An object counts as destructed once its program is null, and a function once the object it
// belongs to is. The subtype is tested first so that the object field is not read for
// SUBTYPE_CALLABLE.
bool is_destructed(const svalue *v) {
    if (v->type == T_OBJECT) return v->u.object->prog == nullptr;
    if (v->type != T_FUNCTION) return false;
    if (v->subtype != SUBTYPE_CALLABLE && v->u.object->prog == nullptr) return true;
    return is_destructed_trampoline_call(v);
}

// The record of the innermost compilation that a frame runs a method of.
compilation *active_compilation() {
    // The walk starts at the innermost frame and goes outwards, so with nested compilations the
    // first match is the latest one.
    for (vesk_frame *f = Vesk_interpreter_pointer->frame_pointer; f; f = f->next)
        if (f->context && f->context->prog == vesk_compiler_program && f->current_object)
            return compilation_of(f->current_object);
    return nullptr;
}

// The constant level of a call of this_object (0 without an argument), or
// -1 when the argument is no constant integer.
INT_TYPE constant_level(const node_s *call) {
    const node_s *argument = CDR(call);
    if (!argument) return 0;
    if (argument->kind != F_CONSTANT || argument->u.sval.type != T_INT) return -1;
    return argument->u.sval.u.integer;
}

// The innermost count programs being compiled use their parent.
void mark_uses_parent(INT_TYPE count) {
    compiler_state *state = Vesk_compiler;
    // The walk goes from the innermost program outwards and also stops where the chain of compiler
    // states ends.
    for (INT_TYPE i = 0; i < count && state; i++, state = state->previous)
        state->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
}

void push_handler(int args, object *handler) {
    pop_n_elems(args);
    if (handler) {
        svalue v = {T_OBJECT, 0, {.object = handler}};
        push_svalue(&v);
    } else {
        push_int(0);
    }
}

} // namespace

extern "C" {

void f_zero_type(int args) {
    if (args < 1) wrong_number_of_args_error("zero_type", args, 1);
    svalue *v = Vesk_sp() - args;
    INT_TYPE r = is_destructed(v) ? 2 : v->type == T_INT ? v->subtype : 0;
    pop_n_elems(args);
    push_int(r);
}

void f_undefinedp(int args) {
    if (args < 1) wrong_number_of_args_error("undefinedp", args, 1);
    f_zero_type(args);
    // f_zero_type leaves one integer on top, which is overwritten in place: 1 stays 1, while 2
    // becomes 0.
    Vesk_sp()[-1].u.integer = Vesk_sp()[-1].u.integer == 1;
}

void f_destructedp(int args) {
    if (args < 1) wrong_number_of_args_error("destructedp", args, 1);
    f_zero_type(args);
    Vesk_sp()[-1].u.integer = Vesk_sp()[-1].u.integer == 2;
}

void f_this_object(int args) {
    INT_TYPE levels = 0;
    if (args > 0) {
        svalue *a = Vesk_sp() - args;
        if (a->type != T_INT || a->u.integer < 0) bad_argument("this_object", args, 1, "a non-negative integer");
        levels = a->u.integer;
    }
    vesk_frame *frame = Vesk_interpreter_pointer->frame_pointer;
    object *o = frame ? frame->current_object : nullptr;
    // Each step needs a live program, both for its flags and for the offset of the parent record
    // in the storage. Level 2 follows the parent pointer twice. A null parent ends the climb early
    // and gives 0; the object finally reached is not itself tested for destruction.
    for (INT_TYPE level = 0; o && level < levels; level++) {
        program *p = o->prog;
        if (!p)
            generic_error("this_object", Vesk_sp() - args, args,
                          "Object %d level(s) up is destructed - cannot get the parent.\n", int(level));
        if (!(p->flags & PROGRAM_USES_PARENT))
            generic_error("this_object", Vesk_sp() - args, args, "Object %d level(s) up lacks parent reference.\n",
                          int(level));
        o = reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset)->parent;
    }
    push_handler(args, o);
}

node *optimize_this_object(node *n) {
    node_s *call = reinterpret_cast<node_s *>(n);
    INT_TYPE depth = compilation_depth > 0 ? compilation_depth : 0;
    INT_TYPE level = constant_level(call);
    // A negative level has two sources. An argument that is not constant could climb to any
    // enclosing program, so all are marked; a constant that is negative or no integer falls
    // through and marks nothing, as its count is below 1.
    if (level < 0 && CDR(call)->kind != F_CONSTANT) {
        mark_uses_parent(depth);
        return nullptr;
    }
    // Level 1 at depth 2 marks the innermost program alone; level 3 at depth 1 marks just one.
    mark_uses_parent(std::min(level, depth));
    if (level != 0) return nullptr;
    // The new type is built on the type stack and popped into the node, after the node's reference
    // to its old type is dropped.
    push_object_type_node(1, Vesk_compiler->new_program->id);
    if (call->type) drop_type_ref(call->type);
    call->type = pop_type_entry();
    if (call->parent) call->parent->node_info |= OPT_TYPE_NOT_FIXED;
    return nullptr;
}

int generate_this_object(node *n) {
    INT_TYPE level = constant_level(reinterpret_cast<node_s *>(n));
    if (level < 0) return 0;
    emit_code_with_arg(F_THIS_OBJECT, int32_t(level));
    // The instruction leaves one value, so the tracked stack depth rises by one.
    adjust_stack_depth(1);
    return 1;
}

void f_allocate(int args) {
    INT_TYPE size;
    svalue *fill = nullptr;
    // The usual call, a count and at most a fill value, is read here; any
    // other goes through the argument parser, which raises its error.
    svalue *first = Vesk_sp() - args;
    if (args >= 1 && args <= 2 && first->type == T_INT && first->u.integer >= 0) {
        size = first->u.integer;
        if (args == 2) fill = first + 1;
    } else {
        get_all_args("allocate", args, "%+.%*", &size, &fill);
    }
    array *a = real_allocate_array(size, 0);
    if (fill) {
        // fill points into the argument stack, so the arguments are popped only after the last
        // copy.
        for (INT_TYPE i = 0; i < size; i++) copy_svalues_recursively_no_free(&a->item[i], fill, 1, nullptr);
        a->type_field = type_field(1 << fill->type);
    } else {
        a->type_field = BIT_INT;
    }
    pop_n_elems(args);
    push_array(a);
}

void f_throw(int args) {
    if (args < 1) wrong_number_of_args_error("throw", args, 1);
    pop_n_elems(args - 1);
    free_svalue(&throw_value);
    // Ownership moves from the stack slot to throw_value without a change of reference count,
    // which is why the old content is freed first and the slot is not popped again.
    throw_value = *--Vesk_sp();
    throw_severity = 0;
    vesk_throw();
}

void f_all_constants(int args) {
    pop_n_elems(args);
    svalue v = {T_MAPPING, 0, {.mapping = get_builtin_constants()}};
    push_svalue(&v);
}

void f_get_active_compilation_handler(int args) {
    compilation *c = active_compilation();
    push_handler(args, c ? c->compat_handler : nullptr);
}

void f_get_active_error_handler(int args) {
    compilation *c = active_compilation();
    push_handler(args, c ? c->handler : nullptr);
}
}
