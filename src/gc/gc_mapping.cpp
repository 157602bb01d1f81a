/*
 * Takes mappings through the collector's passes and visits them for reference and memory counting.
 * Check reports the references held in entries, mark and cycle check follow them, and the free
 * pass empties what is garbage. Mark and cycle check share one walk over the entries,
 * follow_block, and differ only in the routines that an entry_pass supplies. That walk may remove
 * entries from a stable block, while a block with other holders keeps them all. Check must come
 * before mark, which reads what the markers learned from it.
 */
#include "gc/gc_mapping.h"

#include "values/array.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_lists_internal.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "values/mapping.h"
#include "gc/gc_markers_internal.h"

namespace {
// The kind that visit_enter reports for a mapping's block.
constexpr int MAPPING_DATA_KIND = 10001;

bool holds_collectable(const mapping_data *md) {
    return (md->ind_types | md->val_types) & BIT_CYCLIC;
}

bool is_stable(const mapping_data *md) {
    return md->refs == md->hardlinks + 1;
}

void move_in_front(mapping *m) {
    gc_move_in_front(m, first_mapping, gc_internal_mapping, gc_mark_mapping_pos);
}

// Takes out an entry whose key and value are gone: its record goes to the
// head of the free list.
void remove_entry(mapping_data *md, keypair *k, uint32_t *link) {
    *link = k->next;
    k->ind = {T_FREE, 0, {.ptr = nullptr}};
    k->val = {T_FREE, 0, {.ptr = nullptr}};
    k->next = md->free_list;
    md->free_list = mapping_entry_number(md, k);
    md->size--;
}

// How a pass follows the entries of a block: the strong and weak routines of
// the values, and the clearing of a key in a block whose values are weak.
struct entry_pass {
    type_field (*strong)(svalue *s, size_t n);
    type_field (*weak)(svalue *s, size_t n);
    int (*clear_key_of_weak_value)(svalue *s);
};
const entry_pass mark_pass = {real_gc_mark_svalues, gc_mark_weak_values, gc_clear_weak_value};
const entry_pass cycle_check_pass = {real_gc_cycle_check_svalues, gc_cycle_check_weak_values,
                                     gc_clear_destructed_value};

// Follows an entry of a stable block; false when the entry must go, with
// its remaining side released.
bool follow_stable_entry(const entry_pass &pass, keypair *k, int weak) {
    // A nonzero result means that the side passed in is gone. A break is taken when the key is
    // gone and the value still has to be released; the inner returns of false have lost the value
    // and release the key themselves.
    switch (weak) {
        case 0:
            if (pass.strong(&k->ind, 1)) break;
            pass.strong(&k->val, 1);
            return true;
        case VESK_WEAK_INDICES:
            if (pass.weak(&k->ind, 1)) break;
            pass.strong(&k->val, 1);
            return true;
        case VESK_WEAK_VALUES:
            if (gc_clear_destructed_value(&k->ind)) break;
            if (pass.weak(&k->val, 1)) {
                gc_free_value(&k->ind);
                return false;
            }
            // The key is followed only once the value has survived, since following it earlier
            // would keep things alive for an entry that is then removed.
            pass.strong(&k->ind, 1);
            return true;
        case VESK_WEAK_BOTH:
            if (pass.clear_key_of_weak_value(&k->ind)) break;
            if (pass.weak(&k->val, 1)) {
                gc_free_value(&k->ind);
                return false;
            }
            pass.weak(&k->ind, 1);
            return true;
    }
    gc_free_value(&k->val);
    return false;
}

void follow_stable_block(const entry_pass &pass, mapping_data *md) {
    int weak = md->flags & VESK_WEAK_BOTH;
    type_field ind = 0, val = 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        uint32_t *link = &mapping_hash(md)[e];
        while (keypair *k = mapping_entry(md, *link)) {
            if (!follow_stable_entry(pass, k, weak)) {
                // Removal stores the next entry's number in *link, so link stays put and the loop
                // reads the successor from it.
                remove_entry(md, k, link);
                continue;
            }
            ind |= type_field_of(k->ind.type);
            val |= type_field_of(k->val.type);
            link = &k->next;
        }
    }
    // The masks were collected after each entry was followed, so they describe just what remains.
    // An emptied block gets 0, and holds_collectable then lets later passes skip it.
    md->ind_types = ind;
    md->val_types = val;
}

// A block that others hold too: nothing is removed.
void follow_shared_block(const entry_pass &pass, mapping_data *md) {
    type_field val = 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            // A key that refers to a destructed object is left alone, because following it could
            // clear it under the block's other holders. The key mask therefore stands, and only
            // the value mask is rebuilt.
            if (!gc_refers_to_destructed(&k->ind)) pass.strong(&k->ind, 1);
            pass.strong(&k->val, 1);
            val |= type_field_of(k->val.type);
        }
    }
    md->val_types = val;
}

void follow_block(const entry_pass &pass, mapping_data *md) {
    if (is_stable(md))
        follow_stable_block(pass, md);
    else
        follow_shared_block(pass, md);
}

void visit_side(svalue *v, int ref_type, void *extra) {
    real_visit_svalues(v, 1, ref_type, extra);
}
} // namespace

