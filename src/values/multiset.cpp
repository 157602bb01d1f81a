/*
 * Manages the records and node blocks of multisets: allocation, sharing, copying, growth,
 * compaction and release. A change goes through one of the prepare functions, which first give the
 * multiset an unshared block and then may move it, so block pointers must be read again from the
 * record afterwards. While node references are outstanding, removed nodes stay marked as deleted
 * at the head of the free list and count in size; once the references are gone they become free
 * nodes and the block may shrink. Moving a block means relocating the pointers inside its nodes or
 * rebuilding the tree from the elements in order.
 */
#include "values/multiset.h"

#include <cstring>

#include "values/container_serial.h"
#include "values/array.h"
#include "base/block_allocator.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_alloc.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "values/flat_release.h"

namespace {
block_allocator multiset_allocator = BA_INIT(sizeof(multiset), 512);

// A node outside the tree reuses its tree link as the free list link.
msnode *free_next(const msnode *n) { return as_msnode(n->rb.next); }

// A pointer into the old block's nodes moved to the same place in the new
// block's; null stays null.
template <class T> T *moved(T *p, const msnode *from, msnode *to) {
    // The distance is kept in bytes, so the same code serves tree heads and whole nodes. A pointer
    // to node 3 of the old block becomes one to node 3 of the new.
    if (!p) return nullptr;
    uintptr_t offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(from);
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(to) + offset);
}

// Copies count nodes to the same indices of another block, moving every
// pointer they hold.
void copy_nodes_at_index(msnode *to, const msnode *from, int32_t count) {
    // Payloads are copied bit for bit with no new references; the caller must either add them or
    // take over the old block's.
    std::memcpy(static_cast<void *>(to), from, size_t(count) * sizeof(msnode));
    for (int32_t i = 0; i < count; i++) {
        msnode *n = &to[i];
        n->rb.prev = moved(n->rb.prev, from, to);
        n->rb.next = moved(n->rb.next, from, to);
        // A deleted node keeps its former successor in the payload, a third pointer to move. In
        // other nodes the payload is no link and must be left alone.
        if (n->rb.flags == MSNODE_DELETED) n->u.ptr = moved(static_cast<msnode *>(n->u.ptr), from, to);
    }
}

// The size a block is compacted to for n elements.
int32_t compact_size(int32_t n, int32_t room) { return n ? n + room : 0; }

// The slack spares small blocks from being moved. With slack 4, a block for 10 elements counts as
// oversized from 44 nodes on, and one element in 7 nodes is left alone.
bool is_oversized(const multiset_data *md, int32_t slack) {
    return md->allocsize >= 4 * md->size + slack;
}

// Takes over one reference to md that the caller has already counted or will set.
multiset *new_multiset_record(multiset_data *md) {
    auto *m = static_cast<multiset *>(ba_alloc(&multiset_allocator));
    count_collectable_allocation(m);
    m->refs = 1;
    m->serial = new_container_serial();
    m->msd = md;
    m->node_refs = 0;
    m->prev = nullptr;
    m->next = first_multiset;
    if (first_multiset) first_multiset->prev = m;
    first_multiset = m;
    num_multisets++;
    return m;
}

// Copy on write: the multiset's holding moves to an unshared copy.
bool unshare(multiset *m) {
    multiset_data *md = m->msd;
    if (md->refs < 2) return false;
    multiset_data *copy = copy_multiset_data(md);
    // Another holder remains, so this count cannot reach zero here.
    md->refs--;
    copy->refs++;
    m->msd = copy;
    // Deleted nodes came along with the copy. Without node references of its own this multiset has
    // no index leading to them, so they are released at once.
    if (!m->node_refs) multiset_data_free_deleted_nodes(copy);
    return true;
}

// The block must be unshared, since other records would keep pointing at the freed one, and no
// node index may be in use, since the elements are renumbered.
void compact(multiset *m, int32_t room) {
    multiset_data *md = m->msd;
    m->msd = resize_multiset_data(md, compact_size(md->size, room), 0);
}
} // namespace

extern "C" {
multiset *first_multiset = nullptr;
int32_t num_multisets = 0;
// The reference it starts with belongs to no multiset. Any multiset using the block therefore sees
// at least 2, and unshare copies it before a change.
multiset_data multiset_empty_data = {1, nullptr, nullptr, {T_INT, 0, {.integer = 0}}, 0, 0, 0, BIT_INT, 0};

multiset_data *alloc_multiset_data(int32_t n, int flags) {
    auto *md = static_cast<multiset_data *>(debug_xalloc(multiset_data_size(size_t(n))));
    md->refs = 0;
    md->root = nullptr;
    md->free_list = nullptr;
    md->cmp_less = svalue_int_zero;
    md->size = 0;
    md->allocsize = n;
    md->ind_types = 0;
    md->val_types = BIT_INT;
    md->flags = uint16_t(flags);
    return md;
}

namespace {
void release_multiset_data_now(void *thing) {
    multiset_data *md = static_cast<multiset_data *>(thing);
    free_svalue(&md->cmp_less);
    // Just the tree is walked, because deleted and free nodes hold no element reference.
    for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) {
        svalue e = msnode_element(as_msnode(n));
        free_svalue(&e);
    }
    dlfree(md);
}
} // namespace

