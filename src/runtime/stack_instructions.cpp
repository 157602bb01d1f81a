#include "runtime/stack_instructions.h"

#include <cstring>

#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "program/program.h"
#include "values/deep_copy.h"
#include "strings/string_ops.h"

namespace {
vesk_frame *current_frame() { return Vesk_interpreter_pointer->frame_pointer; }
svalue *local_slot(int32_t n) { return current_frame()->locals + n; }
program *current_program_of_context() { return current_frame()->context->prog; }

void set_int(svalue *s, INT_TYPE n) { write_int_svalue(s, n); }

// Stores a copy of *from in *to, releasing what *to held.
void assign_copy(svalue *to, const svalue *from) {
    add_ref_svalue(from);
    free_svalue(to);
    copy_svalue_words(to, from);
}

void push_program_string(int32_t n, uint16_t subtype) {
    vesk_string *s = current_program_of_context()->strings[n];
    s->refs++;
    push_string(s);
    Vesk_sp()[-1].subtype = subtype;
}

void push_mark_at(svalue *position) {
    push_mark();
    Vesk_interpreter_pointer->mark_stack_pointer[-1] = position;
}

void check_pop_count(ptrdiff_t n) {
    if (n > MAX_POP_COUNT) debug_fatal("Popping too much!\n");
}

// The frame d lexical levels out from the current one.
vesk_frame *scope_frame(int32_t depth) {
    vesk_frame *f = current_frame();
    for (int32_t i = 0; i < depth; i++) {
        f = f->scope;
        if (!f) Vesk_error("Lexical scope error.\n");
    }
    return f;
}

// Local n of the frame depth lexical levels out, which must have it.
svalue *lexical_slot(int32_t local, int32_t depth) {
    vesk_frame *f = scope_frame(depth);
    if (local >= f->num_locals) Vesk_error("Lexical scope error.\n");
    return f->locals + local;
}

void push_lvalue_of(svalue *slot) {
    svalue *s = Vesk_sp();
    s[0].type = T_SVALUE_PTR;
    s[0].subtype = 0;
    s[0].u.lval = slot;
    s[1].type = T_VOID;
    s[1].subtype = 0;
    s[1].u.ptr = nullptr;
    Vesk_sp() = s + 2;
}

// Runs the operator over the two topmost values: `+ or `-.
void run_operator(bool subtract) {
    if (subtract)
        o_subtract();
    else
        f_add(2);
}

// The generic update of a local: its value moves onto the stack (the local
// holds 0 meanwhile, and run_operator_on_moved puts the value back on a
// throw), the right operand is pushed by the caller's push, and the
// operator's result stays on the stack.
void local_onto_stack(svalue *l) {
    svalue *sp = Vesk_sp();
    if (l != sp) {
        copy_svalue_words(sp, l);
        set_int(l, 0);
    }
    Vesk_sp() = sp + 1;
}

// A local's value moved onto the stack at slot for an operator.
struct moved_value {
    svalue *local;
    svalue *slot;
};

// Puts the moved value back into its local, unless the operator has already
// taken its slot off the stack.
void put_back_moved_value(void *moved) {
    const moved_value *m = static_cast<const moved_value *>(moved);
    if (Vesk_sp() > m->slot) assign_copy(m->local, m->slot);
}

// An operand that `+ and `- take with another such without running code
// or raising: an int, a float or a big integer.
bool is_plain_number(const svalue *v) {
    return v->type == T_INT || v->type == T_FLOAT || is_bignum_object_in_svalue(v);
}

// Runs the operator over the local's value, moved onto the stack at slot,
// and the operand above it; the result stays on the stack. When the
// operator may raise, a throw puts the value back into the local, so that
// a caught error leaves the local as it was.
void run_operator_on_moved(svalue *l, svalue *slot, bool subtract) {
    if (is_plain_number(slot) && is_plain_number(slot + 1)) return run_operator(subtract);
    moved_value moved = {l, slot};
    onerror_entry restore;
    set_onerror(&restore, put_back_moved_value, &moved);
    run_operator(subtract);
    unset_onerror(&restore);
}

// Moves the result on top of the stack into the local.
void move_result_into(svalue *l) {
    svalue *result = --Vesk_sp();
    if (result == l) return;
    free_svalue(l);
    copy_svalue_words(l, result);
}

// The local and the left operand at a hold the same big integer, which has
// no other reference, and a + a[1] is a sum of two 64-bit values that fits
// 64 bits: the addition then calls no method and raises nothing, and gives
// its result in the left operand when that holds the only reference.
bool holds_only_shared_bignum(const svalue *l, const svalue *a) {
    INT64 x, y, sum;
    return l->type == T_OBJECT && a->type == T_OBJECT && l->u.object == a->u.object && a->u.object->refs == 2 &&
           small_integer_operands(a, &x, &y) && !__builtin_add_overflow(x, y, &sum);
}

// The local and the left operand at a hold the same big integer, which has
// no other reference, and a[1] is an int: when the object's value and the
// sum fit 64 bits (the addition would call no method, see
// holds_only_shared_bignum), the sum is made in that object, or becomes an
// int again. False when nothing was done.
bool added_int_into_only_bignum(svalue *l, svalue *a) {
    if (a[1].type != T_INT || l->type != T_OBJECT || a->type != T_OBJECT || l->u.object != a->u.object)
        return false;
    object *o = a->u.object;
    INT64 x, sum;
    if (o->refs != 2 || !is_bignum_object(o) || !bignum_int64_value(o, &x) ||
        __builtin_add_overflow(x, INT64(a[1].u.integer), &sum))
        return false;
    o->refs--;
    Vesk_sp() -= 2;
    // Each call comes last, so that this path saves no registers.
    if (fits_int(sum)) {
        set_int(l, INT_TYPE(sum));
        do_free_object(o);
    } else {
        bignum_set_int64(o, sum);
    }
    return true;
}

// The general way of "+, assign local and pop", out of line so that the
// common int sum and the sum made in a big integer need no frame.
[[gnu::noinline]] void add_and_assign_local(svalue *l, svalue *a) {
    if (holds_only_shared_bignum(l, a)) {
        a->u.object->refs--;
        set_int(l, 0);
    }
    f_add(2);
    move_result_into(l);
}

// Adds k to the local: in place for an int sum without overflow, else
// through `+ (or `- for subtract). Leaves nothing on the stack.
void add_number_to_local(svalue *l, INT_TYPE k, bool subtract) {
    INT_TYPE r;
    if (l->type == T_INT &&
        !(subtract ? __builtin_sub_overflow(l->u.integer, k, &r) : __builtin_add_overflow(l->u.integer, k, &r))) {
        set_int(l, r);
        return;
    }
    svalue *slot = Vesk_sp();
    local_onto_stack(l);
    push_int(k);
    run_operator_on_moved(l, slot, subtract);
    move_result_into(l);
}

// ++local and --local: the new value is pushed.
void pre_step_local(int32_t local, bool subtract) {
    svalue *l = local_slot(local);
    INT_TYPE r;
    if (l->type == T_INT &&
        !(subtract ? __builtin_sub_overflow(l->u.integer, 1, &r) : __builtin_add_overflow(l->u.integer, 1, &r))) {
        set_int(l, r);
        push_int(r);
        return;
    }
    svalue *slot = Vesk_sp();
    local_onto_stack(l);
    push_int(1);
    run_operator_on_moved(l, slot, subtract);
    svalue *result = Vesk_sp() - 1;
    if (result != l) assign_copy(l, result);
}

// local++ and local--: the old value is pushed.
void post_step_local(int32_t local, bool subtract) {
    svalue *l = local_slot(local);
    push_svalue(l);
    INT_TYPE r;
    if (l->type == T_INT &&
        !(subtract ? __builtin_sub_overflow(l->u.integer, 1, &r) : __builtin_add_overflow(l->u.integer, 1, &r))) {
        set_int(l, r);
        return;
    }
    push_svalue(l);
    push_int(1);
    run_operator(subtract);
    move_result_into(l);
}

// Appends string s to the string in local t, growing it in place when the
// local holds the only reference.
void append_string_to_local(svalue *t, vesk_string *s) {
    vesk_string *a = t->u.string;
    if (s->len == 0) return;
    if (a->len == 0) {
        s->refs++;
        t->u.string = s;
        t->subtype = 0;
        free_string(a);
        return;
    }
    // Held while a grows: when s is a itself, the growth copies it.
    s->refs++;
    set_int(t, 0);
    vesk_string *r = append_to_shared_string(a, s);
    free_string(s);
    write_pointer_svalue(t, T_STRING, r);
}
} // namespace