extern "C" {

mapping *gc_internal_mapping;
mapping *gc_mark_mapping_pos;

size_t gc_touch_all_mappings(void) {
    mapping *m = first_mapping;
    if (!m) return 0;
    if (m->prev) Vesk_fatal("Error in mapping link list.\n");
    size_t n = 0;
    for (; m; m = m->next) {
        debug_gc_touch(m);
        n++;
        if (m->next && m->next->prev != m) Vesk_fatal("Error in mapping link list.\n");
    }
    return n;
}

void gc_check_all_mappings(void) {
    for (mapping *m = first_mapping; m; m = m->next) gc_check_mapping(m);
}

void gc_check_mapping(mapping *m) {
    mapping_data *md = m->data;
    if (!holds_collectable(md)) return;
    real_gc_check(md);
    if (get_gc_marker(md)->refs > 1) return; // reported by another mapping sharing it
    // Weakness counts only for a stable block, to match follow_block, which treats both sides of
    // entries in other blocks as strong references.
    int weak = is_stable(md) ? md->flags & VESK_WEAK_BOTH : 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            if (weak & VESK_WEAK_INDICES)
                gc_check_weak_values(&k->ind, 1);
            else
                real_gc_check_svalues(&k->ind, 1);
            if (weak & VESK_WEAK_VALUES)
                gc_check_weak_values(&k->val, 1);
            else
                real_gc_check_svalues(&k->val, 1);
        }
    }
}

void gc_mark_all_mappings(void) {
    gc_mark_mapping_pos = gc_internal_mapping;
    while (mapping *m = gc_mark_mapping_pos) {
        // The cursor moves on before the mark, which may move m to the front of the list and so
        // change its next pointer.
        gc_mark_mapping_pos = m->next;
        gc_marker *marker = find_gc_marker(m);
        if (!marker || !(marker->flags & GC_NOT_REFERENCED)) gc_mark_mapping(m);
    }
}

void gc_mark_mapping(mapping *m) {
    if (!gc_mark_thing(m)) return;
    move_in_front(m);
    mapping_data *md = m->data;
    // The block has a marker of its own, so of several mappings sharing it only the first follows
    // its entries. It is marked even when it holds nothing collectable.
    if (!gc_mark_thing(md) || !holds_collectable(md)) return;
    follow_block(mark_pass, md);
}

void gc_cycle_check_all_mappings(void) {
    for (mapping *m = gc_internal_mapping; m; m = m->next) {
        gc_cycle_check_mapping(m, 0);
        // Empties the frame stack before the next mapping is entered; otherwise that one would be
        // taken as referenced by the frame left on top.
        gc_cycle_run_queue();
    }
}

void gc_cycle_check_mapping(mapping *m, int weak) {
    gc_marker *marker = get_gc_marker(m);
    if ((marker->flags & GC_MARKED) || !gc_cycle_enter(m, marker, weak)) return;
    // The block gets no frame, so each mapping that shares it follows its entries for itself.
    if (holds_collectable(m->data)) follow_block(cycle_check_pass, m->data);
}

void gc_zap_weak_refs_in_mappings(void) {
    gc_mark_mapping_pos = first_mapping;
    while (gc_weak_ref_count && gc_mark_mapping_pos != gc_internal_mapping) {
        mapping *m = gc_mark_mapping_pos;
        gc_mark_mapping_pos = m->next;
        gc_mark_mapping(m);
    }
    call_queue_discard(&gc_mark_queue);
}

size_t gc_free_unreferenced_mappings(void) {
    size_t walked = 0;
    mapping *m = gc_internal_mapping;
    while (m) {
        walked++;
        if (!gc_is_garbage(m)) {
            m = m->next;
            continue;
        }
        mapping_data *md = m->data;
        // The mapping gets an empty block first, so anything that reaches it while the old
        // contents are released finds no entries.
        init_mapping_data(0, m, 0);
        // A shared block loses this mapping's hard link along with its reference: from refs 3 and
        // hardlinks 2 it goes to 2 and 1, and stays stable.
        if (md->hardlinks) {
            md->hardlinks--;
            md->valrefs--;
        }
        free_mapping_data(md);
        m = gc_release_keeping_next<mapping, free_mapping, free_mapping>(m, &walked);
    }
    return walked;
}

void visit_mapping(void *thing, int action, void *extra) {
    mapping *m = static_cast<mapping *>(thing);
    visit_enter(m, T_MAPPING, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += sizeof(mapping);
    visit_ref(m->data, REF_TYPE_INTERNAL, visit_mapping_data, extra);
    visit_leave(m, T_MAPPING, extra);
}

void visit_mapping_data(void *block, int action, void *extra) {
    mapping_data *md = static_cast<mapping_data *>(block);
    visit_enter(md, MAPPING_DATA_KIND, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES)
        mc_counted_bytes += mapping_data_size(size_t(md->hashsize), size_t(md->num_keypairs));
    type_field followed = (action & VISIT_COMPLEX_ONLY) ? BIT_CYCLIC : BIT_COUNTED;
    // The masks decide for the whole block: if one entry's type matches, both sides of every entry
    // are visited.
    if (!(action & VISIT_NO_REFS) && ((md->ind_types | md->val_types) & followed)) {
        int key_ref = (md->flags & VESK_WEAK_INDICES) ? REF_TYPE_WEAK : 0;
        int value_ref = (md->flags & VESK_WEAK_VALUES) ? REF_TYPE_WEAK : 0;
        for (INT_TYPE e = 0; e < md->hashsize; e++) {
            for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
                visit_side(&k->ind, key_ref, extra);
                visit_side(&k->val, value_ref, extra);
            }
        }
    }
    visit_leave(md, MAPPING_DATA_KIND, extra);
}
}
