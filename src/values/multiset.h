// Multisets: ordered collections of values in which equal elements may occur
// more than once (every element's value is the integer 1). The multiset
// record is small; its elements live in the nodes of a data block, a
// threaded red-black tree (rbtree.h) whose nodes are addressed by index.
// A block may be shared by several multisets and is copied on write: every
// change first makes the changer's block unshared (refs 1).
//
// Node references: a holder of node indices (an iterator) raises the
// multiset's node_refs while it holds them. Meanwhile a removed element
// leaves a deleted node in place of being freed, no block is compacted, and
// a block that moves keeps every node at its index, so that an index stays
// meaningful and leads from a deleted node to its former neighbours.
//
// Orders: a block with an order function (cmp_less, anything but an
// integer) orders by it (a true cmp_less(x, y) puts x first); otherwise the
// set order of values orders it. Elements that hold destructed values are
// removed whenever an operation meets them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/rbtree.h"
#include "values/svalue.h"

// A node: the tree head, whose flags word holds the element's kind (low 12
// bits) under the tree bits, or is the whole word MSNODE_DELETED or
// MSNODE_FREE for a node that is not in the tree; then the element's subtype
// and payload.
// - In the tree: an element.
// - MSNODE_FREE: prev null, next links the free list.
// - MSNODE_DELETED: removed while node references were outstanding; prev is
//   the node before it at the time, the payload's ptr the node after it
//   (each null when there was none), next links the free list. Deleted nodes
//   are always at the head of the free list.
struct msnode {
    rb_node rb;
    uint16_t subtype;
    short_svalue u;
};

constexpr uint16_t MSNODE_DELETED = 246;
constexpr uint16_t MSNODE_FREE = 247;
constexpr uint16_t MSNODE_TYPE_MASK = 0xfff;

struct multiset_data {
    int32_t refs;      // multisets and temporary holders sharing the block
    rb_node *root;     // null when empty
    msnode *free_list; // nodes not in the tree, deleted ones first
    svalue cmp_less;   // the order function, or an integer for none
    int32_t size;      // nodes in the tree plus deleted nodes
    int32_t allocsize; // nodes in the block
    ::type_field ind_types; // kinds of the elements (a superset)
    ::type_field val_types; // always BIT_INT
    uint16_t flags;         // VESK_WEAK_INDICES: the elements are weak
    // Followed by allocsize nodes.
};

static_assert(sizeof(multiset_data) % alignof(msnode) == 0);

struct multiset {
    int32_t refs;
    uint32_t serial;    // creation serial (container_serial.h); fills the padding after refs
    multiset_data *msd; // never null
    multiset *next;     // the list of all multisets, newest first
    multiset *prev;
    int32_t node_refs; // node references outstanding
};

inline msnode *multiset_nodes(multiset_data *md) { return reinterpret_cast<msnode *>(md + 1); }

constexpr size_t multiset_data_size(size_t allocsize) {
    return sizeof(multiset_data) + allocsize * sizeof(msnode);
}

inline msnode *as_msnode(rb_node *n) { return reinterpret_cast<msnode *>(n); }
inline rb_node *as_rb_node(msnode *n) { return reinterpret_cast<rb_node *>(n); }

// The element of a node in the tree.
inline svalue msnode_element(const msnode *n) {
    return {uint16_t(n->rb.flags & MSNODE_TYPE_MASK), n->subtype, n->u};
}

inline int32_t msnode_index(multiset_data *md, const msnode *n) {
    return int32_t(n - multiset_nodes(md));
}

