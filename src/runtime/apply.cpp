#include "runtime/apply.h"

#include <cstdio>

#include "runtime/array_stack.h"
#include "runtime/cast.h"

#include "program/placeholders.h"

#include "program/callable.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "runtime/trace.h"
#include "program/external_context.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"
#include "types/type_queries.h"
#include "types/vesk_types.h"

namespace {
// A block of frames: one word linking the blocks, then the frames.
struct frame_block {
    frame_block *next;
    vesk_frame frames[VESK_FRAMES_PER_BLOCK];
};

frame_block *frame_blocks;
vesk_frame *free_frames; // linked through next
size_t num_frame_blocks;

void take_frame_block() {
    frame_block *block = static_cast<frame_block *>(debug_xalloc(sizeof(frame_block)));
    block->next = frame_blocks;
    frame_blocks = block;
    num_frame_blocks++;
    for (size_t i = VESK_FRAMES_PER_BLOCK; i-- > 0;) {
        block->frames[i].next = free_frames;
        free_frames = &block->frames[i];
    }
}

void release_frame_ref(vesk_frame *f) {
    if (f && --f->refs == 0) release_vesk_frame(f);
}

void recycle_frame(vesk_frame *f) {
    f->next = free_frames;
    free_frames = f;
}

// A popped frame that something still references keeps a heap copy of its
// variables and leaves the chain of calls.
[[gnu::noinline]] void keep_frame_locals(vesk_frame *f) {
    ptrdiff_t n = f->expendible - f->locals;
    svalue *copy = nullptr;
    if (n > 0) {
        copy = static_cast<svalue *>(debug_xalloc(size_t(n) * sizeof(svalue)));
        assign_svalues_no_free(copy, f->locals, size_t(n), BIT_MIXED);
    }
    f->locals = copy;
    f->num_locals = uint16_t(n > 0 ? n : 0);
    f->flags |= VESK_FRAME_MALLOCED_LOCALS;
    f->next = nullptr;
}

// Releases the frame's object and program unless it shares its caller's.
inline void release_frame_context(vesk_frame *f) {
    if (f->flags & VESK_FRAME_SHARED_CONTEXT) return;
    if (object *o = f->current_object; o && --o->refs <= 0) schedule_really_free_object(o);
    if (program *p = f->current_program; p && --p->refs <= 0) really_free_program(p);
}

// pop_vesk_frame's work, with its most common case (a frame with no lexical
// scope that nothing else references) inline.
inline void pop_frame(Vesk_interpreter *state) {
    vesk_frame *f = state->frame_pointer;
    state->frame_pointer = f->next;
    if (--f->refs) {
        keep_frame_locals(f);
    } else if (!f->scope) {
        release_frame_context(f);
        recycle_frame(f);
    } else {
        really_free_vesk_frame(f);
    }
}

// Pops the n topmost values. A return pops few (the arguments and locals,
// and a method call's target), so they are freed here without a call. The
// stack pointer stays above them until all are gone and each slot is
// cleared before its value goes: a release that runs code (a destroy
// method) pushes above them and cannot overwrite one not yet freed.
inline void pop_frame_values(ptrdiff_t n) {
    if (n <= 0) return;
    svalue *s = Vesk_sp() - n;
    if (n > 4) {
        pop_values_from(s);
        return;
    }
    for (svalue *v = s, *end = Vesk_sp(); v < end; v++) {
        svalue value = *v;
        *v = svalue_int_zero;
        free_svalue(&value);
    }
    Vesk_sp() = s;
}

void restore_catching_eval_jmpbuf(void *saved) {
    Vesk_interpreter_pointer->catching_eval_jmpbuf = static_cast<jmp_buf *>(saved);
}

// Calls a value that is not an object's function; returns when the native
// function or the error has run.
void call_value(int args, svalue *callee) {
    switch (callee->type) {
    case T_INT:
        if (callee->u.integer)
            Vesk_error("Attempt to call the value %ld\n", long(callee->u.integer));
        new_error("0", "Attempt to call the NULL-value\n", Vesk_sp() - args, args, nullptr, 0);
    case T_ARRAY:
        // Each element is called with the arguments; the results form an
        // array. The callee stays on the stack, so the array is not reused.
        if (Vesk_interpreter_pointer->trace_level) trace_value_call(callee, args);
        apply_array(callee->u.array, args, 0);
        return;
    case T_MAPPING:
        Vesk_error("Attempt to call a mapping\n");
    case T_FUNCTION:
        if (Vesk_interpreter_pointer->trace_level > 1) trace_value_call(callee, args);
        check_threads_on_call();
        callee->u.efun->function(args);
        return;
    case T_PROGRAM: {
        if (Vesk_interpreter_pointer->trace_level) trace_value_call(callee, args);
        object *o = debug_clone_object(callee->u.program, args);
        svalue *s = Vesk_sp()++;
        s->type = T_OBJECT;
        s->subtype = 0;
        s->u.object = o;
        return;
    }
    case T_TYPE:
        // Calling a type casts the one argument to it.
        if (args != 1) wrong_number_of_args_error("cast", args, 1);
        o_cast(callee->u.type, basic_type_tag(callee->u.type));
        return;
    case T_STRING:
        if (callee->u.string->len > 20)
            Vesk_error("Attempt to call the string \"%.20S\"...\n", callee->u.string);
        Vesk_error("Attempt to call the string \"%S\"\n", callee->u.string);
    default:
        Vesk_error("Call to non-function value type:%s.\n", get_name_of_type(callee->type));
    }
}

uint8_t *call_callee(svalue *callee, int args, svalue *save_sp);

// The end of a call's entry when the thread check is due: the check, then
// the frame's code position. Kept out of line so that the common entry
// holds nothing across a call.
[[gnu::noinline]] uint8_t *enter_after_thread_check(vesk_frame *f, uint8_t *pc) {
    check_threads_on_call();
    f->pc = pc;
    return pc;
}

// Fills the frame's fields other than those alloc_vesk_frame sets, for o and
// p (not counted here) with args arguments as the topmost values, and makes
// it the current frame.
inline void fill_frame(vesk_frame *f, object *o, program *p, int args) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    f->current_object = o;
    f->current_program = p;
    f->args = args;
    f->num_args = f->num_locals = uint16_t(args);
    f->locals = f->expendible = state->stack_pointer - args;
    f->save_sp = state->stack_pointer;
    f->save_mark_sp = f->mark_sp_base = state->mark_stack_pointer;
    f->return_addr = nullptr;
    f->next = state->frame_pointer;
    state->frame_pointer = f;
}

