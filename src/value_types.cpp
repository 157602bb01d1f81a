/*
 * Builds the exact type of an integer, string, type value or leaf kind on the type stack between a
 * mark and its matching pop. Integers and strings also have a looser form that takes a reference
 * to a shared type instead of building a node.
 */
#include "value_types.h"

#include "error.h"
#include "literal_types.h"
#include "string_ops.h"
#include "svalue.h"
#include "vesk_types.h"

namespace {
// Containers, objects, functions and programs: their records do not exist
// yet, so no value of these kinds can be made.
[[noreturn]] void no_type_for_kind_yet(const svalue *value) {
    // This ends the process rather than raising an error, so the mark set by type_of_svalue needs
    // no cleanup and the case that calls it no break.
    Vesk_fatal("type_of_svalue(): No type for values of kind %s yet.\n", get_name_of_type(value->type));
}

vesk_type *new_ref(vesk_type *t) {
    add_type_ref(t);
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
        if (s->len) check_string_range(s, 0, &min, &max);
        // An empty string passes 0..0 here and becomes string(zero).
        push_int_range_type(min, max);
        push_type(T_STRING);
        break;
    }
    case T_TYPE:
        // The entry holds its own reference, so the value keeps its type.
        push_existing_type(value->u.type);
        push_type(T_TYPE);
        break;
    case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_OBJECT: case T_FUNCTION: case T_PROGRAM:
        no_type_for_kind_yet(value);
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
