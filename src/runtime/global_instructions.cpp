#include "runtime/global_instructions.h"

#include <cstring>

#include "library/string_assignment.h"
#include "runtime/apply.h"
#include "values/array.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/object_index.h"
#include "runtime/operators.h"
#include "program/program.h"
#include "program/program_lookup.h"

namespace {
vesk_frame *current_frame() { return Vesk_interpreter_pointer->frame_pointer; }
object *current_object() { return current_frame()->current_object; }
int global_reference(int32_t identifier) { return identifier + current_frame()->context->identifier_level; }

// Whether the current object's program is the context inherit's program, so
// that storage offsets of the context address the object's own variables.
// The context's program is never null (the frame's code lies in it), so a
// destructed object (program null) fails the test.
bool direct_access() {
    const vesk_frame *f = current_frame();
    return f->current_object->prog == f->context->prog;
}

// The slot at the offset in the context inherit's storage.
char *storage_slot(int32_t offset) {
    const vesk_frame *f = current_frame();
    return f->current_object->storage + f->context->storage_offset + offset;
}

// Raises the error of an access to a variable of the destructed object
// (object_low_set_index raises for a destructed object).
[[gnu::cold, gnu::noinline]] void destructed_access(object *o) { object_low_set_index(o, 0, &svalue_int_zero); }

// The slot at the offset, after the check that the current object is not
// destructed.
inline char *live_storage_slot(int32_t offset) {
    object *o = current_object();
    if (__builtin_expect(!o->prog, 0)) destructed_access(o);
    return storage_slot(offset);
}

svalue *plain_slot(int32_t offset) { return reinterpret_cast<svalue *>(live_storage_slot(offset)); }

// The plain slot at the offset when direct_access holds (so the object is
// not destructed): in the frame's storage of the context inherit.
svalue *direct_slot(int32_t offset) {
    return reinterpret_cast<svalue *>(current_frame()->current_storage + offset);
}

void read_global(svalue *to, int32_t identifier) {
    low_object_index_no_free(to, current_object(), global_reference(identifier));
}

void push_global(int32_t identifier) {
    read_global(Vesk_sp(), identifier);
    Vesk_sp()++;
}

void write_global(int32_t identifier, const svalue *from) {
    object_low_set_index(current_object(), global_reference(identifier), from);
}

void assign_private(svalue *slot) {
    svalue *top = Vesk_sp() - 1;
    if (slot == top) return;
    // The new reference is taken first: the slot may hold the same thing.
    add_ref_svalue(top);
    svalue old = *slot;
    copy_svalue_words(slot, top);
    free_svalue(&old);
}

void assign_private_typed(int32_t offset, int32_t tag) {
    assign_to_short_svalue(reinterpret_cast<short_svalue *>(live_storage_slot(offset)), tag, Vesk_sp() - 1);
}

// Arrays, mappings, multisets and strings: an operator may change a value of
// these kinds in place when the stack holds its only reference.
bool in_place_kind(int tag) { return tag == T_ARRAY || tag == T_MAPPING || tag == T_MULTISET || tag == T_STRING; }

void assign_zero(svalue *lvalue) {
    svalue zero = svalue_int_zero;
    assign_lvalue(lvalue, &zero);
}

// Reads the place of the pair into the slot at `at`, which the values from
// `at` to the top move up one slot to make; then, for "and free", leaves int
// 0 in a place of an in-place kind.
void read_below(svalue *lvalue, svalue *at, bool and_free) {
    svalue value;
    lvalue_to_svalue_no_free(&value, lvalue);
    memmove(at + 1, at, size_t(Vesk_sp() - at) * sizeof(svalue));
    *at = value;
    Vesk_sp()++;
    if (and_free && in_place_kind(value.type)) assign_zero(lvalue);
}

// Ends an instruction on the pair at lvalue: the value at result (moved) is
// left in the pair's first slot and everything else from the pair up is
// popped; or, with keep false, everything from the pair up is popped.
void finish_on_pair(svalue *lvalue, svalue *result, bool keep) {
    if (!keep) {
        pop_n_elems(Vesk_sp() - lvalue);
        return;
    }
    svalue r = *result;
    *result = svalue_int_zero;
    pop_n_elems(Vesk_sp() - lvalue);
    *Vesk_sp()++ = r;
}

// Puts the value in the slot above the pair back into its place, unless the
// operator has already taken that slot off the stack.
void restore_place(void *lvalue) {
    svalue *l = static_cast<svalue *>(lvalue);
    if (Vesk_sp() > l + 2) assign_lvalue_from_top(l);
}

// An object value that may change itself through `+=: held by at most one
// reference besides this one, not destructed, with the method in the
// program seen through the value's subtype. Its reference number, or -1.
int self_adding_method(const svalue *v) {
    if (v->type != T_OBJECT) return -1;
    object *o = v->u.object;
    if (o->refs >= 3 || !o->prog) return -1;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN_ADD_EQ);
    return ref < 0 ? -1 : ref + seen_as->identifier_level;
}

