/*
 * Moves values between the value stack and arrays: it spreads an array over the stack, gathers
 * stack values into one, calls the items of an array, and carries out element-wise and appending
 * assignment. Where possible values are moved without touching their reference counts, so a stack
 * pointer or array size changes along with the copy to leave one owner. An array's type_field has
 * to cover the kinds of its items, so it is rebuilt or widened whenever items are stored. Calls
 * and releases can run script code, which is why results under construction stay on the stack.
 */
#include "runtime/array_stack.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "values/cyclic.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "runtime/operators.h"
#include "runtime/options.h"
#include "program/program.h"
#include "program/program_lookup.h"

namespace {
// The key of apply_array's recursion guard.
const char apply_array_operation = 0;

// Bit of type_field while apply_array stores results into the array itself.
constexpr ::type_field ARRAY_BEING_REPLACED = 0x80;

void check_stack_room(ptrdiff_t n) {
    custom_check_stack(n, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), long(n));
}

// Replaces a slot's value, releasing the old one after the store.
void replace_value(svalue *slot, const svalue *value) {
    // The new reference is taken before the old value is released, so assigning a slot its own
    // value is harmless.
    svalue old = *slot;
    *slot = *value;
    add_ref_svalue(slot);
    free_svalue(&old);
}

// Whether assigning into the container may run script code that could see
// an array growing in place.
bool assigns_through_methods(const svalue *container) {
    return container->type == T_OBJECT &&
           (object_value_lfun(container, LFUN_ASSIGN_INDEX) >= 0 || object_value_lfun(container, LFUN_ASSIGN_ARROW) >= 0);
}

// Items need not begin at the first slot: with malloced_size 8, items starting at slot 2 and size
// 4, room for 2 remains.
ptrdiff_t room_behind(const array *a) { return array_slots(const_cast<array *>(a)) + a->malloced_size - (a->item + a->size); }
} // namespace