// fill_frame for o and p, each counted when not null.
inline void enter_frame(vesk_frame *f, object *o, program *p, int args) {
    if (o) o->refs++;
    if (p) p->refs++;
    fill_frame(f, o, p, args);
}

// A frame for reference fun of o, whose args arguments are the topmost
// values; it becomes the current frame.
vesk_frame *push_call_frame(object *o, int fun, int args, svalue *save_sp) {
    program *p = o->prog;
    inherit *context = INHERIT_FROM_INT(p, fun);
    vesk_frame *f = alloc_vesk_frame();
    enter_frame(f, o, p, args);
    f->context = context;
    f->fun = uint16_t(fun);
    f->save_sp = save_sp;
    f->current_storage = o->storage + context->storage_offset;
    return f;
}

// Calls reference fun of the object with the topmost args values, the
// result going to save_sp: null when the call has finished (its results
// left above save_sp), or the code address of a compiled function whose
// frame is now current.
uint8_t *call_object_function(object *o, int fun, int args, svalue *save_sp) {
    if (!call_stack_room_left()) check_call_stack_room();
    // A trampoline's call operator calls its function in the frame it was
    // made in, with that frame as the lexical scope.
    vesk_frame *scope = nullptr;
    if (o->prog && o->prog == vesk_trampoline_program && fun == lookup_lfun(o->prog, LFUN_CALL)) {
        trampoline_storage *t = reinterpret_cast<trampoline_storage *>(o->storage);
        if (!t->frame || !t->frame->current_object)
            new_error("destructed object->function", "Cannot call functions in destructed objects.\n",
                      Vesk_sp() - args, args, nullptr, 0);
        scope = t->frame;
        fun = t->func;
        o = scope->current_object;
    }
    program *p = o->prog;
    if (!p)
        new_error("destructed object->function", "Cannot call functions in destructed objects.\n",
                  Vesk_sp() - args, args, nullptr, 0);
    if (!(p->flags & PROGRAM_PASS_1_DONE) || (p->flags & PROGRAM_AVOID_CHECK))
        new_error("__empty_program() -> function", "Cannot call functions in unfinished objects.\n",
                  Vesk_sp() - args, args, nullptr, 0);
    if (fun < 0 || fun >= p->num_identifier_references)
        Vesk_error("Function index %d out of range.\n", fun);
    identifier *id = ID_FROM_INT(p, fun);
    inherit *context = INHERIT_FROM_INT(p, fun);
    uint8_t kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
    if (id->identifier_flags & IDENTIFIER_ALIAS) {
        resolve_alias(&o, &fun);
        return call_object_function(o, fun, args, save_sp);
    }
    if (kind == IDENTIFIER_VARIABLE || kind == IDENTIFIER_CONSTANT) {
        svalue value;
        if (kind == IDENTIFIER_CONSTANT) {
            if (id->func.offset < 0) generic_error(nullptr, nullptr, 0, "Calling undefined function.\n");
            value = context->prog->constants[id->func.offset].sval;
            add_ref_svalue(&value);
        } else {
            // A variable is read as indexing reads it: through its getter,
            // or as UNDEFINED when it has no storage (an extern).
            low_object_index_no_free(&value, o, fun);
        }
        if (value.type == T_PROGRAM && kind == IDENTIFIER_CONSTANT) {
            check_threads_on_call();
            object *clone = parent_clone_object(value.u.program, o, fun, args);
            free_svalue(&value);
            svalue *s = Vesk_sp()++;
            s->type = T_OBJECT;
            s->subtype = 0;
            s->u.object = clone;
            return nullptr;
        }
        // The value is called in a slot below the arguments; the result
        // still goes to save_sp.
        svalue *first = Vesk_sp() - args;
        for (svalue *a = Vesk_sp(); a > first; a--) a[0] = a[-1];
        *first = value;
        Vesk_sp()++;
        return call_callee(first, args, save_sp);
    }
    if (kind == IDENTIFIER_VESK_FUNCTION) {
        if (id->func.offset < 0) generic_error(nullptr, nullptr, 0, "Calling undefined function.\n");
        vesk_frame *f = push_call_frame(o, fun, args, save_sp);
        if (scope) {
            scope->refs++;
            f->scope = scope;
        }
        if (Vesk_interpreter_pointer->trace_level) trace_function_call(o, fun, args);
        count_call_for_threads();
        f->pc = context->prog->program + id->func.offset;
        return f->pc;
    }
    if (!id->func.c_fun) generic_error(nullptr, nullptr, 0, "Calling undefined function.\n");
    push_call_frame(o, fun, args, save_sp);
    if (Vesk_interpreter_pointer->trace_level) trace_function_call(o, fun, args);
    count_call_for_threads();
    id->func.c_fun(args);
    pop_vesk_frame();
    return nullptr;
}

