/*
 * Computes mapping set operations by copying or reusing one operand and then walking the other's
 * entries, or, for the remaining words and for key arrays, by merging sorted key arrays and
 * rebuilding a mapping from the result list. Walks and merges work on arrays taken from the
 * operands beforehand, so a comparison method that changes a mapping cannot disturb the loop.
 * Arrays, order lists and results under construction are registered as error cleanups, which are
 * undone in the reverse order of their registration; temporaries are released there, while a
 * finished result is merely unregistered and handed to the caller.
 */
#include "values/mapping_sets.h"

#include "values/array.h"
#include "values/array_orders.h"
#include "values/array_sets.h"
#include "values/mapping.h"
#include "base/fatal.h"
#include "base/heap.h"
#include "runtime/error.h"

namespace {
// A mapping or array that a raising comparison must not leak.
struct guarded {
    onerror_entry cleanup;
};

// Returning m lets the allocation and its registration stand in one expression, with no step
// between them that could raise. The guarded record must stay in place until it is unset, because
// its address is what gets registered.
mapping *guard_mapping_result(guarded *g, mapping *m) {
    set_onerror(&g->cleanup, do_free_mapping, m);
    return m;
}

array *guard_array(guarded *g, array *a) {
    set_onerror(&g->cleanup, do_free_array, a);
    return a;
}

// The keys and values of a mapping, in the same order. The walks below go
// over these, not over the block: the `== methods they may call can change
// the mapping.
struct entries {
    array *keys;
    array *values;
    guarded gk, gv;
};

// The record is filled through a pointer, not returned by value, since the cleanups inside it are
// registered by address. The keys are guarded before the values are fetched, so a failure there
// still releases them.
void take_entries(entries *e, mapping *m) {
    e->keys = guard_array(&e->gk, mapping_indices(m));
    e->values = guard_array(&e->gv, mapping_values(m));
}

// Values go before keys, the reverse of take_entries, because error cleanups form a stack.
void drop_entries(entries *e) {
    call_and_unset_onerror(&e->gv.cleanup);
    call_and_unset_onerror(&e->gk.cleanup);
}

// The entries sorted by the set order of their keys.
void sort_entries(entries *e) {
    // Fewer than two keys are already in order. Otherwise both arrays get the same permutation,
    // which keeps value i paired with key i.
    if (e->keys->size < 2) return;
    INT_TYPE *order = get_set_order(e->keys);
    order_array(e->keys, order);
    order_array(e->values, order);
    dlfree(order);
}

bool has_key(mapping *m, const svalue *key) { return low_mapping_lookup(m, key) != nullptr; }

// Deletes the walked operand's keys from the result; with unless set, only
// those that are not in it.
void delete_keys(mapping *result, mapping *walked, mapping *unless) {
    // Walking the key array makes it possible for walked to be a mapping that shares entries with
    // result, as in intersection, where the result starts as a copy of b.
    entries e;
    take_entries(&e, walked);
    for (INT_TYPE i = 0; i < e.keys->size; i++)
        if (!unless || !has_key(unless, &e.keys->item[i])) map_delete(result, &e.keys->item[i]);
    drop_entries(&e);
}

// Inserts (overwriting) the walked operand's entries into the result; with
// unless set, only those whose keys are not in it.
void insert_entries(mapping *result, mapping *walked, mapping *unless) {
    entries e;
    take_entries(&e, walked);
    for (INT_TYPE i = 0; i < e.keys->size; i++)
        if (!unless || !has_key(unless, &e.keys->item[i]))
            low_mapping_insert(result, &e.keys->item[i], &e.values->item[i], MAPPING_INSERT_OVERWRITE);
    drop_entries(&e);
}

// Starting from b and deleting what a lacks makes the surviving keys and values b's own. With a =
// {1:x, 2:y} and b = {2:z, 3:w}, key 3 is deleted and {2:z} remains.
mapping *intersection(mapping *a, mapping *b) {
    if (!a->data->size || !b->data->size) return allocate_mapping(0);
    if (a->data == b->data) return reuse_or_copy_mapping(a);
    guarded g;
    mapping *r = guard_mapping_result(&g, copy_mapping(b));
    delete_keys(r, b, a);
    unset_onerror(&g.cleanup);
    return r;
}

mapping *difference(mapping *a, mapping *b) {
    if (!a->data->size || !b->data->size || !a->data->hashsize || !b->data->hashsize) return reuse_or_copy_mapping(a);
    if (a->data == b->data) return allocate_mapping(0);
    guarded g;
    mapping *r;
    // The smaller operand is the one walked. With 3 entries in a and 100 in b, three lookups in b
    // build the result; with the sizes swapped, three deletions from a copy of a do.
    if (a->data->size < b->data->size) {
        r = guard_mapping_result(&g, allocate_mapping(a->data->size));
        insert_entries(r, a, b);
    } else {
        r = guard_mapping_result(&g, reuse_or_copy_mapping(a));
        delete_keys(r, b, nullptr);
    }
    unset_onerror(&g.cleanup);
    return r;
}

mapping *symmetric_difference(mapping *a, mapping *b) {
    if (!a->data->size) return reuse_or_copy_mapping(b);
    if (!b->data->size) return reuse_or_copy_mapping(a);
    if (a->data == b->data) return allocate_mapping(0);
    // On equal sizes b is big and a is walked.
    mapping *big = a->data->size > b->data->size ? a : b, *walked = big == a ? b : a;
    guarded g;
    mapping *r = guard_mapping_result(&g, reuse_or_copy_mapping(big));
    entries e;
    take_entries(&e, walked);
    for (INT_TYPE i = 0; i < e.keys->size; i++) {
        const svalue *key = &e.keys->item[i];
        // The test may read big even when r is that same mapping: the walked keys differ from each
        // other, so an earlier step has not added or removed the key now being tested.
        if (has_key(big, key)) map_delete(r, key);
        else low_mapping_insert(r, key, &e.values->item[i], MAPPING_INSERT_OVERWRITE);
    }
    drop_entries(&e);
    unset_onerror(&g.cleanup);
    return r;
}

// Both branches let b win while walking the smaller side. For a = {1:x, 2:y} and b = {2:z}, b is
// written over a copy of a, giving {1:x, 2:z}. When b is at least as large, a's entries are added
// to a copy of b, but just for keys b lacks.
mapping *mapping_union(mapping *a, mapping *b) {
    if (!a->data->size) return reuse_or_copy_mapping(b);
    if (!b->data->size || a->data == b->data) return reuse_or_copy_mapping(a);
    guarded g;
    mapping *r;
    if (b->data->size < a->data->size) {
        r = guard_mapping_result(&g, reuse_or_copy_mapping(a));
        insert_entries(r, b, nullptr);
    } else {
        r = guard_mapping_result(&g, reuse_or_copy_mapping(b));
        insert_entries(r, a, b);
    }
    unset_onerror(&g.cleanup);
    return r;
}

// The mapping of the merge's result list over a key side and a value side.
mapping *zip_mapping(array *ka, array *kb, array *va, array *vb, const INT_TYPE *list) {
    guarded gk, gv;
    array *keys = guard_array(&gk, array_zip(ka, kb, list));
    array *values = guard_array(&gv, array_zip(va, vb, list));
    mapping *r = mkmapping(keys, values);
    call_and_unset_onerror(&gv.cleanup);
    call_and_unset_onerror(&gk.cleanup);
    return r;
}
// The set operation of any word through the merge of the sorted keys.
mapping *sorted_merge(mapping *a, mapping *b, INT_TYPE word) {
    entries x, y;
    take_entries(&x, a);
    sort_entries(&x);
    take_entries(&y, b);
    sort_entries(&y);
    guarded gl;
    // Both key arrays must be sorted by now. The list is a plain heap block, hence dlfree as its
    // cleanup.
    INT_TYPE *list = merge_sorted_arrays(x.keys, y.keys, word);
    set_onerror(&gl.cleanup, dlfree, list);
    mapping *r = zip_mapping(x.keys, y.keys, x.values, y.values, list);
    call_and_unset_onerror(&gl.cleanup);
    drop_entries(&y);
    drop_entries(&x);
    return r;
}

} // namespace