void add_to(bool keep) {
    svalue *l = Vesk_sp() - 3;
    svalue *v = l + 2, *addend = l + 3;
    read_below(l, v, false);
    INT_TYPE sum;
    if (v->type == T_INT && addend->type == T_INT && !__builtin_add_overflow(v->u.integer, addend->u.integer, &sum)) {
        write_int_svalue(v, sum);
        assign_lvalue(l, v);
        finish_on_pair(l, v, keep);
        return;
    }
    if (in_place_kind(v->type)) {
        assign_zero(l);
    } else if (int method = self_adding_method(v); method >= 0) {
        mega_apply(APPLY_LOW, 1, v->u.object, method);
        finish_on_pair(l, v, keep);
        return;
    }
    onerror_entry restore;
    set_onerror(&restore, restore_place, l);
    f_add(2);
    unset_onerror(&restore);
    assign_lvalue(l, v);
    finish_on_pair(l, v, keep);
}

enum step_result { NEW_VALUE, OLD_VALUE, NO_VALUE };

// ++x, --x, x++, x-- and their "and pop" forms on the pair at the top.
void step_place(bool subtract, step_result result) {
    svalue *l = Vesk_sp() - 2;
    short_svalue *p = get_pointer_if_this_type(l, T_INT);
    INT_TYPE r;
    if (p && p->integer != 0 &&
        !(subtract ? __builtin_sub_overflow(p->integer, 1, &r) : __builtin_add_overflow(p->integer, 1, &r))) {
        INT_TYPE old = p->integer;
        p->integer = r;
        pop_n_elems(2);
        if (result != NO_VALUE) push_int(result == NEW_VALUE ? r : old);
        return;
    }
    lvalue_to_svalue_no_free(Vesk_sp(), l);
    Vesk_sp()++;
    if (result == OLD_VALUE) push_svalue(Vesk_sp() - 1);
    push_int(1);
    if (subtract)
        o_subtract();
    else
        f_add(2);
    assign_lvalue(l, Vesk_sp() - 1);
    finish_on_pair(l, result == OLD_VALUE ? l + 2 : Vesk_sp() - 1, result != NO_VALUE);
}

[[noreturn]] void too_many_levels() { Vesk_error("Too many automap levels.\n"); }
[[noreturn]] void too_few_levels() { Vesk_error("Not enough levels of mapping in RHS\n"); }

void assign_indices(array *to, array *from, int32_t depth) {
    if (to->size != from->size) Vesk_error("Source and destination differs in size in automap?!\n");
    if (depth < 2) {
        if (to == from) return;
        assign_svalues(to->item, from->item, size_t(to->size), BIT_MIXED);
        to->type_field = from->type_field;
        return;
    }
    for (int32_t i = 0; i < to->size; i++)
        if (to->item[i].type != T_ARRAY) too_many_levels();
    for (int32_t i = 0; i < from->size; i++)
        if (from->item[i].type != T_ARRAY) too_few_levels();
    for (int32_t i = 0; i < to->size; i++) assign_indices(to->item[i].u.array, from->item[i].u.array, depth - 1);
}

void assign_all_indices(array *to, const svalue *value, int32_t depth) {
    if (depth >= 2) {
        for (int32_t i = 0; i < to->size; i++)
            if (to->item[i].type != T_ARRAY) too_many_levels();
        for (int32_t i = 0; i < to->size; i++) assign_all_indices(to->item[i].u.array, value, depth - 1);
        return;
    }
    if (to->type_field & BIT_COUNTED) debug_free_svalues(to->item, size_t(to->size), to->type_field);
    for (int32_t i = 0; i < to->size; i++) to->item[i] = *value;
    if (refcounted_type(value->type)) *value->u.refs += to->size;
    to->type_field = type_field_of(value->type);
}

array *automap_destination(const svalue *s) {
    if (s->type != T_ARRAY) too_many_levels();
    return s->u.array;
}
} // namespace

