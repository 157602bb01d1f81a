/*
 * Builds the type of a runtime value bottom-up on the type stack. type_of_svalue sets a mark,
 * pushes the operands of the value's type before the node that wraps them, and pops the one
 * finished entry, so a branch must leave exactly one entry above the mark. Programs go through
 * helpers that turn their create into a function type returning an object of that program.
 * lax_type_of_svalue answers integers and strings with shared types and hands other values to the
 * exact path.
 */
#include "types/value_types.h"

#include "program/callable.h"
#include "types/compact_type.h"
#include "types/type_union.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "types/function_types.h"
#include "types/literal_types.h"
#include "program/object.h"
#include "program/lfuns.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/bignum.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "values/svalue.h"
#include "types/vesk_types.h"
#include "types/type_building_internal.h"

using namespace type_building;

namespace {
// The type of the kinds in a container's type field; zero when it is empty.
void push_type_of_contents(bool empty, type_field kinds) {
    if (empty)
        push_type(T_ZERO);
    else
        push_type_of_type_field(kinds);
}

vesk_type *object_is(const program *p) {
    push_type_mark();
    push_object_type(1, p->id);
    return pop_unfinished_type();
}

// The call type of a program: its create with the object as result, else
// any arguments (an unfinished program, or one with native methods, whose
// create may be native code that no identifier describes) or none.
vesk_type *program_call_type(const program *p) {
    // This reference stays owned here in whichever branch runs, because function_type_with_return
    // does not take it over; it is dropped once t is built.
    vesk_type *o = object_is(p);
    // create is found whether or not it is protected, as cloning finds it.
    int ref = low_find_lfun(p, LFUN_CREATE);
    vesk_type *t;
    if (ref >= 0) {
        t = function_type_with_return(ID_FROM_INT(p, ref)->type, o);
    } else if (!(p->flags & PROGRAM_PASS_1_DONE) || (p->flags & PROGRAM_HAS_C_METHODS)) {
        t = function_type_with_return(function_type_string, o);
    } else {
        vesk_type *none = type_from_compact_string("\x04\x11\x10\x10", 4);
        t = function_type_with_return(none, o);
        drop_type_ref(none);
    }
    drop_type_ref(o);
    return t;
}
} // namespace

extern "C" {

vesk_type *type_of_svalue(const svalue *value) {
    push_type_mark();
    switch (value->type) {
    case T_INT:
        push_int_range_type(value->u.integer, value->u.integer);
        break;
    case T_STRING: {
        vesk_string *s = value->u.string;
        INT_TYPE min = 0, max = 0;
        // The characters of "ab" give the range 97..98, hence string(int(97..98)). An empty string
        // skips the scan and keeps 0..0, which push_int_range_type turns into zero.
        if (s->len) check_string_range(s, 0, &min, &max);
        push_int_range_type(min, max);
        push_type(T_STRING);
        break;
    }
    case T_TYPE:
        push_existing_type(value->u.type);
        push_type(T_TYPE);
        break;
    case T_ARRAY: {
        const array *a = value->u.array;
        push_type_of_contents(!a->size, a->type_field);
        push_type(T_ARRAY);
        break;
    }
    case T_MAPPING: {
        const mapping_data *md = value->u.mapping->data;
        // The value type goes first: push_type takes the top entry as car, so the index type
        // pushed last becomes the mapping's car and the value type its cdr.
        push_type_of_contents(!md->size, md->val_types);
        push_type_of_contents(!md->size, md->ind_types);
        push_type(T_MAPPING);
        break;
    }
    case T_MULTISET:
        if (multiset_sizeof(value->u.multiset))
            push_type(T_MIXED);
        else
            push_type(T_ZERO);
        push_type(T_MULTISET);
        break;
    case T_OBJECT:
        // Bignums are tested before the program, or they would be typed as objects of their own
        // program. An object whose program is gone counts as zero.
        if (is_bignum_object(value->u.object))
            push_existing_type(int_type_string); // an integer beyond 32 bits
        else if (value->u.object->prog)
            push_object_type(1, value->u.object->prog->id);
        else
            push_type(T_ZERO);
        break;
    case T_FUNCTION: {
        if (value->subtype == SUBTYPE_CALLABLE) {
            push_existing_type(value->u.efun->type);
            break;
        }
        // The subtype is an identifier number here, which has a meaning only within the object's
        // program.
        program *p = value->u.object->prog;
        if (p)
            push_existing_type(ID_FROM_INT(p, value->subtype)->type);
        else
            push_type(T_ZERO);
        break;
    }
    case T_PROGRAM: {
        vesk_type *t = program_call_type(value->u.program);
        // The stack entry takes a reference of its own, so the one from program_call_type is
        // dropped afterwards.
        push_existing_type(t);
        drop_type_ref(t);
        break;
    }
    default:
        push_type(value->type);
    }
    return pop_unfinished_type();
}

vesk_type *lax_type_of_svalue(const svalue *value) {
    switch (value->type) {
    case T_INT: return new_ref(value->u.integer ? int_type_string : zero_type_string);
    case T_STRING: return new_ref(string_type_string);
    }
    return type_of_svalue(value);
}
}