extern "C" {

mapping *merge_mappings(mapping *a, mapping *b, INT_TYPE word) {
    switch (word) {
        case SET_OP_INTERSECTION_B: return intersection(a, b);
        case SET_OP_DIFFERENCE: return difference(a, b);
        case SET_OP_SYMMETRIC_DIFFERENCE: return symmetric_difference(a, b);
        case SET_OP_UNION: return mapping_union(a, b);
    }
    return sorted_merge(a, b, word);
}

mapping *merge_mapping_array_ordered(mapping *m, array *keys, INT_TYPE word) {
    if (word != SET_OP_INTERSECTION_B && word != SET_OP_DIFFERENCE)
        Vesk_fatal("merge_mapping_array on other than AND or SUB\n");
    entries e;
    take_entries(&e, m);
    sort_entries(&e);
    guarded gl;
    mapping *r;
    // The word picks survivors from the second operand, so m's keys go second and its values with
    // them. The key array fills the unused first value side, as no value is taken from there.
    if (word == SET_OP_INTERSECTION_B) {
        INT_TYPE *list = merge_sorted_arrays(keys, e.keys, word);
        set_onerror(&gl.cleanup, dlfree, list);
        r = zip_mapping(keys, e.keys, keys, e.values, list);
    } else {
        // Here survivors come from the first operand, so m moves to that side.
        INT_TYPE *list = merge_sorted_arrays(e.keys, keys, word);
        set_onerror(&gl.cleanup, dlfree, list);
        r = zip_mapping(e.keys, keys, e.values, keys, list);
    }
    call_and_unset_onerror(&gl.cleanup);
    drop_entries(&e);
    return r;
}

mapping *merge_mapping_array_unordered(mapping *m, array *keys, INT_TYPE word) {
    // An array of zero or one keys is sorted already. A longer one is sorted into a guarded copy,
    // leaving the caller's array in its order.
    if (keys->size < 2) return merge_mapping_array_ordered(m, keys, word);
    guarded go, gs;
    INT_TYPE *order = get_set_order(keys);
    set_onerror(&go.cleanup, dlfree, order);
    array *sorted = guard_array(&gs, reorder_and_copy_array(keys, order));
    mapping *r = merge_mapping_array_ordered(m, sorted, word);
    call_and_unset_onerror(&gs.cleanup);
    call_and_unset_onerror(&go.cleanup);
    return r;
}

mapping *add_mappings(svalue *slots, INT_TYPE n) {
    INT_TYPE total = 0;
    for (INT_TYPE i = 0; i < n; i++) total += slots[i].u.mapping->data->size;
    if (!total) return allocate_mapping(0);
    // The search ends because a nonzero total means some operand has entries.
    INT_TYPE first = 0;
    while (!slots[first].u.mapping->data->size) first++;
    mapping *x = slots[first].u.mapping;
    mapping *r;
    INT_TYPE from = first;
    // A weak first operand is neither copied nor reused; its entries are inserted into a new
    // mapping, starting from first itself.
    if (x->data->flags & VESK_WEAK_BOTH) {
        r = allocate_mapping(map_slots(total));
    } else if (total == x->data->size) {
        return copy_mapping(x);
    } else if (x->refs != 1 || x->data->hardlinks) {
        r = allocate_mapping(map_slots(total));
    } else {
        r = x;
        // The slot keeps its reference and the result needs one of its own. Its entries are
        // already in place, so the walk starts at the next slot.
        x->refs++;
        from = first + 1;
    }
    guarded g;
    guard_mapping_result(&g, r);
    for (INT_TYPE i = from; i < n; i++) {
        entries e;
        take_entries(&e, slots[i].u.mapping);
        for (INT_TYPE k = 0; k < e.keys->size; k++)
            low_mapping_insert(r, &e.keys->item[k], &e.values->item[k], MAPPING_INSERT_REPLACE_KEY);
        drop_entries(&e);
    }
    unset_onerror(&g.cleanup);
    return r;
}
}