// The reference of the call operator of an object, raising when it has none.
int call_operator_of(object *o, int args) {
    if (!o->prog)
        new_error("destructed object", "Apply on destructed object.\n", Vesk_sp() - args, args, nullptr, 0);
    int ref = lookup_lfun(o->prog, LFUN_CALL);
    if (ref < 0) Vesk_error("Cannot call undefined lfun %s.\n", "`()");
    return ref;
}

// Calls the callee value with the topmost args values, the result going to
// save_sp: as call_object_function.
uint8_t *call_callee(svalue *callee, int args, svalue *save_sp) {
    if (callee->type == T_OBJECT)
        return call_object_function(callee->u.object, call_operator_of(callee->u.object, args), args, save_sp);
    if (callee->type == T_FUNCTION && callee->subtype != SUBTYPE_CALLABLE)
        return call_object_function(callee->u.object, callee->subtype, args, save_sp);
    call_value(args, callee);
    return nullptr;
}

// The end of a call when every value it drops, its object and its program
// keep a reference afterwards, the frame has no lexical scope and nothing
// else references it, and no return is traced: the values from `from` up
// to `end` lose their references and the frame is popped, all without a
// call. Otherwise false, and the full return follows: the values already
// released here are left as the integer 0 for it.
inline bool quick_return(Vesk_interpreter *state, vesk_frame *f, svalue *from, svalue *end) {
    if (f->refs != 1 || f->scope || state->trace_level > 1) return false;
    for (svalue *s = from; s < end; s++) {
        if (!refcounted_type(s->type)) continue;
        if (*s->u.refs <= 1) {
            for (svalue *t = from; t < s; t++) write_int_svalue(t, 0);
            return false;
        }
        --*s->u.refs;
    }
    if (!(f->flags & VESK_FRAME_SHARED_CONTEXT)) {
        object *o = f->current_object;
        program *p = f->current_program;
        if ((o && o->refs <= 1) || (p && p->refs <= 1)) {
            for (svalue *t = from; t < end; t++) write_int_svalue(t, 0);
            return false;
        }
        if (o) o->refs--;
        if (p) p->refs--;
    }
    state->mark_stack_pointer = f->save_mark_sp;
    state->frame_pointer = f->next;
    recycle_frame(f);
    return true;
}

