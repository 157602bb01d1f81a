/*
 * Reads, assigns and looks into places given as two adjacent values, choosing the operation by the
 * type of the first. Reading and assigning try a direct member access first, for an object with a
 * program and a string name, and fall through to the type switch when that declines. A list of
 * places is handled by calling the same function on each pair, so lists may nest. A first value of
 * a kind the switch does not handle ends in an indexing error, which does not return.
 */
#include "runtime/lvalue.h"

#include "values/array.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/svalue_compare.h"
#include "program/member_cache.h"
#include "program/object_index.h"

namespace {
// The integer 0 gets its own message, and any other unsupported value, 5 for instance, counts as a
// basic type. The casts only fit index_error's parameters.
[[noreturn]] void cannot_index(const svalue *container, const svalue *index) {
    svalue *c = const_cast<svalue *>(container), *i = const_cast<svalue *>(index);
    bool null = (c->type == T_INT && c->u.integer == 0);
    index_error(nullptr, nullptr, 0, c, i,
                null ? "Indexing the NULL value.\n" : "Indexing a basic type.\n");
}
} // namespace

extern "C" {

void lvalue_to_svalue_no_free(svalue *to, const svalue *lval) {
    // A member of an object named by a string, the common case, in place.
    if (lval[0].type == T_OBJECT && lval[1].type == T_STRING && lval[0].u.object->prog &&
        read_member(to, lval[0].u.object, lval[0].subtype, lval[1].u.string, lval[1].subtype))
        return;
    // Reached also by an object without a program, and by a member that read_member declined.
    switch (lval[0].type) {
    case T_ARRAY:
        simple_array_index_no_free(to, lval[0].u.array, &lval[1]);
        return;
    case T_MAPPING:
        mapping_index_no_free(to, lval[0].u.mapping, &lval[1]);
        return;
    case T_MULTISET:
        if (multiset_member(lval[0].u.multiset, &lval[1])) *to = {T_INT, 0, {.integer = 1}};
        else *to = svalue_undefined;
        return;
    case T_OBJECT:
        // An obj_index names the identifier itself: no indexing methods.
        if (lval[1].type == T_OBJ_INDEX)
            object_index_no_free2(to, lval[0].u.object, lval[0].subtype, &lval[1]);
        else
            object_index_no_free(to, lval[0].u.object, lval[0].subtype, &lval[1]);
        return;
    case T_SVALUE_PTR:
        add_ref_svalue(lval[0].u.lval);
        *to = *lval[0].u.lval;
        return;
    case T_LVALUE_LIST: {
        // Each place takes two items, so an array of 6 items describes 3 places and reads as 3
        // values.
        array *places = lval[1].u.array;
        ptrdiff_t n = places->size / 2;
        array *values = allocate_array(n);
        // Reading a place can raise an error; the handler then frees the partly filled array. It
        // is removed once the array is complete.
        onerror_entry release_values;
        set_onerror(&release_values, do_free_array, values);
        type_field kinds = 0;
        for (ptrdiff_t i = 0; i < n; i++) {
            lvalue_to_svalue_no_free(&values->item[i], &places->item[2 * i]);
            kinds |= type_field_of(values->item[i].type);
        }
        unset_onerror(&release_values);
        if (n) values->type_field = kinds;
        *to = {T_ARRAY, 0, {.array = values}};
        return;
    }
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}

void assign_lvalue(svalue *lval, svalue *from) {
    if (lval[0].type == T_OBJECT && lval[1].type == T_STRING && lval[0].u.object->prog &&
        write_member(lval[0].u.object, lval[0].subtype, lval[1].u.string, lval[1].subtype, from))
        return;
    switch (lval[0].type) {
    case T_ARRAY:
        simple_set_index(lval[0].u.array, &lval[1], from);
        return;
    case T_MAPPING:
        mapping_insert(lval[0].u.mapping, &lval[1], from);
        return;
    case T_MULTISET:
        // A true value makes the index a member, a false one removes it.
        if (svalue_is_true(from)) multiset_insert(lval[0].u.multiset, &lval[1]);
        else multiset_delete(lval[0].u.multiset, &lval[1]);
        return;
    case T_OBJECT:
        if (lval[1].type == T_OBJ_INDEX)
            object_set_index2(lval[0].u.object, lval[0].subtype, &lval[1], from);
        else
            object_set_index(lval[0].u.object, lval[0].subtype, &lval[1], from);
        return;
    case T_SVALUE_PTR: {
        svalue *slot = lval[0].u.lval;
        // Without this test, assigning a variable to itself would free the value and then copy it
        // back.
        if (slot == from) return;
        // The new reference comes first, so that freeing the old value cannot destroy what both
        // slots may share.
        add_ref_svalue(from);
        free_svalue(slot);
        *slot = *from;
        return;
    }
    case T_LVALUE_LIST: {
        if (from->type != T_ARRAY) Vesk_error("Trying to assign combined lvalue from non-array.\n");
        array *places = lval[1].u.array, *values = from->u.array;
        ptrdiff_t n = places->size / 2;
        // Both length checks come before the loop, so a mismatch changes no place. An error inside
        // the loop leaves the earlier places assigned.
        if (values->size < n) Vesk_error("Not enough values for multiple assign.\n");
        if (values->size > n) Vesk_error("Too many values for multiple assign.\n");
        for (ptrdiff_t i = 0; i < n; i++) assign_lvalue(&places->item[2 * i], &values->item[i]);
        return;
    }
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}

void assign_lvalue_from_top(svalue *lval) { assign_lvalue(lval, lval + 2); }

short_svalue *get_pointer_if_this_type(svalue *lval, int tag) {
    switch (lval[0].type) {
    case T_ARRAY:
        return array_get_item_ptr(lval[0].u.array, &lval[1], tag);
    case T_MAPPING:
        return mapping_get_item_ptr(lval[0].u.mapping, &lval[1], tag);
    case T_OBJECT:
        return object_get_pointer_if_this_type(lval[0].u.object, lval[0].subtype, &lval[1], tag);
    case T_SVALUE_PTR:
        // The address points into the variable itself and carries no reference of its own.
        return lval[0].u.lval->type == tag ? &lval[0].u.lval->u : nullptr;
    case T_LVALUE_LIST:
        return nullptr;
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}
}
