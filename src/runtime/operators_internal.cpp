/*
 * Helpers that work in place on values at the top of the interpreter stack or in a slot the caller
 * names. Object operators go through two steps: finding the method's reference, then applying it
 * so that the result takes over the operand's place.
 */
#include "runtime/operators_internal.h"

#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/multiset.h"
#include "values/multiset_build.h"

int operator_method(const svalue *v, int lfun) {
    return v->type == T_OBJECT ? object_value_lfun(v, lfun) : -1;
}

void put_small_integer_result(int n, INT64 r) {
    svalue *s = Vesk_sp() - n;
    // Only ints and big integers, whose release runs no script code.
    if (n == 2 && s[1].type == T_OBJECT) do_free_object(s[1].u.object);
    if (s[0].type == T_OBJECT) {
        object *o = s[0].u.object;
        // Reuse needs a sole reference, or other holders would see their number change. A big
        // integer 2147483648 plus 5 can stay in its object; minus 5 gives 2147483643, which fits,
        // so the object is released and a plain int pushed.
        if (!fits_int(r) && o->refs == 1) {
            bignum_set_int64(o, r);
            Vesk_sp() = s + 1;
            return;
        }
        do_free_object(o);
    }
    Vesk_sp() = s;
    push_int_result(r);
}

void push_int_result(INT64 i) {
    if (fits_int(i))
        push_int(INT_TYPE(i));
    else
        push_int64(i);
}

void call_method_into(svalue *self, int ref, int args) {
    mega_apply(APPLY_LOW, args, self->u.object, ref);
    // The result's reference moves from the stack to self without being counted again.
    svalue result = *--Vesk_sp();
    free_svalue(self);
    *self = result;
}

void call_forward_method(const char *name, int lfun, int n) {
    svalue *s = Vesk_sp() - n;
    // Tested first because the lookup also gives -1 for a destructed object, which would raise the
    // other message.
    if (!s[0].u.object->prog)
        bad_arg_error(name, s, n, 1, "object", &s[0], "Called in destructed object.\n");
    int ref = operator_method(&s[0], lfun);
    if (ref < 0) bad_arg_error(name, s, n, 1, "object", &s[0], "Operator not in object.\n");
    call_method_into(&s[0], ref, n - 1);
}

void cast_to_float(svalue *slot) {
    if (slot->type == T_INT) {
        write_float_svalue(slot, FLOAT_TYPE(slot->u.integer));
        return;
    }
    int ref = operator_method(slot, LFUN_CAST);
    if (ref < 0) Vesk_error("Cast to float failed.\n");
    push_text("float");
    // The slot keeps the object alive while its method runs.
    svalue result = *slot;
    // call_method_into releases one reference through the copy, and the slot's own is released
    // separately afterwards.
    add_ref_svalue(&result);
    call_method_into(&result, ref, 1);
    free_svalue(slot);
    *slot = result;
    // Checked after storing, so the slot already owns whatever the method returned when the error
    // is raised.
    if (slot->type != T_FLOAT) Vesk_error("Cast to float failed.\n");
}

bool program_to_type(svalue *slot) {
    program *p = program_from_svalue(slot);
    if (!p) return false;
    push_type_mark();
    push_object_type(1, p->id);
    vesk_type *t = pop_unfinished_type();
    free_svalue(slot);
    write_pointer_svalue(slot, T_TYPE, t);
    return true;
}

void bad_operand(const char *name, int n, int which_arg, const char *expected) {
    svalue *s = Vesk_sp() - n;
    // which_arg counts from 1: argument 2 is s[1].
    bad_arg_error(name, s, n, which_arg, expected, &s[which_arg - 1],
                  "Bad argument %d to %s(). Expected %s.\n", which_arg, name, expected);
}

void operator_error(const char *name, const char *text, int n) {
    new_error(name, text, Vesk_sp() - n, n, nullptr, 0);
}


void multiset_slot_to_array(svalue *slot) {
    array *a = multiset_index_array(slot->u.multiset);
    // Released last, as the array is built from this multiset.
    free_svalue(slot);
    write_pointer_svalue(slot, T_ARRAY, a);
}