extern "C" {

void instr_global(int32_t identifier) { push_global(identifier); }

void instr_mark_and_global(int32_t identifier) {
    push_mark();
    push_global(identifier);
}

void instr_private_global(int32_t offset) { push_svalue(plain_slot(offset)); }

void instr_private_if_direct_global(int32_t offset, int32_t identifier) {
    if (direct_access())
        push_svalue(direct_slot(offset));
    else
        push_global(identifier);
}

void instr_private_typed_global(int32_t offset, int32_t tag) {
    const short_svalue *slot = reinterpret_cast<const short_svalue *>(storage_slot(offset));
    if (tag > 7 && !slot->ptr) {
        push_undefined();
        return;
    }
    assign_from_short_svalue_no_free(Vesk_sp(), slot, tag);
    Vesk_sp()++;
}

void instr_global_lvalue(int32_t identifier) {
    object *o = current_object();
    o->refs++;
    svalue *s = Vesk_sp();
    s[0] = {T_OBJECT, 0, {.object = o}};
    s[1] = {T_OBJ_INDEX, 0, {.integer = global_reference(identifier)}};
    Vesk_sp() = s + 2;
}

void instr_global_2_local(int32_t identifier, int32_t local) {
    svalue *l = current_frame()->locals + local;
    free_svalue(l);
    l->type = T_FREE;
    read_global(l, identifier);
}

void instr_local_2_global(int32_t identifier, int32_t local) {
    write_global(identifier, current_frame()->locals + local);
}

void instr_assign_global(int32_t identifier) { write_global(identifier, Vesk_sp() - 1); }

void instr_assign_global_and_pop(int32_t identifier) {
    write_global(identifier, Vesk_sp() - 1);
    pop_stack();
}

void instr_assign_global_number_and_pop(int32_t identifier, int32_t number) {
    svalue n = {T_INT, SUBTYPE_NUMBER, {.integer = number}};
    write_global(identifier, &n);
}

void instr_assign_private_global(int32_t offset) { assign_private(plain_slot(offset)); }

void instr_assign_private_global_and_pop(int32_t offset) {
    svalue *slot = plain_slot(offset);
    svalue old = *slot;
    *slot = *--Vesk_sp();
    free_svalue(&old);
}

void instr_assign_private_if_direct_global(int32_t offset, int32_t identifier) {
    if (direct_access())
        assign_private(direct_slot(offset));
    else
        write_global(identifier, Vesk_sp() - 1);
}

void instr_assign_private_typed_global(int32_t offset, int32_t tag) { assign_private_typed(offset, tag); }

void instr_assign_private_typed_global_and_pop(int32_t offset, int32_t tag) {
    assign_private_typed(offset, tag);
    pop_stack();
}

void instr_array_lvalue(int32_t pairs) {
    ptrdiff_t n = 2 * ptrdiff_t(pairs);
    array *a = allocate_array(n);
    svalue *from = Vesk_sp() - n;
    if (n) {
        memcpy(static_cast<void *>(a->item), from, size_t(n) * sizeof(svalue));
        a->flags |= ARRAY_FLAG_LVALUES;
        a->type_field = BIT_MIXED;
    }
    from[0] = {T_LVALUE_LIST, 0, {.array = a}};
    from[1] = {T_ARRAY, 0, {.array = a}};
    Vesk_sp() = from + 2;
}

void instr_ltosval(void) { read_below(Vesk_sp() - 2, Vesk_sp(), false); }
void instr_ltosval_and_free(void) { read_below(Vesk_sp() - 2, Vesk_sp(), true); }
void instr_ltosval2_and_free(void) { read_below(Vesk_sp() - 3, Vesk_sp() - 1, true); }
void instr_ltosval3_and_free(void) { read_below(Vesk_sp() - 4, Vesk_sp() - 2, true); }

void instr_indirect(void) {
    svalue *l = Vesk_sp() - 2, value;
    lvalue_to_svalue_no_free(&value, l);
    if (value.type == T_STRING) {
        object *o = make_string_assignment(l, value.u.string);
        free_svalue(&value);
        value = {T_OBJECT, 0, {.object = o}};
    }
    pop_n_elems(2);
    *Vesk_sp()++ = value;
}

void instr_assign(void) {
    svalue *l = Vesk_sp() - 3;
    assign_lvalue(l, l + 2);
    finish_on_pair(l, l + 2, true);
}

void instr_assign_and_pop(void) {
    svalue *l = Vesk_sp() - 3;
    assign_lvalue(l, l + 2);
    finish_on_pair(l, l + 2, false);
}

void instr_add_to(void) { add_to(true); }
void instr_add_to_and_pop(void) { add_to(false); }

void instr_inc(void) { step_place(false, NEW_VALUE); }
void instr_dec(void) { step_place(true, NEW_VALUE); }
void instr_post_inc(void) { step_place(false, OLD_VALUE); }
void instr_post_dec(void) { step_place(true, OLD_VALUE); }
void instr_post_inc_and_pop(void) { step_place(false, NO_VALUE); }
void instr_post_dec_and_pop(void) { step_place(true, NO_VALUE); }

void instr_assign_indices(int32_t depth) {
    svalue *source = Vesk_sp() - 1;
    if (source->type != T_ARRAY) too_few_levels();
    assign_indices(automap_destination(source - 1), source->u.array, depth);
    pop_stack();
}

void instr_assign_all_indices(int32_t depth) {
    svalue *value = Vesk_sp() - 1;
    assign_all_indices(automap_destination(value - 1), value, depth);
    pop_stack();
}
}
