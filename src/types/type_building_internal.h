// Small builders of new type references shared by the type computations.
// Each takes over the references it is given; null stays null.
#pragma once

#include "types/type_union.h"
#include "types/vesk_types.h"

namespace type_building {
// t with one more reference.
inline vesk_type *new_ref(vesk_type *t) {
    add_type_ref(t);
    return t;
}

// t wrapped in a node of the kind, as push_type builds it.
inline vesk_type *wrapped(type_kind kind, vesk_type *t) {
    if (!t) return nullptr;
    push_type_mark();
    push_existing_type(t);
    drop_type_ref(t);
    push_type(kind);
    return pop_unfinished_type();
}

// t under the attribute of the name.
inline vesk_type *with_attribute(vesk_string *name, vesk_type *t) {
    if (!t) return nullptr;
    push_type_mark();
    push_existing_type(t);
    drop_type_ref(t);
    push_attribute_type_node(name);
    return pop_unfinished_type();
}

// t under a scope node of the level.
inline vesk_type *with_scope(INT_TYPE level, vesk_type *t) {
    if (!t) return nullptr;
    push_type_mark();
    push_existing_type(t);
    drop_type_ref(t);
    push_scope_type_node(level);
    return pop_unfinished_type();
}

// The union of two results, either of which may be null.
inline vesk_type *united(vesk_type *a, vesk_type *b, int zero_mode = UNION_ABSORBS_ZERO) {
    if (!a || !b) return a ? a : b;
    push_type_mark();
    push_or_of_types(a, b, zero_mode);
    drop_type_ref(a);
    drop_type_ref(b);
    return pop_unfinished_type();
}
// The intersection of two results; null when either is.
inline vesk_type *intersected(vesk_type *a, vesk_type *b) {
    if (!a || !b) {
        if (a) drop_type_ref(a);
        if (b) drop_type_ref(b);
        return nullptr;
    }
    vesk_type *i = and_types(a, b);
    drop_type_ref(a);
    drop_type_ref(b);
    return i;
}

// and(a, b) as push_type joins it (one when they are equal).
inline vesk_type *and_joined(vesk_type *a, vesk_type *b) {
    push_type_mark();
    push_existing_type(b);
    push_existing_type(a);
    drop_type_ref(a);
    drop_type_ref(b);
    push_type(T_AND);
    return pop_unfinished_type();
}
} // namespace type_building