void free_multiset_data(multiset_data *md) { release_flat(release_multiset_data_now, md); }

void unref_multiset_data_on_error(void *block) {
    auto *md = static_cast<multiset_data *>(block);
    if (--md->refs <= 0) free_multiset_data(md);
}

void multiset_data_add_free_nodes(multiset_data *md, int32_t first) {
    msnode *nodes = multiset_nodes(md);
    msnode *next = nullptr;
    // Going backwards makes the list come out in index order: with 4 nodes and first 1, it becomes
    // 1, 2, 3. The previous list head is overwritten, and first equal to allocsize gives an empty
    // list.
    for (int32_t i = md->allocsize; i-- > first;) {
        nodes[i].rb.flags = MSNODE_FREE;
        nodes[i].rb.prev = nullptr;
        nodes[i].rb.next = as_rb_node(next);
        next = &nodes[i];
    }
    md->free_list = next;
}

void multiset_data_free_deleted_nodes(multiset_data *md) {
    // Deleted nodes precede free ones, so the walk can stop at the first free node. Each drops out
    // of size, which had still counted it.
    for (msnode *n = md->free_list; n && n->rb.flags == MSNODE_DELETED; n = free_next(n)) {
        n->rb.flags = MSNODE_FREE;
        n->rb.prev = nullptr;
        md->size--;
    }
}

multiset_data *copy_multiset_data(multiset_data *md) {
    multiset_data *copy = alloc_multiset_data(md->allocsize, md->flags);
    copy->cmp_less = md->cmp_less;
    add_ref_svalue(&copy->cmp_less);
    copy->ind_types = md->ind_types;
    copy->val_types = md->val_types;
    copy->size = md->size;
    msnode *from = multiset_nodes(md), *to = multiset_nodes(copy);
    copy_nodes_at_index(to, from, md->allocsize);
    copy->root = moved(md->root, from, to);
    copy->free_list = moved(md->free_list, from, to);
    for (rb_node *n = rb_first(copy->root); n; n = rb_next(n)) {
        svalue e = msnode_element(as_msnode(n));
        add_ref_svalue(&e);
    }
    return copy;
}

multiset_data *resize_multiset_data(multiset_data *md, int32_t n, int keep_indices) {
    multiset_data *to = alloc_multiset_data(n, md->flags);
    to->refs = md->refs;
    // The order function and the elements change blocks without new references. That is why the
    // old block ends with a plain dlfree, which releases none of them.
    to->cmp_less = md->cmp_less;
    to->ind_types = md->ind_types;
    to->val_types = md->val_types;
    msnode *old_nodes = multiset_nodes(md), *nodes = multiset_nodes(to);
    if (keep_indices) {
        copy_nodes_at_index(nodes, old_nodes, md->allocsize);
        to->root = moved(md->root, old_nodes, nodes);
        to->size = md->size;
        msnode *old_free = moved(md->free_list, old_nodes, nodes);
        multiset_data_add_free_nodes(to, md->allocsize);
        if (old_free) {
            // The old list goes in front of the new nodes, so its deleted nodes stay at the head,
            // where the other functions look for them.
            msnode *last = old_free;
            while (free_next(last)) last = free_next(last);
            last->rb.next = as_rb_node(to->free_list);
            to->free_list = old_free;
        }
    } else {
        int32_t k = 0;
        // Elements are taken in tree order: ones at nodes 7, 2 and 5 land in 0, 1 and 2. The tree
        // bits are masked off, and the nodes are chained through next as the sorted list from
        // which a new tree is built.
        for (rb_node *e = rb_first(md->root); e; e = rb_next(e), k++) {
            if (k == n) debug_fatal("More multiset elements than the %d nodes to compact into.\n", int(n));
            const msnode *from = as_msnode(e);
            nodes[k].rb.flags = from->rb.flags & MSNODE_TYPE_MASK;
            nodes[k].subtype = from->subtype;
            nodes[k].u = from->u;
            nodes[k].rb.next = nullptr;
            if (k) nodes[k - 1].rb.next = &nodes[k].rb;
        }
        to->root = rb_from_sorted_list(k ? &nodes[0].rb : nullptr, size_t(k));
        to->size = k;
        multiset_data_add_free_nodes(to, k);
    }
    // The collector's marker belongs to the block's address, so during these passes it must follow
    // the move before the old block is freed.
    if (Vesk_in_gc > GC_PASS_PREPARE && Vesk_in_gc < GC_PASS_FREE) move_gc_marker(md, to);
    dlfree(md);
    return to;
}

