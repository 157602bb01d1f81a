/*
 * Searches values for an object whose list link points to itself, going down through arrays,
 * mappings and multisets by mutual recursion. The container tests hand their contents to
 * values_are_constant, which comes back for nested containers with a chain one link longer. The
 * first such object found ends the whole search with 0.
 */
#include "values/constancy.h"

#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/callable.h"
#include "program/object.h"

namespace {
// Kinds other than integers, floats and strings.
constexpr type_field KINDS_TO_SEARCH = 0xbffc;

// The chain holds only the containers around the current one, so in ({x, x}) an array x is
// searched twice.
bool on_chain(const void *container, const constant_chain *chain) {
    for (; chain; chain = chain->next)
        if (chain->container == container) return true;
    return false;
}

// A container value: 1 when on the chain, else its own test with the
// chain extended by it.
int container_is_constant(const svalue *v, const constant_chain *chain) {
    if (on_chain(v->u.ptr, chain)) return 1;
    const constant_chain link = {chain, v->u.ptr};
    switch (v->type) {
        case T_ARRAY: return array_is_constant(v->u.array, &link);
        case T_MAPPING: return mapping_is_constant(v->u.mapping, &link);
        default: return multiset_values_are_constant(v->u.multiset, &link);
    }
}

bool is_node_element(const msnode *n) { return n->rb.flags != MSNODE_DELETED && n->rb.flags != MSNODE_FREE; }
} // namespace

extern "C" {

int values_are_constant(const svalue *s, size_t n, ::type_field kinds, const constant_chain *chain) {
    // The mask may name kinds that do not occur, but a kind left out could hide an object.
    if (!(kinds & KINDS_TO_SEARCH)) return 1;
    for (size_t i = 0; i < n; i++) {
        const svalue *v = &s[i];
        switch (v->type) {
            case T_FUNCTION:
                // A callable has no object in u, so the test below must not read one.
                if (v->subtype == SUBTYPE_CALLABLE) break;
                [[fallthrough]];
            case T_OBJECT:
                if (v->u.object->next == v->u.object) return 0;
                break;
            case T_ARRAY: case T_MAPPING: case T_MULTISET:
                if (!container_is_constant(v, chain)) return 0;
                break;
        }
    }
    return 1;
}

int array_is_constant(array *a, const constant_chain *chain) {
    return values_are_constant(a->item, size_t(a->size), array_fix_type_field(a), chain);
}

int mapping_is_constant(mapping *m, const constant_chain *chain) {
    mapping_data *md = m->data;
    if (!((md->ind_types | md->val_types) & KINDS_TO_SEARCH)) return 1;
    for (INT_TYPE b = 0; b < md->hashsize; b++) {
        for (keypair *k = mapping_chain(md, b); k; k = mapping_next(md, k)) {
            // With string keys and array values, the call for the key returns at once on its mask
            // while the value is searched.
            if (!values_are_constant(&k->ind, 1, md->ind_types, chain)) return 0;
            if (!values_are_constant(&k->val, 1, md->val_types, chain)) return 0;
        }
    }
    return 1;
}

int multiset_values_are_constant(multiset *m, const constant_chain *chain) {
    multiset_data *md = m->msd;
    if (!(md->ind_types & KINDS_TO_SEARCH)) return 1;
    // The walk covers the allocated nodes, as deleted and free ones can lie between elements.
    for (int32_t i = 0; i < md->allocsize; i++) {
        const msnode *n = &multiset_nodes(md)[i];
        if (!is_node_element(n)) continue;
        svalue v = msnode_element(n);
        if (!values_are_constant(&v, 1, md->ind_types, chain)) return 0;
    }
    return 1;
}
}