// low_return when quick_return cannot end the call.
[[gnu::noinline]] void full_return(Vesk_interpreter *state, vesk_frame *f) {
    svalue *save_sp = f->save_sp;
    // The object stays alive until its values are gone: the frame hands its
    // reference over when it ends here, else one more is taken. A frame
    // that shares its caller's object leaves that to the caller's frame.
    object *o = f->current_object;
    object *held = nullptr;
    int fun = f->fun;
    if (!(f->flags & VESK_FRAME_SHARED_CONTEXT)) {
        held = o;
        if (f->refs == 1)
            f->current_object = nullptr;
        else if (o)
            o->refs++;
    }
    state->mark_stack_pointer = f->save_mark_sp;
    pop_frame(state);
    svalue result = *--Vesk_sp();
    pop_frame_values(Vesk_sp() - save_sp);
    *Vesk_sp()++ = result;
    if (state->trace_level > 1) trace_return(fun, o, 1);
    if (held && --held->refs <= 0) schedule_really_free_object(held);
    destruct_objects_to_destruct();
}

// low_return_pop when quick_return cannot end the call.
[[gnu::noinline]] void full_return_pop(Vesk_interpreter *state, vesk_frame *f) {
    svalue *save_sp = f->save_sp;
    state->mark_stack_pointer = f->save_mark_sp;
    pop_frame(state);
    pop_frame_values(Vesk_sp() - save_sp);
    destruct_objects_to_destruct();
}

// low_apply_known_function by the general path, which traces the call,
// checks the stacks' room (raising when it lacks) and takes frame blocks.
// The function is compiled, so its frame is current when it returns.
[[gnu::noinline]] uint8_t *enter_known_function_fully(object *o, const known_function *k, int args,
                                                      svalue *save_sp, uint16_t flags) {
    uint8_t *code = low_mega_apply(APPLY_LOW, args, o, k->fun);
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    f->save_sp = save_sp;
    f->flags |= flags;
    return code;
}