int prepare_multiset_for_change(multiset *m, int keep_indices) {
    bool changed = unshare(m);
    if (!keep_indices && is_oversized(m->msd, 4)) {
        compact(m, 4);
        changed = true;
    }
    return changed;
}

int prepare_multiset_for_add(multiset *m, int keep_indices) {
    bool changed = unshare(m);
    multiset_data *md = m->msd;
    // Since size includes deleted nodes, equality means that no free node is left.
    if (md->size == md->allocsize) {
        // Deleted nodes can outlast the last node reference if the block was shared at that time.
        // Reclaiming them may spare the growth, which otherwise runs 0, 4, 12, 28 nodes.
        if (!m->node_refs) multiset_data_free_deleted_nodes(md);
        if (md->size == md->allocsize) {
            m->msd = resize_multiset_data(md, 2 * md->allocsize + 4, keep_indices);
            changed = true;
        }
    } else if (!keep_indices && is_oversized(md, 8)) {
        compact(m, 5);
        changed = true;
    }
    return changed;
}

multiset *real_allocate_multiset(int32_t n, int flags, const svalue *cmp_less) {
    bool ordered = cmp_less && cmp_less->type != T_INT;
    if (!n && !flags && !ordered) {
        multiset_empty_data.refs++;
        return new_multiset_record(&multiset_empty_data);
    }
    multiset_data *md = alloc_multiset_data(n, flags);
    // The block is freed if the record cannot be had.
    onerror_entry guard;
    set_onerror(&guard, dlfree, md);
    multiset *m = new_multiset_record(md);
    unset_onerror(&guard);
    // Until now the block owned nothing but its memory, so dlfree sufficed as its cleanup. The
    // order function's reference is added after the guard is gone.
    md->refs = 1;
    if (ordered) {
        md->cmp_less = *cmp_less;
        add_ref_svalue(&md->cmp_less);
    }
    multiset_data_add_free_nodes(md, 0);
    return m;
}

multiset *copy_multiset(multiset *m) {
    // The elements are not touched; copying waits until one of the sharers is changed.
    m->msd->refs++;
    return new_multiset_record(m->msd);
}

void really_free_multiset(multiset *m) {
    multiset_data *md = m->msd;
    if (--md->refs <= 0) free_multiset_data(md);
    if (m->prev)
        m->prev->next = m->next;
    else
        first_multiset = m->next;
    if (m->next) m->next->prev = m->prev;
    num_multisets--;
    count_collectable_release();
    ba_free(&multiset_allocator, m);
}

void do_free_multiset(void *m) {
    if (m) free_multiset(static_cast<multiset *>(m));
}

void multiset_set_flags(multiset *m, int flags) {
    if (m->msd->flags == flags) return;
    // Indices are kept while node references are outstanding. The flags are then written through
    // m->msd, which may be a different block by now.
    prepare_multiset_for_change(m, m->node_refs != 0);
    m->msd->flags = uint16_t(flags);
}

void do_sub_msnode_ref(multiset *m) {
    if (!m) return;
    // A shared block is left as it is, because another multiset may still hold indices to its
    // deleted nodes.
    if (--m->node_refs == 0 && m->msd->refs == 1) multiset_clear_node_refs(m);
}

void multiset_clear_node_refs(multiset *m) {
    // The deleted nodes must go first, as the size test counts them. In a block of 16 with size 6,
    // 3 of them deleted, size falls to 3 and the block just reaches the limit of 16, so it is
    // compacted to 7.
    multiset_data_free_deleted_nodes(m->msd);
    if (is_oversized(m->msd, 4)) compact(m, 4);
}

int32_t multiset_sizeof(const multiset *m) {
    const multiset_data *md = m->msd;
    int32_t deleted = 0;
    // The cost grows with the number of deleted nodes, not with the number of elements.
    for (const msnode *n = md->free_list; n && n->rb.flags == MSNODE_DELETED; n = free_next(n)) deleted++;
    return md->size - deleted;
}

void multiset_fix_type_field(multiset *m) {
    multiset_data *md = m->msd;
    type_field kinds = 0;
    for (rb_node *n = rb_first(md->root); n; n = rb_next(n))
        kinds |= type_field_of(n->flags & MSNODE_TYPE_MASK);
    md->ind_types = kinds;
    md->val_types = BIT_INT;
}

void count_memory_in_multisets(size_t *num, size_t *bytes) {
    ba_count_all(&multiset_allocator, num, bytes);
    double shares = 0;
    // Three multisets sharing a block add a third of it each, so it is counted once in total.
    // Rounding waits until the end to keep the fractions.
    for (multiset *m = first_multiset; m; m = m->next)
        shares += double(multiset_data_size(size_t(m->msd->allocsize))) / double(m->msd->refs);
    *bytes += size_t(shares);
}
}
