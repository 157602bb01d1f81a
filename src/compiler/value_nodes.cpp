/*
 * Turns values known at compile time into syntax trees that yield them again. make_node_from_value
 * picks the form by type and hands containers to their builders, which call back into it for their
 * elements, so nested containers are handled by recursion. Mappings and multisets that are not
 * constant are first flattened into temporary arrays and go through make_node_from_array.
 * References to an object still being compiled become run-time calls or identifiers, found by
 * searching the chain of compiler states from Vesk_compiler outwards.
 */
#include "compiler/value_nodes.h"

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "values/array.h"
#include "values/constancy.h"
#include "values/mapping.h"
#include "values/multiset.h"

namespace {
// Kinds for which a run of equal elements may become one allocate call with a fill value. An array
// of arrays, for example, goes on to the constant test or to aggregate even if its elements are
// all the same one.
constexpr type_field SINGLE_KIND_FILLS = BIT_INT | BIT_OBJECT | BIT_FUNCTION | BIT_PROGRAM | BIT_STRING;

bool same_element(const svalue *a, const svalue *b) {
    if (a->type != b->type) return false;
    // Integers must agree in subtype too, as zeros of different subtypes are different values.
    // Other kinds are compared by pointer, so two containers with equal contents at different
    // addresses do not count as the same.
    if (a->type == T_INT) return a->u.integer == b->u.integer && a->subtype == b->subtype;
    if ((a->type == T_OBJECT || a->type == T_FUNCTION) && a->subtype != b->subtype) return false;
    return a->u.ptr == b->u.ptr;
}

bool all_like_first(const array *a) {
    for (int32_t i = 1; i < a->size; i++)
        if (!same_element(&a->item[0], &a->item[i])) return false;
    return true;
}

bool all_plain_zeros(const array *a) {
    // A zero with a subtype is rejected, because allocate with just a size could not bring that
    // subtype back.
    for (int32_t i = 0; i < a->size; i++)
        if (a->item[i].type != T_INT || a->item[i].subtype || a->item[i].u.integer) return false;
    return true;
}

// The state whose fake object o is and how many levels out from the
// current one it lies; null when o is none of them.
compiler_state *state_faked_by(const object *o, int *levels) {
    *levels = 0;
    // Level 0 is the current compilation. When nothing is found, *levels holds the length of the
    // chain and means nothing.
    for (compiler_state *c = Vesk_compiler; c; c = c->previous, ++*levels)
        if (c->fake_object == o) return c;
    return nullptr;
}

// The object being built `levels` compilations out, as calls made at run
// time: this_object(), then per level outwards function_object of
// object_program, which makes each level's program use its parent.
node_s *this_object_at(int levels) {
    node_s *n = make_efun_call_node("this_object", nullptr);
    compiler_state *c = Vesk_compiler;
    // The flags go on the programs that are stepped out of, not on the one reached. One level out
    // marks the current program and gives function_object(object_program(this_object())).
    for (int i = 0; i < levels; i++, c = c->previous) {
        c->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
        n = make_efun_call_node("function_object", make_efun_call_node("object_program", n));
    }
    return n;
}

// The elements of a multiset in order, as a new array.
array *multiset_elements(multiset *m) {
    array *a = real_allocate_array(multiset_sizeof(m), 0);
    int32_t n = 0;
    int32_t first = multiset_first(m);
    for (int32_t i = first; i >= 0 && n < a->size; i = multiset_next(m, i)) {
        svalue v = msnode_element(&multiset_nodes(m->msd)[i]);
        // The array owns its elements, so the copied value needs a reference of its own.
        add_ref_svalue(&v);
        a->item[n++] = v;
    }
    // The reference that multiset_first took on the nodes is given back only if it found a node,
    // and only after the loop has finished reading them.
    if (first >= 0) do_sub_msnode_ref(m);
    a->size = n;
    return a;
}
} // namespace