extern "C" {

// Consumes the caller's reference to the array, which must already be off the stack because the
// items are written from the stack pointer up.
void push_array_items(array *a) {
    check_stack_room(a->size);
    check_array_for_destruct(a);
    svalue *to = Vesk_sp();
    // A sole owner gives its items away: size 0 keeps free_array from releasing values the stack
    // now holds. A shared array keeps its items, so the stack takes references of its own.
    if (a->refs == 1) {
        if (a->size) memcpy(static_cast<void *>(to), a->item, size_t(a->size) * sizeof(svalue));
        Vesk_sp() += a->size;
        a->size = 0;
    } else {
        assign_svalues_no_free(to, a->item, size_t(a->size), a->type_field);
        Vesk_sp() += a->size;
    }
    free_array(a);
}

array *aggregate_array(INT_TYPE n) {
    if (n <= 0) {
        empty_array.refs++;
        return &empty_array;
    }
    // The slots are filled by the copy, so they are not cleared first.
    array *a = real_allocate_array(0, n);
    // The stack pointer drops only after the allocation, so the values are still on the stack if
    // that throws.
    const svalue *from = Vesk_sp() -= n;
    ::type_field kinds = 0;
    for (INT_TYPE i = 0; i < n; i++) {
        a->item[i] = from[i];
        kinds |= type_field_of(from[i].type);
    }
    a->size = int32_t(n);
    a->type_field = kinds;
    return a;
}

array *append_array(array *a, svalue *value) { return array_insert(a, value, a->size); }

void apply_array(array *a, INT_TYPE args, int reuse) {
    check_stack_room(args);
    check_array_for_destruct(a);
    svalue *arguments = Vesk_sp() - args;
    uint32_t hash = 0;
    // The last argument is hashed first: integers 1 and 2 give 2, then 2 * 33 + 1 = 67.
    for (INT_TYPE k = args - 1; k >= 0; k--) hash = hash * 33 + uint32_t(arguments[k].u.integer);

    cyclic_record guard;
    void *building = begin_cyclic(&guard, &apply_array_operation, current_thread_id(), a,
                                  reinterpret_cast<const void *>(uintptr_t(hash)));
    // The same array is already being applied further up with the same hash: its unfinished result
    // is pushed in place of the arguments, which ends the recursion and lets the result contain
    // itself.
    if (building) {
        array *r = static_cast<array *>(building);
        r->refs++;
        pop_n_elems(args);
        push_array(r);
        unlink_cyclic(&guard);
        return;
    }
    array *r;
    // The second reference belongs to the stack entry pushed below; the caller keeps its own.
    if (reuse && a->refs == 1) {
        r = a;
        r->type_field |= ARRAY_BEING_REPLACED;
        r->refs = 2;
    } else {
        r = allocate_array(a->size);
    }
    push_array(r);
    // Set before the first call, so that a nested apply_array finds this result.
    guard.value = r;

    ::type_field kinds = 0;
    for (INT_TYPE i = 0; i < r->size; i++) {
        // The callee and the arguments are copies on the stack: the call may
        // change the array.
        check_stack_room(args + 1);
        push_svalue(&a->item[i]);
        for (INT_TYPE k = 0; k < args; k++) push_svalue(&arguments[k]);
        mega_apply(APPLY_STACK, args + 1, nullptr, 0);
        svalue *result = Vesk_sp() - 1;
        kinds |= type_field_of(result->type);
        // The result moves from the stack into the slot, and the old value is released last, when
        // both are consistent again.
        svalue old = r->item[i];
        r->item[i] = *result;
        Vesk_sp()--;
        free_svalue(&old);
    }
    // Overwriting the whole field also clears ARRAY_BEING_REPLACED.
    r->type_field = kinds;

    // The result takes the place of the first argument: from x, y, r the stack becomes r alone.
    // Without arguments it already stands there.
    if (args > 0) {
        svalue result = *--Vesk_sp();
        pop_n_elems(args - 1);
        free_svalue(arguments);
        *arguments = result;
    }
    unlink_cyclic(&guard);
}

void automap_assign_array(array *destination, array *source, INT_TYPE levels) {
    if (destination->size != source->size) Vesk_error("Source and destination differs in size in automap?!\n");
    // The last level assigns whole items; with levels 3 the recursion goes through two layers of
    // inner arrays first.
    if (levels < 2) {
        assign_svalues(destination->item, source->item, size_t(source->size),
                       destination->type_field | source->type_field);
        destination->type_field = source->type_field;
        return;
    }
    for (INT_TYPE i = 0; i < destination->size; i++) {
        if (destination->item[i].type != T_ARRAY) Vesk_error("Too many automap levels.\n");
        if (source->item[i].type != T_ARRAY) Vesk_error("Not enough levels of mapping in RHS\n");
        automap_assign_array(destination->item[i].u.array, source->item[i].u.array, levels - 1);
    }
}

void automap_assign_value(array *destination, const svalue *value, INT_TYPE levels) {
    if (levels >= 2) {
        for (INT_TYPE i = 0; i < destination->size; i++) {
            if (destination->item[i].type != T_ARRAY) Vesk_error("Too many automap levels.\n");
            automap_assign_value(destination->item[i].u.array, value, levels - 1);
        }
        return;
    }
    // Destructors of released elements may read the array: every slot holds
    // a valid value at each release.
    destination->type_field |= type_field_of(value->type);
    for (INT_TYPE i = 0; i < destination->size; i++) replace_value(&destination->item[i], value);
    // The old kinds are gone once every slot is replaced, so the field narrows to the new one.
    destination->type_field = type_field_of(value->type);
}

void append_to_array_operator(INT_TYPE n) {
    // The n values are the two-part lvalue, a slot for its current value, and the k values to
    // append: n = 5 means k = 2.
    const INT_TYPE k = n - 3;
    svalue *lval = Vesk_sp() - n;
    svalue *s = lval + 2;
    svalue *values = lval + 3;
    lvalue_to_svalue_no_free(s, lval);

    if (s->type == T_ARRAY) {
        array *a = s->u.array;
        // Two references are the variable's and the one just read into s, so nobody else can see
        // the array grow. The variable already holds it and needs no assignment.
        if (a->refs == 2 && !assigns_through_methods(lval) && room_behind(a) >= k) {
            svalue *to = a->item + a->size;
            ::type_field kinds = 0;
            for (INT_TYPE i = 0; i < k; i++) {
                to[i] = values[i];
                kinds |= type_field_of(values[i].type);
            }
            a->size += k;
            a->type_field |= kinds;
            Vesk_sp() = values;
        } else {
            svalue zero = svalue_int_zero;
            // Storing 0 drops the variable's reference, so array_insert does not meet an array
            // shared merely with the variable.
            assign_lvalue(lval, &zero);
            if (k == 0) {
                // Even with nothing to append, an array others still hold is copied, so the
                // variable ends up with one of its own.
                if (a->refs > 1 && a->size) {
                    s->u.array = copy_array(a);
                    free_array(a);
                }
            } else {
                for (INT_TYPE i = 0; i < k; i++) s->u.array = array_insert(s->u.array, &values[i], s->u.array->size);
                pop_n_elems(k);
            }
            assign_lvalue(lval, s);
        }
    } else {
        push_array(aggregate_array(k));
        // The stack is now the pair, S and the array of the values.
        int ref = s->type == T_OBJECT && s->u.object->refs <= 2 ? object_value_lfun(s, LFUN_ADD_EQ) : -1;
        if (ref >= 0) {
            // The variable still refers to this object, so the method's result is dropped and
            // nothing is assigned back.
            mega_apply(APPLY_LOW, 1, s->u.object, ref);
            pop_stack();
        } else {
            f_add(2);
            assign_lvalue(lval, s);
        }
    }
    // The lvalue pair is released and s moves down into its place, leaving one value on the stack.
    free_svalue(lval);
    free_svalue(lval + 1);
    lval[0] = *s;
    Vesk_sp() = lval + 1;
}
}