extern "C" {

void instr_undefined(void) { push_undefined(); }
void instr_const0(void) { push_int(0); }
void instr_const1(void) { push_int(1); }
void instr_const_1(void) { push_int(-1); }
void instr_bignum(void) { push_int(MAX_INT_TYPE); }

void instr_mark_and_const0(void) {
    push_mark();
    push_int(0);
}

void instr_mark_and_const1(void) {
    push_mark();
    push_int(1);
}

void instr_number(int32_t n) { push_int(n); }

void instr_number64(int32_t, int32_t) {
    Vesk_error("F_NUMBER64: this opcode should never be used in your system\n");
}

void instr_neg_number(int32_t n) { push_int(INT_TYPE(0u - uint32_t(n))); }

void instr_constant(int32_t constant) {
    push_svalue(&current_program_of_context()->constants[constant].sval);
}

void instr_mark_and_string(int32_t string) {
    push_mark();
    push_program_string(string, 0);
}

void instr_string(int32_t string) { push_program_string(string, 0); }
void instr_arrow_string(int32_t string) { push_program_string(string, 1); }

void instr_lfun(int32_t identifier) {
    vesk_frame *f = current_frame();
    object *o = f->current_object;
    o->refs++;
    svalue *s = Vesk_sp()++;
    s->type = T_FUNCTION;
    s->subtype = uint16_t(identifier + f->context->identifier_level);
    s->u.object = o;
}

void instr_mark(void) { push_mark(); }

void instr_mark2(void) {
    push_mark();
    push_mark();
}

void instr_synch_mark(void) { push_mark(); }
void instr_mark_x(int32_t below) { push_mark_at(Vesk_sp() - below); }
void instr_mark_at(int32_t local) { push_mark_at(local_slot(local)); }
void instr_pop_mark(void) { --Vesk_interpreter_pointer->mark_stack_pointer; }

void instr_pop_to_mark(void) {
    ptrdiff_t n = pop_mark_count();
    check_pop_count(n);
    pop_n_elems(n);
}

void instr_pop_synch_mark(void) {
    if (!d_flag) return;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (state->mark_stack_pointer <= state->mark_stack)
        debug_fatal("Mark stack out of synch - %p <= %p.\n", static_cast<void *>(state->mark_stack_pointer),
                    static_cast<void *>(state->mark_stack));
    svalue *mark = *--state->mark_stack_pointer;
    if (state->stack_pointer == mark) return;
    int should = int(mark - state->evaluator_stack), is = int(vesk_stack_depth());
    if (state->stack_pointer > mark) pop_n_elems(state->stack_pointer - mark);
    debug_fatal("Stack out of synch - should be %d, is %d.\n", should, is);
}

void instr_cleanup_synch_mark(void) { instr_pop_synch_mark(); }

void instr_pop_value(void) { pop_stack(); }

void instr_pop_n_elems(int32_t n) {
    check_pop_count(n);
    pop_n_elems(n);
}

void instr_swap(void) {
    svalue *s = Vesk_sp() - 2;
    svalue t = s[0];
    s[0] = s[1];
    s[1] = t;
}

void instr_dup(void) { push_svalue(Vesk_sp() - 1); }

void instr_copy_value(void) {
    svalue *top = Vesk_sp() - 1;
    svalue copy;
    copy_svalues_recursively_no_free(&copy, top, 1, nullptr);
    free_svalue(top);
    *top = copy;
}

void instr_rearrange(int32_t above, int32_t below) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    ptrdiff_t depth = vesk_stack_depth();
    if (state->svalue_stack_margin + depth + below >= Vesk_stack_size)
        Vesk_error(Vesk_check_stack_errmsg, long(depth), long(Vesk_stack_size), long(below));
    svalue *top = state->stack_pointer;
    svalue *x = top - above - below;
    memcpy(top, x, size_t(below) * sizeof(svalue));
    memmove(x, x + below, size_t(above) * sizeof(svalue));
    memcpy(x + above, top, size_t(below) * sizeof(svalue));
}