extern "C" {

node_s *make_node_from_value(const svalue *value) {
    switch (value->type) {
        case T_ARRAY: return make_node_from_array(value->u.array);
        case T_MAPPING: return make_node_from_mapping(value->u.mapping);
        case T_MULTISET: return make_node_from_multiset(value->u.multiset);
        case T_OBJECT:
        case T_FUNCTION: {
            // A callable of this subtype has no object to look up, so it becomes a plain constant.
            if (value->type == T_FUNCTION && value->subtype == SUBTYPE_CALLABLE) break;
            int levels;
            compiler_state *c = state_faked_by(value->u.object, &levels);
            if (!c) break;
            if (value->type == T_OBJECT) return this_object_at(levels);
            // The function's subtype is its identifier number. At level 0 it refers to the program
            // being compiled, while further out the program has to be named as well.
            return levels ? make_external_node(c->new_program, value->subtype) : make_identifier_node(value->subtype);
        }
    }
    return make_constant_node(value);
}

node_s *make_node_from_array(array *a) {
    if (a->size == 0) return make_efun_call_node("aggregate", nullptr);
    // Sizes 0 and 1 are settled first, so the tests below see at least two elements and may read
    // the first one freely.
    if (a->size == 1) return make_efun_call_node("aggregate", make_node_from_value(&a->item[0]));
    type_field kinds = array_fix_type_field(a);
    if (kinds == BIT_INT && all_plain_zeros(a)) return make_efun_call_node("allocate", make_int_node(a->size));
    // A mask has a single bit exactly when clearing its lowest bit leaves zero: 4 & 3 is 0, but 6
    // & 5 is 4. Three elements of 7 thus become allocate(3, 7).
    bool one_kind = kinds && !(kinds & (kinds - 1)) && (kinds & SINGLE_KIND_FILLS);
    if (one_kind && all_like_first(a))
        return make_efun_call_node(
            "allocate", make_node(F_ARG_LIST, make_int_node(a->size), make_node_from_value(&a->item[0])));
    if (values_are_constant(a->item, size_t(a->size), kinds, nullptr)) {
        svalue v = {T_ARRAY, 0, {.array = a}};
        return make_constant_node(&v);
    }
    // The list is built from the last element back, so it nests to the right, as in (a, (b, c)),
    // and keeps the array's order.
    node_s *list = make_node_from_value(&a->item[a->size - 1]);
    for (int32_t i = a->size - 2; i >= 0; i--) list = make_node(F_ARG_LIST, make_node_from_value(&a->item[i]), list);
    return make_efun_call_node("aggregate", list);
}

node_s *make_node_from_mapping(mapping *m) {
    mapping_fix_type_field(m);
    if (mapping_is_constant(m, nullptr)) {
        if (!m->data->size) return make_efun_call_node("aggregate_mapping", nullptr);
        svalue v = {T_MAPPING, 0, {.mapping = m}};
        return make_constant_node(&v);
    }
    array *keys = mapping_indices(m);
    array *values = mapping_values(m);
    // Keys and values go through the array builder separately. A mapping from the object being
    // compiled to 1 becomes mkmapping(aggregate(this_object()), aggregate(1)). The two arrays are
    // temporary and are released once their nodes exist.
    node_s *args = make_node(F_ARG_LIST, make_node_from_array(keys), make_node_from_array(values));
    free_array(keys);
    free_array(values);
    return make_efun_call_node("mkmapping", args);
}

node_s *make_node_from_multiset(multiset *m) {
    multiset_fix_type_field(m);
    if (multiset_values_are_constant(m, nullptr)) {
        if (!multiset_sizeof(m)) return make_efun_call_node("aggregate_multiset", nullptr);
        svalue v = {T_MULTISET, 0, {.multiset = m}};
        return make_constant_node(&v);
    }
    array *elements = multiset_elements(m);
    node_s *n = make_efun_call_node("mkmultiset", make_node_from_array(elements));
    free_array(elements);
    return n;
}
}