extern "C" {
// The head of the list of all multisets, and their number.
extern multiset *first_multiset;
extern int32_t num_multisets;
// The block of every multiset made without nodes, flags or order function.
// It starts with refs 1 and is never changed or freed.
extern multiset_data multiset_empty_data;

// A new multiset (refs 1) with a block of n free nodes, the flags and the
// order function (a new reference; null or an integer for none); with none
// of the three it shares multiset_empty_data.
multiset *real_allocate_multiset(int32_t n, int flags, const svalue *cmp_less);
// A new multiset sharing m's block.
multiset *copy_multiset(multiset *m);
// Frees a multiset whose count reached zero, dropping its block.
void really_free_multiset(multiset *m);
// Releases a multiset or null; shaped as an error cleanup routine.
void do_free_multiset(void *m);
// Sets the block's flags (copying a shared block first) when they differ.
void multiset_set_flags(multiset *m, int flags);
// Releases one node reference of a multiset or null; the last one, with an
// unshared block, runs multiset_clear_node_refs.
void do_sub_msnode_ref(multiset *m);
// Frees the deleted nodes and compacts the block when it is four times
// larger than needed.
void multiset_clear_node_refs(multiset *m);
// The number of elements.
int32_t multiset_sizeof(const multiset *m);
// Recomputes the block's type fields exactly (also in a shared block).
void multiset_fix_type_field(multiset *m);
// The multiset records and bytes: the record allocator's, plus each
// multiset's share of its block.
void count_memory_in_multisets(size_t *num, size_t *bytes);

// Data blocks. alloc_multiset_data: refs 0, no order function, no nodes on
// the free list (the caller puts them there). free_multiset_data releases
// the order function and the elements and frees the block.
multiset_data *alloc_multiset_data(int32_t n, int flags);
void free_multiset_data(multiset_data *md);
// Drops a temporary holder's reference, freeing the block at zero; shaped
// as an error cleanup routine.
void unref_multiset_data_on_error(void *md);
// On a block with an empty free list: nodes first .. allocsize - 1 become
// free nodes, listed in index order.
void multiset_data_add_free_nodes(multiset_data *md, int32_t first);
// The deleted nodes at the head of the free list become free nodes.
void multiset_data_free_deleted_nodes(multiset_data *md);
// An unshared copy (refs 0) of a block, each node at its index; every
// element and the order function get a new reference.
multiset_data *copy_multiset_data(multiset_data *md);
// The block moved into n nodes, taking over its counts and references; the
// old block is freed. Keeping indices (n at least allocsize) every node
// stays at its index and the new nodes are appended to the free list;
// otherwise the elements are compacted, in order, into nodes 0 .. k - 1
// and deleted nodes are dropped.
multiset_data *resize_multiset_data(multiset_data *md, int32_t n, int keep_indices);
// Make the multiset's block unshared and, unless indices must stay, compact
// it when it is four times larger than needed. prepare_multiset_for_add
// also makes room for one more node. Both report whether the multiset's
// block changed.
int prepare_multiset_for_change(multiset *m, int keep_indices);
int prepare_multiset_for_add(multiset *m, int keep_indices);

// Searches with a path stack (rbstack.h), which leads on return as the code
// says: MULTISET_FOUND, the equal element's node on top; MULTISET_AFTER_TOP
// (MULTISET_BEFORE_TOP), not found, the value belongs right after (before)
// the node on top, whose link on that side is a thread; MULTISET_DESTRUCTED_ELEMENT,
// a node whose element is destructed is on top; MULTISET_DESTRUCTED_VALUE,
// the value itself is destructed, the stack is empty. The caller holds the
// block. Order functions and objects' methods may throw; the stack's slices
// are then freed.
int multiset_find_eq_path(multiset_data *md, const svalue *value, rbstack *stack);
// The place after every element that does not sort after the value (never
// MULTISET_FOUND).
int multiset_find_insert_path(multiset_data *md, const svalue *value, rbstack *stack);

// Adds the value unless an equal element exists; the node index of the
// element equal to it, or -1 when the value is destructed.
int32_t multiset_insert(multiset *m, const svalue *value);
// Removes one element equal to the value: 1 when removed, else 0. The
// result, when given, becomes the integer 1 or UNDEFINED likewise.
int multiset_delete_2(multiset *m, const svalue *value, svalue *result);
int multiset_delete(multiset *m, const svalue *value);
// Removes the element at a node index (nothing when the node is deleted)
// and releases one node reference that the caller holds.
void multiset_delete_by_index(multiset *m, int32_t index);
// Remove the element on top of the path stack from the tree. The unlink
// gives the element to the caller; the remove releases it. With keep the
// stack then leads to the element after it (empty when there is none) and
// nothing is compacted; without, the stack is consumed.
svalue multiset_unlink_at_path(multiset *m, rbstack *stack, int keep);
void multiset_remove_at_path(multiset *m, rbstack *stack, int keep);

// The node of an element equal to the value, or null.
msnode *multiset_find_eq(multiset *m, const svalue *value);
int multiset_member(multiset *m, const svalue *value);
// &svalue_int_one when an equal element exists, else null.
const svalue *multiset_lookup(multiset *m, const svalue *value);

// Walking by node index. multiset_first, multiset_last and multiset_get_nth
// add a node reference when they answer an index (the holder releases it
// with do_sub_msnode_ref); multiset_next and multiset_prev add none. -1
// means no element. Elements met that hold destructed values are removed
// when the block is unshared and stepped over otherwise.
int32_t multiset_first(multiset *m);
int32_t multiset_last(multiset *m);
int32_t multiset_next(multiset *m, int32_t index);
int32_t multiset_prev(multiset *m, int32_t index);
// n must be below the number of elements.
int32_t multiset_get_nth(multiset *m, int32_t n);
// Whether the node is deleted or its element destructed (removed then, in
// an unshared block).
int msnode_is_deleted(multiset *m, int32_t index);
// Removes every element that holds a destructed value and recomputes the
// type fields.
void check_multiset_for_destruct(multiset *m);
}

enum : int {
    MULTISET_FOUND = 0,
    MULTISET_AFTER_TOP = 1,
    MULTISET_BEFORE_TOP = 2,
    MULTISET_DESTRUCTED_ELEMENT = 4,
    MULTISET_DESTRUCTED_VALUE = 5,
};

inline void free_multiset(multiset *m) {
    if (--m->refs <= 0) really_free_multiset(m);
}
