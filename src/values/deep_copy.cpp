/*
 * Copies runs of values, sharing the plain ones and rebuilding containers. The run copier and the
 * container copiers call each other once per nesting level and pass along one mapping from
 * originals to copies, which ends cycles and keeps shared parts shared. Half-built results are
 * registered as error cleanups until they are handed to the caller.
 */
#include "values/deep_copy.h"

#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
// Kinds whose values may hold references, so that containers holding them
// may form cycles or need their contents copied.
constexpr type_field REFERRING_KINDS =
    BIT_ARRAY | BIT_MAPPING | BIT_MULTISET | BIT_OBJECT | BIT_FUNCTION | BIT_PROGRAM;

bool is_container(int type) { return type == T_ARRAY || type == T_MAPPING || type == T_MULTISET; }

// Reads the masks as stored, without looking at the contents. The default case is a multiset,
// since only containers are passed in.
type_field contained_kinds(const svalue *v) {
    switch (v->type) {
        case T_ARRAY: return v->u.array->type_field;
        case T_MAPPING: return v->u.mapping->data->ind_types | v->u.mapping->data->val_types;
        default: return v->u.multiset->msd->ind_types;
    }
}

void record_copy(mapping *done, svalue original, svalue copy) {
    if (done) low_mapping_insert(done, &original, &copy, MAPPING_INSERT_OVERWRITE);
}

svalue copy_container(const svalue *v, mapping *done) {
    // Deep data recurses once a level: an error, not a crash, past the stack.
    check_c_stack(1024);
    switch (v->type) {
        case T_ARRAY: return {T_ARRAY, 0, {.array = copy_array_recursively(v->u.array, done)}};
        case T_MAPPING: return {T_MAPPING, 0, {.mapping = copy_mapping_recursively(v->u.mapping, done)}};
        default: return {T_MULTISET, 0, {.multiset = multiset_deep_copy(v->u.multiset, done)}};
    }
}
} // namespace

extern "C" {

void copy_svalues_recursively_no_free(svalue *to, const svalue *from, size_t n, mapping *done) {
    mapping *own = nullptr;
    onerror_entry cleanup;
    for (size_t i = 0; i < n; i++) {
        const svalue *v = &from[i];
        if (!is_container(v->type)) {
            to[i] = *v;
            add_ref_svalue(&to[i]);
            continue;
        }
        if (done) {
            if (const svalue *seen = low_mapping_lookup(done, v)) {
                to[i] = *seen;
                add_ref_svalue(&to[i]);
                continue;
            }
        } else if (contained_kinds(v) & REFERRING_KINDS) {
            // Made only for a container that could lead back to itself, which an array of integers
            // cannot. As done stays set, later values of this run use the same mapping.
            own = done = allocate_mapping(i + 1 < n ? 1 : 0);
            set_onerror(&cleanup, do_free_mapping, own);
        }
        to[i] = copy_container(v, done);
    }
    // Only the call that made the mapping frees it; nested calls receive it as done and leave own
    // null.
    if (own) call_and_unset_onerror(&cleanup);
}

array *copy_array_recursively(array *a, mapping *done) {
    // This needs no record in done: meeting the array again gives the same shared array with one
    // more reference.
    if (!a->size) {
        array *e = (a->flags & ARRAY_FLAG_WEAK) ? &weak_empty_array : &empty_array;
        e->refs++;
        return e;
    }
    array *r = allocate_array(a->size);
    onerror_entry cleanup;
    set_onerror(&cleanup, do_free_array, r);
    // Recorded before the contents, so that if a holds itself, the lookup for that element finds r
    // instead of recursing again.
    record_copy(done, {T_ARRAY, 0, {.array = a}}, {T_ARRAY, 0, {.array = r}});
    r->flags = uint16_t(a->flags & ~ARRAY_FLAG_LVALUES);
    // The slots hold integers, which need no release.
    copy_svalues_recursively_no_free(r->item, a->item, size_t(a->size), done);
    // Copying keeps the kind of each value, so the original's mask fits.
    r->type_field = a->type_field;
    unset_onerror(&cleanup);
    return r;
}

mapping *copy_mapping_recursively(mapping *m, mapping *done) {
    mapping_data *md = m->data;
    if (!((md->ind_types | md->val_types) & REFERRING_KINDS)) {
        mapping *r = copy_mapping(m);
        record_copy(done, {T_MAPPING, 0, {.mapping = m}}, {T_MAPPING, 0, {.mapping = r}});
        return r;
    }
    mapping *r = allocate_mapping(map_slots(md->size));
    onerror_entry cleanup;
    set_onerror(&cleanup, do_free_mapping, r);
    record_copy(done, {T_MAPPING, 0, {.mapping = m}}, {T_MAPPING, 0, {.mapping = r}});
    mapping_set_flags(r, md->flags);
    // The entries as arrays, so that the walk does not depend on the block.
    array *keys = mapping_indices(m);
    onerror_entry keys_cleanup;
    set_onerror(&keys_cleanup, do_free_array, keys);
    array *values = mapping_values(m);
    onerror_entry values_cleanup;
    set_onerror(&values_cleanup, do_free_array, values);
    custom_check_stack(2, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), 2L);
    for (INT_TYPE i = 0; i < keys->size; i++) {
        // The pair sits on the evaluator stack, so that a finished key is not held only by a C
        // local if copying its value throws. The zeros are integers, which can be overwritten
        // without a release.
        push_int(0);
        push_int(0);
        svalue *pair = Vesk_sp() - 2;
        copy_svalues_recursively_no_free(&pair[0], &keys->item[i], 1, done);
        copy_svalues_recursively_no_free(&pair[1], &values->item[i], 1, done);
        // Hashes of containers follow their serials, and a copied container key is a new
        // container, so entries are inserted afresh instead of keeping their old buckets.
        low_mapping_insert(r, &pair[0], &pair[1], MAPPING_INSERT_REPLACE_KEY);
        pop_n_elems(2);
    }
    // Cleanups end in the reverse of the order they were set. The two arrays are freed here, while
    // r is only unregistered because the caller gets it.
    call_and_unset_onerror(&values_cleanup);
    call_and_unset_onerror(&keys_cleanup);
    unset_onerror(&cleanup);
    return r;
}
}