// A frame for another call of the current frame's function, whose args
// arguments are the topmost values, made current with the given flags; a
// free frame must be at hand. It shares the current frame's object,
// program and lexical scope.
inline vesk_frame *push_self_call_frame(Vesk_interpreter *state, int args, uint16_t flags) {
    vesk_frame *f = state->frame_pointer;
    vesk_frame *n = free_frames;
    free_frames = n->next;
    n->refs = 1;
    n->flags = flags | VESK_FRAME_SHARED_CONTEXT;
    n->next = f;
    n->args = args;
    n->num_args = n->num_locals = uint16_t(args);
    n->locals = n->save_sp = n->expendible = state->stack_pointer - args;
    n->save_mark_sp = n->mark_sp_base = state->mark_stack_pointer;
    n->fun = f->fun;
    n->current_storage = f->current_storage;
    n->scope = f->scope;
    if (n->scope) n->scope->refs++;
    n->current_object = f->current_object;
    n->current_program = f->current_program;
    n->context = f->context;
    n->return_addr = nullptr;
    state->frame_pointer = n;
    return n;
}

// enter_self_call when the thread check is due, the stacks may lack room,
// no frame is free or calls are traced in detail: the full checks first,
// which may raise, then the frame.
[[gnu::noinline]] uint8_t *enter_self_call_fully(int args, uint16_t flags, uint8_t *label) {
    check_threads_on_call();
    check_call_stack_room();
    if (!free_frames) take_frame_block();
    push_self_call_frame(Vesk_interpreter_pointer, args, flags)->pc = label;
    if (Vesk_interpreter_pointer->trace_level > 3)
        fprintf(stderr, "-    Addr = 0x%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(label)));
    return label;
}
} // namespace

extern "C" {

vesk_frame *alloc_vesk_frame(void) {
    if (!free_frames) take_frame_block();
    vesk_frame *f = free_frames;
    free_frames = f->next;
    f->refs = 1;
    f->flags = 0;
    f->next = nullptr;
    f->scope = nullptr;
    f->pc = nullptr;
    return f;
}

void really_free_vesk_frame(vesk_frame *f) {
    release_frame_context(f);
    release_frame_ref(f->scope);
    recycle_frame(f);
}

void keep_vesk_frame(vesk_frame *f) {
    if (f->flags & VESK_FRAME_SHARED_CONTEXT) {
        if (f->current_object) f->current_object->refs++;
        if (f->current_program) f->current_program->refs++;
        f->flags &= uint16_t(~VESK_FRAME_SHARED_CONTEXT);
    }
    f->refs++;
}

void release_vesk_frame(vesk_frame *f) {
    if (f->flags & VESK_FRAME_MALLOCED_LOCALS) {
        debug_free_mixed_svalues(f->locals, f->num_locals);
        dlfree(f->locals);
    }
    really_free_vesk_frame(f);
}

vesk_frame *push_native_frame(object *o, program *p) {
    vesk_frame *f = alloc_vesk_frame();
    enter_frame(f, o, p, 0);
    f->context = nullptr;
    f->current_storage = nullptr;
    f->fun = uint16_t(-1);
    return f;
}

uint8_t *enter_self_call(int args, uint16_t flags, uint8_t *label) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (fast_check_threads_counter + 1 >= CALL_CHECK_INTERVAL || !call_stack_room_left() || !free_frames ||
        state->trace_level > 3)
        return enter_self_call_fully(args, flags, label);
    fast_check_threads_counter++;
    push_self_call_frame(state, args, flags)->pc = label;
    return label;
}

void pop_vesk_frame(void) { pop_frame(Vesk_interpreter_pointer); }

