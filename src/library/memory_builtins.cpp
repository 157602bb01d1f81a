/*
 * Reports the memory used by the whole system and by one object. f__memory_usage pushes keys and
 * numbers from the allocator, the table of counting functions and the registered callbacks, then
 * folds them into one mapping. f__size_object adds an object's own storage to the shares of its
 * variables, where low_size_svalue and container_share call each other to walk nested containers.
 * Dividing by the reference count spreads a value over its holders. One seen mapping lasts for the
 * whole walk: it ends cycles and gives later visits the share already worked out.
 */
#include "library/memory_builtins.h"

#include "base/fatal.h"
#include "base/heap.h"
#include "compiler/syntax_tree.h"
#include "gc/gc.h"
#include "gc/gc_array.h"
#include "gc/gc_cycle.h"
#include "gc/gc_markers.h"
#include "io/fd_callback_box.h"
#include "classes/linked_list.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

namespace {

// A counting function of one kind of record and the keys of its count and
// bytes. The kinds without records here count nothing.
struct record_kind {
    const char *count_key;
    const char *bytes_key;
    void (*count)(size_t *num, size_t *bytes);
};

// Sets both outputs, because f__memory_usage passes uninitialised variables and pushes whatever is
// in them afterwards.
void count_nothing(size_t *num, size_t *bytes) { *num = *bytes = 0; }

constexpr record_kind record_kinds[] = {
    {"num_arrays", "array_bytes", count_memory_in_arrays},
    {"num_ba_mixed_frames", "ba_mixed_frame_bytes", count_memory_in_ba_mixed_frames},
    {"num_callables", "callable_bytes", count_memory_in_callables},
    {"num_callbacks", "callback_bytes", count_memory_in_callbacks},
    {"num_catch_contexts", "catch_context_bytes", count_memory_in_catch_contexts},
    {"num_compat_cb_boxs", "compat_cb_box_bytes", count_memory_in_compat_cb_boxes},
    {"num_destroy_called_marks", "destroy_called_mark_bytes", count_memory_in_destroy_called_marks},
    {"num_gc_rec_frames", "gc_rec_frame_bytes", count_memory_in_gc_rec_frames},
    {"num_mappings", "mapping_bytes", count_memory_in_mappings},
    {"num_markers", "marker_bytes", count_memory_in_markers},
    {"num_mc_markers", "mc_marker_bytes", count_nothing},
    {"num_multisets", "multiset_bytes", count_memory_in_multisets},
    {"num_node_ss", "node_s_bytes", count_memory_in_node_ss},
    {"num_objects", "object_bytes", count_memory_in_objects},
    {"num_vesk_frames", "vesk_frame_bytes", count_memory_in_vesk_frames},
    {"num_vesk_list_nodes", "vesk_list_node_bytes", count_memory_in_vesk_list_nodes},
    {"num_vesk_types", "vesk_type_bytes", count_memory_in_vesk_types},
    {"num_programs", "program_bytes", count_memory_in_programs},
    {"num_short_vesk_strings", "short_vesk_string_bytes", count_memory_in_short_vesk_strings},
    {"num_strings", "string_bytes", count_memory_in_strings},
};

void push_pair(const char *key, size_t value) {
    push_text(key);
    push_int64(INT64(value));
}

// The share of a container, entered in seen before its contents are
// walked so that a cycle counts it once.
size_t container_share(const svalue *v, mapping *seen) {
    // While the container is still being walked the stored number is the provisional 1, afterwards
    // its real share.
    if (svalue *known = low_mapping_lookup(seen, v)) return size_t(known->u.integer);
    // The count before seen holds the container as a key.
    size_t refs = size_t(*v->u.refs);
    // For example, an array with two references whose one item is itself gets 36 + 8 + 1 = 45, the
    // last 1 read from this entry, and dividing by two leaves a share of 22.
    svalue one = {T_INT, 0, {.integer = 1}};
    mapping_insert(seen, v, &one);
    size_t size = 0;
    switch (v->type) {
    case T_ARRAY: {
        array *a = v->u.array;
        size = 36;
        for (INT_TYPE i = 0; i < a->size; i++) size += 8 + low_size_svalue(&a->item[i], seen);
        break;
    }
    case T_MAPPING: {
        mapping_data *md = v->u.mapping->data;
        // Free slots are the pairs not used yet plus those on the free list; they cost 24 bytes
        // like a used pair but have no contents to follow.
        size_t free_slots = size_t(md->num_keypairs - md->used_keypairs);
        for (keypair *k = mapping_entry(md, md->free_list); k; k = mapping_next(md, k)) free_slots++;
        size = 4 * size_t(md->hashsize) + 36 + 24 * free_slots;
        for (int32_t b = 0; b < md->hashsize; b++)
            for (keypair *k = mapping_chain(md, b); k; k = mapping_next(md, k))
                size += 24 + low_size_svalue(&k->ind, seen) + low_size_svalue(&k->val, seen);
        // Several mappings can share one data block, so its size, contents included, is split
        // among them: one hard link halves it. The 16 bytes stay outside the division.
        size = size / size_t(md->hardlinks + 1) + 16;
        break;
    }
    case T_MULTISET:
        // Elements count a flat 16 bytes each; unlike array items, what they refer to is not
        // followed.
        size = 84 + 16 * size_t(multiset_sizeof(v->u.multiset));
        break;
    }
    size /= refs;
    svalue share = {T_INT, 0, {.integer = INT_TYPE(size)}};
    // Replaces the provisional 1, so that another holder of the same container adds the same
    // share.
    mapping_insert(seen, v, &share);
    return size;
}

} // namespace