void instr_clear_string_subtype(void) {
    svalue *s = Vesk_sp() - 1;
    if (s->type == T_STRING) s->subtype = 0;
}

void instr_local(int32_t local) { push_svalue(local_slot(local)); }

void instr_mark_and_local(int32_t local) {
    push_mark();
    push_svalue(local_slot(local));
}

void instr_2_locals(int32_t first, int32_t second) {
    push_svalue(local_slot(first));
    push_svalue(local_slot(second));
}

void instr_local_2_local(int32_t target, int32_t source) {
    if (target != source) assign_copy(local_slot(target), local_slot(source));
}

void instr_local_lvalue(int32_t local) { push_lvalue_of(local_slot(local)); }

void instr_lexical_local(int32_t local, int32_t depth) { push_svalue(lexical_slot(local, depth)); }

void instr_lexical_local_lvalue(int32_t local, int32_t depth) { push_lvalue_of(lexical_slot(local, depth)); }

void instr_trampoline(int32_t identifier, int32_t depth) {
    vesk_frame *scope = scope_frame(depth);
    int32_t func = identifier + int32_t(current_frame()->context->identifier_level);
    object *o = fast_clone_object(vesk_trampoline_program);
    trampoline_storage *t = reinterpret_cast<trampoline_storage *>(o->storage);
    keep_vesk_frame(scope);
    t->frame = scope;
    t->func = func;
    svalue *s = Vesk_sp()++;
    *s = {T_FUNCTION, uint16_t(lookup_lfun(vesk_trampoline_program, LFUN_CALL)), {.object = o}};
}