bool find_known_function(program *p, int fun, known_function *k) {
    if (p == vesk_trampoline_program || unsigned(fun) >= unsigned(p->num_identifier_references) ||
        (p->flags & (PROGRAM_PASS_1_DONE | PROGRAM_AVOID_CHECK)) != PROGRAM_PASS_1_DONE)
        return false;
    identifier *id = ID_FROM_INT(p, fun);
    if ((id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) != IDENTIFIER_VESK_FUNCTION ||
        id->func.offset < 0)
        return false;
    k->fun = fun;
    k->context = INHERIT_FROM_INT(p, fun);
    k->pc = k->context->prog->program + id->func.offset;
    return true;
}

uint8_t *low_apply_known_function(object *o, const known_function *k, int args, svalue *save_sp,
                                  uint16_t flags) {
    // Tracing, and stacks without room or no free frame left, take the
    // general path, which also raises any error.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (state->trace_level || !call_stack_room_left() || !free_frames)
        return enter_known_function_fully(o, k, args, save_sp, flags);
    program *p = o->prog;
    vesk_frame *caller = state->frame_pointer;
    vesk_frame *f = free_frames;
    free_frames = f->next;
    f->refs = 1;
    f->scope = nullptr;
    if (caller && caller->current_object == o && caller->current_program == p) {
        f->flags = flags | VESK_FRAME_SHARED_CONTEXT;
        fill_frame(f, o, p, args);
    } else {
        f->flags = flags;
        enter_frame(f, o, p, args);
    }
    f->save_sp = save_sp;
    f->context = k->context;
    f->fun = uint16_t(k->fun);
    f->current_storage = o->storage + k->context->storage_offset;
    if (fast_check_threads_counter + 1 >= CALL_CHECK_INTERVAL) return enter_after_thread_check(f, k->pc);
    fast_check_threads_counter++;
    f->pc = k->pc;
    return k->pc;
}

uint8_t *low_apply_function(object *o, int fun, int args) {
    known_function k;
    if (!o->prog || !find_known_function(o->prog, fun, &k)) return low_mega_apply(APPLY_LOW, args, o, fun);
    return low_apply_known_function(o, &k, args, Vesk_sp() - args, 0);
}

void count_memory_in_vesk_frames(size_t *num, size_t *bytes) {
    *num = num_frame_blocks * VESK_FRAMES_PER_BLOCK;
    *bytes = num_frame_blocks * sizeof(frame_block);
}

uint8_t *low_mega_apply(apply_type type, int args, void *arg1, int fun) {
    svalue *save_sp = Vesk_sp() - args;
    uint8_t *code;
    switch (type) {
    case APPLY_STACK:
        if (!args) new_error("`()", "Too few arguments (apply stack).\n", Vesk_sp(), 0, nullptr, 0);
        code = call_callee(save_sp, args - 1, save_sp);
        break;
    case APPLY_SVALUE:
    case APPLY_SVALUE_STRICT:
        code = call_callee(static_cast<svalue *>(arg1), args, save_sp);
        break;
    case APPLY_LOW:
    default:
        code = call_object_function(static_cast<object *>(arg1), fun, args, save_sp);
        break;
    }
    if (code) return code;

    // Exactly one result where the callee (APPLY_STACK) or the first
    // argument stood: the topmost value left, else the integer 0.
    svalue *results = type == APPLY_STACK ? save_sp + 1 : save_sp;
    svalue *sp = Vesk_sp();
    if (sp <= results) {
        if (type == APPLY_STACK) {
            free_svalue(save_sp);
            *save_sp = svalue_int_zero;
        } else if (type != APPLY_SVALUE_STRICT) {
            push_int(0);
        }
    } else if (sp - 1 != save_sp) {
        free_svalue(save_sp);
        *save_sp = *--Vesk_sp();
        pop_n_elems(Vesk_sp() - save_sp - 1);
        destruct_objects_to_destruct();
    }
    if (Vesk_interpreter_pointer->trace_level > 1) {
        const svalue *callee = type == APPLY_LOW ? nullptr : type == APPLY_STACK ? save_sp : static_cast<svalue *>(arg1);
        object *o = type == APPLY_LOW ? static_cast<object *>(arg1) : nullptr;
        if (callee && callee->type == T_FUNCTION && callee->subtype != SUBTYPE_CALLABLE)
            o = callee->u.object, fun = callee->subtype;
        trace_return(fun, o, Vesk_sp() > save_sp);
    }
    return nullptr;
}