extern "C" {

callback_list memory_usage_callbacks;

callback *add_memory_usage_callback(callback_func *call, void *arg, callback_func *free_func) {
    return debug_add_to_callback(&memory_usage_callbacks, call, arg, free_func);
}

void f__memory_usage(int args) {
    // The arguments are dropped first so that base marks the first key; the mapping is made of
    // what lies from there up.
    pop_n_elems(args);
    svalue *base = Vesk_sp();
    struct mallinfo mi;
    dlmallinfo(&mi);
    push_pair("num_malloc_blocks", mi.hblks + 1);
    push_pair("malloc_block_bytes", mi.hblkhd + mi.arena);
    push_pair("num_malloc", mi.ordblks + mi.smblks);
    push_pair("malloc_bytes", mi.uordblks + (mi.smblks ? mi.usmblks : 0));
    push_pair("num_free_blocks", 1);
    push_pair("free_block_bytes", mi.fsmblks + mi.fordblks);
    for (const record_kind &kind : record_kinds) {
        size_t num, bytes;
        kind.count(&num, &bytes);
        push_pair(kind.count_key, num);
        push_pair(kind.bytes_key, bytes);
    }
    // Each callback has to leave complete key and value pairs, as f_aggregate_mapping takes
    // whatever they push.
    low_call_callback(&memory_usage_callbacks, nullptr);
    f_aggregate_mapping(Vesk_sp() - base);
}

size_t low_size_svalue(const svalue *v, mapping *seen) {
    switch (v->type) {
    case T_STRING: {
        vesk_string *s = v->u.string;
        // A short string has a flat size. Otherwise 100 characters of width shift 1 take 28 + 200
        // = 228 bytes, or 114 for each of two references.
        size_t size = (s->flags & STR_IS_SHORT) ? 44 : 28 + (size_t(s->len) << s->size_shift);
        return size / size_t(s->refs);
    }
    case T_ARRAY:
    case T_MAPPING:
    case T_MULTISET:
        return seen ? container_share(v, seen) : 0;
    default:
        // Objects, functions and programs count nothing, so the walk does not spread into other
        // objects.
        return 0;
    }
}

void f__size_object(int args) {
    svalue *a = Vesk_sp() - args;
    if (args < 1 || a->type != T_OBJECT) Vesk_error("Expected an object as argument\n");
    object *o = a->u.object;
    program *p = o->prog;
    if (!p) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    size_t size = size_t(p->storage_size) + 24;
    int lfun = lookup_lfun(p, LFUN__SIZE_OBJECT);
    if (lfun >= 0) {
        // The object can report further bytes through this method; a result that is not an integer
        // is ignored.
        mega_apply(APPLY_LOW, 0, o, lfun);
        if (Vesk_sp()[-1].type == T_INT) size += size_t(Vesk_sp()[-1].u.integer);
        pop_stack();
    }
    mapping *seen = allocate_mapping(8);
    onerror_entry release;
    // seen is not on the stack, so this entry frees it if the walk raises; call_and_unset_onerror
    // does the same on the normal path.
    set_onerror(&release, do_free_mapping, seen);
    for (int ref = 0; ref < p->num_identifier_references; ref++) {
        identifier *id = ID_FROM_INT(p, ref);
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE ||
            id->run_time_type == VESK_T_GET_SET)
            continue;
        svalue value;
        // Takes a reference besides the variable's own. An array held by this variable alone thus
        // shows 2; lowering that to 1 makes it count in full, and the count must be raised again
        // before free_svalue gives the reading's reference back.
        low_object_index_no_free(&value, o, ref);
        // The reference this reading holds is not the value's own.
        if (refcounted_type(value.type)) --*value.u.refs;
        size += low_size_svalue(&value, seen);
        if (refcounted_type(value.type)) ++*value.u.refs;
        free_svalue(&value);
    }
    call_and_unset_onerror(&release);
    pop_n_elems(args);
    push_int64(INT64(size));
}
}