void instr_assign_local(int32_t local) {
    svalue *l = local_slot(local), *top = Vesk_sp() - 1;
    if (l != top) assign_copy(l, top);
}

void instr_assign_local_and_pop(int32_t local) { move_result_into(local_slot(local)); }

void instr_assign_local_number_and_pop(int32_t local, int32_t n) {
    svalue *l = local_slot(local);
    free_svalue(l);
    set_int(l, n);
}

void instr_clear_local(int32_t local) { instr_assign_local_number_and_pop(local, 0); }

void instr_clear_n_local(int32_t first, int32_t count) {
    for (int32_t i = 0; i < count; i++) instr_clear_local(first + i);
}

void instr_add_locals_and_pop(int32_t target, int32_t source) {
    svalue *t = local_slot(target), *s = local_slot(source);
    INT_TYPE r;
    if (t->type == T_INT && s->type == T_INT && !__builtin_add_overflow(t->u.integer, s->u.integer, &r)) {
        set_int(t, r);
        return;
    }
    if (t->type == T_STRING && s->type == T_STRING) {
        append_string_to_local(t, s->u.string);
        return;
    }
    svalue *slot = Vesk_sp();
    local_onto_stack(t);
    push_svalue(s);
    run_operator_on_moved(t, slot, false);
    move_result_into(t);
}

void instr_add_assign_local_and_pop(int32_t local) {
    svalue *l = local_slot(local), *a = Vesk_sp() - 2;
    INT_TYPE sum;
    if (a[0].type == T_INT && a[1].type == T_INT && !refcounted_type(l->type) &&
        !__builtin_add_overflow(a[0].u.integer, a[1].u.integer, &sum)) {
        Vesk_sp() = a;
        set_int(l, sum);
        return;
    }
    if (added_int_into_only_bignum(l, a)) return;
    add_and_assign_local(l, a);
}

void instr_add_local_int_and_pop(int32_t local, int32_t n) { add_number_to_local(local_slot(local), n, false); }

void instr_add_local_int(int32_t local, int32_t n) {
    svalue *l = local_slot(local);
    add_number_to_local(l, n, false);
    push_svalue(l);
}

void instr_inc_local(int32_t local) { pre_step_local(local, false); }
void instr_dec_local(int32_t local) { pre_step_local(local, true); }
void instr_post_inc_local(int32_t local) { post_step_local(local, false); }
void instr_post_dec_local(int32_t local) { post_step_local(local, true); }
void instr_inc_local_and_pop(int32_t local) { add_number_to_local(local_slot(local), 1, false); }
void instr_dec_local_and_pop(int32_t local) { add_number_to_local(local_slot(local), 1, true); }

void instr_this_object(int32_t levels) {
    object *o = current_frame()->current_object;
    for (int32_t i = 0; i < levels && o; i++) {
        program *p = o->prog;
        if (!p) Vesk_error("Object %d level(s) up is destructed - cannot get the parent.\n", int(i));
        if (!(p->flags & PROGRAM_USES_PARENT))
            Vesk_error("Object %d level(s) up lacks parent reference.\n", int(i));
        o = reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset)->parent;
    }
    if (!o) {
        push_int(0);
        return;
    }
    o->refs++;
    svalue *s = Vesk_sp()++;
    s->type = T_OBJECT;
    s->subtype = 0;
    s->u.object = o;
}

void instr_init_frame(int32_t args, int32_t locals) {
    vesk_frame *f = current_frame();
    f->num_args = uint16_t(args);
    f->num_locals = uint16_t(locals);
}

void instr_protect_stack(int32_t locals) {
    vesk_frame *f = current_frame();
    f->expendible = f->locals + locals;
}

void instr_fill_stack(int32_t locals, int32_t undefined) {
    svalue *target = local_slot(locals);
    ptrdiff_t missing = target - Vesk_sp();
    if (missing <= 0) return;
    custom_check_stack(missing, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size),
                       long(missing));
    while (Vesk_sp() < target) {
        if (undefined)
            push_undefined();
        else
            push_int(0);
    }
}
}