void mega_apply(apply_type type, int args, void *arg1, int fun) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    jmp_buf *saved = state->catching_eval_jmpbuf;
    onerror_entry restore;
    state->catching_eval_jmpbuf = nullptr;
    set_onerror(&restore, restore_catching_eval_jmpbuf, saved);
    check_c_stack(state->c_stack_margin ? state->c_stack_margin : 100);
    if (uint8_t *code = low_mega_apply(type, args, arg1, fun)) {
        eval_instruction(code);
        low_return();
    }
    unset_onerror(&restore);
    state->catching_eval_jmpbuf = saved;
}

void apply_svalue(svalue *callee, int args) {
    if (callee->type == T_INT && callee->subtype == UNDEFINED) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    mega_apply(APPLY_SVALUE, args, callee, 0);
}

void call_function(int args) { mega_apply(APPLY_STACK, args, nullptr, 0); }

int safe_apply_svalue(svalue *callee, int args, int handle_errors) {
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    recovery_context recovery;
    if (SETJMP_SP(recovery, args)) {
        if (handle_errors) call_handle_error();
        push_int(0);
        UNSETJMP(recovery);
        return 0;
    }
    apply_svalue(callee, args);
    UNSETJMP(recovery);
    return 1;
}

void low_return(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_frame *f = state->frame_pointer;
    svalue *save_sp = f->save_sp, *top = state->stack_pointer - 1;
    if (!quick_return(state, f, save_sp, top)) return full_return(state, f);
    *save_sp = *top;
    state->stack_pointer = save_sp + 1;
    destruct_objects_to_destruct();
}

void low_return_pop(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_frame *f = state->frame_pointer;
    svalue *save_sp = f->save_sp;
    if (!quick_return(state, f, save_sp, state->stack_pointer)) return full_return_pop(state, f);
    state->stack_pointer = save_sp;
    destruct_objects_to_destruct();
}

void low_return_unlink(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_frame *f = state->frame_pointer;
    vesk_frame *caller = f->next;
    f->save_sp = caller->save_sp;
    f->save_mark_sp = caller->save_mark_sp;
    constexpr uint16_t return_flags = VESK_FRAME_RETURN_INTERNAL | VESK_FRAME_RETURN_POP;
    f->flags = uint16_t((f->flags & ~return_flags) | (caller->flags & return_flags));
    // The caller's references go with it: a frame that shared them takes
    // its own.
    if ((f->flags & VESK_FRAME_SHARED_CONTEXT) && !(caller->flags & VESK_FRAME_SHARED_CONTEXT)) {
        if (f->current_object) f->current_object->refs++;
        if (f->current_program) f->current_program->refs++;
        f->flags &= uint16_t(~VESK_FRAME_SHARED_CONTEXT);
    }
    // The caller's variables and the values above them go with the caller
    // (what lies below them, such as a method call's target, stays until the
    // return): swapping upwards moves the callee's values down to the
    // caller's first variable, so tail calls between functions keep the
    // stack from growing.
    svalue *base = f->save_sp, *first = f->locals;
    if (caller->locals > base && caller->locals <= first) base = caller->locals;
    state->frame_pointer = caller;
    pop_vesk_frame();
    f->next = state->frame_pointer;
    state->frame_pointer = f;
    ptrdiff_t dropped = first - base;
    if (dropped <= 0) return;
    for (ptrdiff_t i = 0, n = state->stack_pointer - first; i < n; i++) {
        svalue t = base[i];
        base[i] = first[i];
        first[i] = t;
    }
    f->locals = base;
    f->expendible -= dropped;
    pop_n_elems(dropped);
}
}
