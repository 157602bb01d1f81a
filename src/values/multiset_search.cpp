// Finding the place of a value in a multiset, adding and removing elements.
#include "values/multiset.h"
#include "values/multiset_internal.h"

#include "runtime/apply.h"
#include "values/array.h"
#include "values/array_orders.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "values/svalue_compare.h"

namespace {
// Finds the place of a value in the ordered tree inside a multiset's block, and links or unlinks
// elements there. A search leaves the path from the root in an rbstack and returns a place code,
// so that the change which follows needs no second descent. As an order function can run script
// code, the block is held by an extra reference meanwhile; if the multiset has another block
// afterwards, or a destructed element was met and removed, the search starts again. Nodes come
// from the block's free list and go back to it, marked as deleted while node references are
// outstanding.
enum class strategy { by_function, object_aware, plain };

// Chosen anew for each search, since ind_types grows as elements are stored. With value_decides,
// an object or function as the value sought is enough for the object-aware search, even when the
// block holds neither kind.
strategy strategy_of(const multiset_data *md, const svalue *value, bool value_decides) {
    if (md->cmp_less.type != T_INT) return strategy::by_function;
    if (md->ind_types & (BIT_OBJECT | BIT_FUNCTION)) return strategy::object_aware;
    if (value_decides && (value->type == T_OBJECT || value->type == T_FUNCTION))
        return strategy::object_aware;
    return strategy::plain;
}

// cmp_less(x, y) by the language's truth.
bool called_less(multiset_data *md, const svalue *x, const svalue *y) {
    push_svalue(x);
    push_svalue(y);
    apply_svalue(&md->cmp_less, 2);
    bool truth = svalue_is_true(Vesk_sp() - 1);
    pop_stack();
    return truth;
}

// Whether x sorts before y in the block's order.
bool sorts_before(multiset_data *md, strategy s, const svalue *x, const svalue *y) {
    // A strict test: values that sort equal give false both ways round, which is what sends the
    // descent past them.
    return s == strategy::by_function ? called_less(md, x, y) : set_svalue_compare(x, y) < 0;
}

bool element_destructed(const rb_node *n) { return msnode_element_destructed(reinterpret_cast<const msnode *>(n)); }

// Moves the stack from its top to the top's predecessor, which exists.
void step_to_prev(rbstack *stack) {
    rb_node *top = rbstack_top(stack);
    // A thread in place of a left child leads to the predecessor, which is then an ancestor and so
    // already on the stack; popping down to it restores its path.
    if (top->flags & RB_THREAD_PREV) {
        rb_node *target = top->prev;
        while (rbstack_top(stack) != target) rbstack_pop_node(stack);
        return;
    }
    // With a real left subtree the predecessor is its rightmost node, so each node down to there
    // is pushed to keep the path whole.
    rb_node *n = top->prev;
    rbstack_push_node(stack, n);
    while (!(n->flags & RB_THREAD_NEXT)) {
        n = n->next;
        rbstack_push_node(stack, n);
    }
}

// The descent of the ordered strategies: pushes every node passed, stops at
// a thread and gives the place's code, or MULTISET_DESTRUCTED_ELEMENT.
int descend(multiset_data *md, strategy s, const svalue *value, rbstack *stack) {
    // The tree must not be empty, as the root is pushed and read at once. Values that sort equal
    // lead to the next side, so the place found is behind the last of them: for 3 in 1, 3, 3, 5 it
    // lies between the second 3 and 5.
    rb_node *n = md->root;
    for (;;) {
        rbstack_push_node(stack, n);
        // Tested before the comparison, so that no destructed element reaches the order function.
        // The stack then ends at that element, ready for its removal.
        if (element_destructed(n)) return MULTISET_DESTRUCTED_ELEMENT;
        svalue e = msnode_element(as_msnode(n));
        if (sorts_before(md, s, value, &e)) {
            if (n->flags & RB_THREAD_PREV) return MULTISET_BEFORE_TOP;
            n = n->prev;
        } else {
            if (n->flags & RB_THREAD_NEXT) return MULTISET_AFTER_TOP;
            n = n->next;
        }
    }
}

// Goes on to the next side after an equal element and remembers it, so the last of several equal
// ones is found. Here comparing equal counts as being equal; there is no is_eq step as in
// ordered_find.
int plain_find(multiset_data *md, const svalue *value, rbstack *stack) {
    rb_node *n = md->root, *equal = nullptr;
    int code;
    for (;;) {
        rbstack_push_node(stack, n);
        svalue e = msnode_element(as_msnode(n));
        int r = set_svalue_compare(value, &e);
        if (r < 0) {
            if (n->flags & RB_THREAD_PREV) {
                // The descent may have passed an equal element higher up before turning back to
                // this side, so the end of the path alone does not tell that the value is absent.
                code = equal ? MULTISET_FOUND : MULTISET_BEFORE_TOP;
                break;
            }
            n = n->prev;
        } else {
            if (r == 0) equal = n;
            if (n->flags & RB_THREAD_NEXT) {
                // Testing r is enough here: once an equal element has been passed, nothing further
                // along sorts before the value, so a positive r means that none was met.
                code = r == 0 ? MULTISET_FOUND : MULTISET_AFTER_TOP;
                break;
            }
            n = n->next;
        }
    }
    if (svalue_refers_to_destructed(value)) {
        rbstack_free(stack);
        return MULTISET_DESTRUCTED_VALUE;
    }
    // The equal element is an ancestor of the last node or that node itself, so popping is enough
    // to make it the top.
    if (code == MULTISET_FOUND)
        while (rbstack_top(stack) != equal) rbstack_pop_node(stack);
    return code;
}

// Descends, then walks back over the equal-sorting predecessors testing
// is_eq.
int ordered_find(multiset_data *md, strategy s, const svalue *value, rbstack *stack) {
    // Elements can sort equal without being equal, so the descent gives just the place behind the
    // whole group. With an order that looks at the first letter, a search for "ab" in "aa", "ab",
    // "ac" ends after "ac" and steps back once to reach "ab".
    int place = descend(md, s, value, stack);
    if (place == MULTISET_DESTRUCTED_ELEMENT) return place;
    if (svalue_refers_to_destructed(value)) {
        rbstack_free(stack);
        return MULTISET_DESTRUCTED_VALUE;
    }
    rb_node *n = rbstack_top(stack);
    int steps = 0;
    // The top sorts after the value here, so the candidates begin at its predecessor, already one
    // step away from the top.
    if (place == MULTISET_BEFORE_TOP) {
        n = rb_prev(n);
        steps = 1;
    }
    for (; n; n = rb_prev(n), steps++) {
        int code = -1;
        // The descent tested just the nodes on its path; the walk back can reach others.
        if (element_destructed(n)) {
            code = MULTISET_DESTRUCTED_ELEMENT;
        } else {
            svalue e = msnode_element(as_msnode(n));
            // An element that sorts before the value ends the group. The stack has not moved by
            // then, so it still describes the place for an insertion.
            if (is_eq(&e, value)) code = MULTISET_FOUND;
            else if (sorts_before(md, s, &e, value)) break;
        }
        if (code >= 0) {
            while (steps--) step_to_prev(stack);
            return code;
        }
    }
    return place;
}

// The guard frees the path if a comparison throws. Otherwise the stack passes to the caller, which
// must use it up or free it.
int find_with_path(multiset_data *md, const svalue *value, rbstack *stack, bool value_decides) {
    onerror_entry guard;
    set_onerror(&guard, rbstack_cleanup, stack);
    strategy s = strategy_of(md, value, value_decides);
    int code = s == strategy::plain ? plain_find(md, value, stack) : ordered_find(md, s, value, stack);
    unset_onerror(&guard);
    return code;
}

// Holding a block across a search that may run script code.
struct held_block {
    multiset_data *md;
    onerror_entry guard;
};

void hold(held_block *h, multiset_data *md) {
    h->md = md;
    // With the extra reference, a change made by script code during the search goes to a copy of
    // the block. The nodes on the path stay as they are, and comparing m->msd with md shows
    // whether a change took place.
    md->refs++;
    set_onerror(&h->guard, unref_multiset_data_on_error, md);
}

// Drops the hold; false (with the stack freed) when the multiset's block
// changed meanwhile.
bool release_hold(held_block *h, multiset *m, rbstack *stack) {
    // While the multiset still uses the block, its own reference remains and a plain decrement
    // cannot reach zero. Otherwise the hold may be the last reference, so it is dropped through
    // the function that can free the block.
    unset_onerror(&h->guard);
    if (m->msd == h->md) {
        h->md->refs--;
        return true;
    }
    rbstack_free(stack);
    unref_multiset_data_on_error(h->md);
    return false;
}

// Searches until the multiset's block stays the same during the search,
// removing destructed elements met on the way.
int settled_find(multiset *m, const svalue *value, rbstack *stack, bool value_decides) {
    for (;;) {
        // Checked on each pass, because removing destructed elements can empty the tree. The stack
        // has no top in this case, so MULTISET_AFTER_TOP means just that nothing was found.
        if (!m->msd->root) return svalue_refers_to_destructed(value) ? MULTISET_DESTRUCTED_VALUE : MULTISET_AFTER_TOP;
        held_block h;
        hold(&h, m->msd);
        int code = find_with_path(m->msd, value, stack, value_decides);
        if (!release_hold(&h, m, stack)) continue;
        if (code != MULTISET_DESTRUCTED_ELEMENT) return code;
        multiset_remove_at_path(m, stack, 0);
    }
}
} // namespace

// Deleted nodes lie at the front of the free list. While node references are outstanding they are
// skipped, since an index may still name them and their recorded neighbours are needed; the first
// free node behind them is cut out of the list.
msnode *multiset_take_node(multiset *m) {
    multiset_data *md = m->msd;
    msnode *n = md->free_list;
    if (n->rb.flags == MSNODE_DELETED && m->node_refs) {
        msnode *last = n;
        while (as_msnode(last->rb.next)->rb.flags == MSNODE_DELETED) last = as_msnode(last->rb.next);
        n = as_msnode(last->rb.next);
        last->rb.next = n->rb.next;
        md->size++;
    } else {
        md->free_list = as_msnode(n->rb.next);
        // A deleted node was not subtracted from size when its element was removed, so reusing it
        // leaves the count alone; a free node adds one.
        if (n->rb.flags != MSNODE_DELETED) md->size++;
    }
    return n;
}

msnode *multiset_data_take_node(multiset_data *md) {
    msnode *n = md->free_list;
    md->free_list = as_msnode(n->rb.next);
    if (n->rb.flags != MSNODE_DELETED) md->size++;
    return n;
}

void multiset_store_element(multiset_data *md, msnode *n, const svalue *value) {
    // Overwrites the whole flags field, thread bits included, so the element has to be stored
    // before the node is linked into a tree.
    n->rb.flags = value->type;
    n->subtype = value->subtype;
    n->u = value->u;
    add_ref_svalue(value);
    md->ind_types |= type_field_of(value->type);
}

// Does not release an element: the caller must have taken it out of the node first.
void multiset_data_give_back_node(multiset_data *md, msnode *n) {
    n->rb.flags = MSNODE_FREE;
    n->rb.prev = nullptr;
    n->rb.next = as_rb_node(md->free_list);
    md->free_list = n;
    md->size--;
}

svalue multiset_data_unlink_at_path(multiset_data *md, rbstack *stack, int keep, bool node_refs) {
    msnode *top = as_msnode(rbstack_top(stack));
    svalue removed = msnode_element(top);
    if (node_refs) {
        // Read before the unlinking changes the threads. They are kept in prev and u.ptr, as next
        // is needed for the free list, and let a holder of the index find its way back to live
        // elements.
        rb_node *before = rb_prev(&top->rb), *after = rb_next(&top->rb);
        // Relinks rather than copying between nodes, so the other elements keep their nodes and
        // thus their indices. size stays the same, as it goes on counting the deleted node.
        rb_unlink_relinking(&md->root, stack, keep);
        top->rb.flags = MSNODE_DELETED;
        top->rb.prev = before;
        top->u.ptr = after;
        top->rb.next = as_rb_node(md->free_list);
        md->free_list = top;
        return removed;
    }
    msnode *taken = as_msnode(rb_unlink_copying(&md->root, stack, keep, sizeof(msnode)));
    // Done before the node is given back: a free node put in front of deleted ones would break the
    // order of the free list that multiset_take_node relies on.
    multiset_data_free_deleted_nodes(md);
    multiset_data_give_back_node(md, taken);
    return removed;
}

bool msnode_element_destructed(const msnode *n) {
    svalue e = msnode_element(n);
    return svalue_refers_to_destructed(&e);
}

extern "C" {
int multiset_find_eq_path(multiset_data *md, const svalue *value, rbstack *stack) {
    return find_with_path(md, value, stack, false);
}

// Needs a tree that is not empty, and does not hold the block itself; a caller whose order
// function may change the multiset has to do that.
int multiset_find_insert_path(multiset_data *md, const svalue *value, rbstack *stack) {
    onerror_entry guard;
    set_onerror(&guard, rbstack_cleanup, stack);
    int code = descend(md, strategy_of(md, value, false), value, stack);
    unset_onerror(&guard);
    // Tested after the descent, because script code run by the order function can destruct the
    // value. A destructed element takes precedence, and its path is left for the caller to remove
    // it.
    if (code != MULTISET_DESTRUCTED_ELEMENT && svalue_refers_to_destructed(value)) {
        rbstack_free(stack);
        return MULTISET_DESTRUCTED_VALUE;
    }
    return code;
}

// Gives the index of the new node, or of the equal element already there, and -1 for a destructed
// value.
int32_t multiset_insert(multiset *m, const svalue *value) {
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    for (;;) {
        multiset_data *md = m->msd;
        if (!md->root) break;
        // Growing before the search means that no path has to be moved along. The test comes
        // before the hold, which raises refs itself. A full block of 4 nodes grows to 12.
        if (!md->free_list && !m->node_refs && md->refs == 1) {
            m->msd = resize_multiset_data(md, 2 * md->allocsize + 4, 0);
            continue;
        }
        held_block h;
        hold(&h, md);
        int code = multiset_find_eq_path(md, value, &stack);
        if (!release_hold(&h, m, &stack)) continue;
        switch (code) {
            case MULTISET_FOUND: {
                int32_t index = msnode_index(md, as_msnode(rbstack_top(&stack)));
                rbstack_free(&stack);
                return index;
            }
            case MULTISET_DESTRUCTED_ELEMENT: multiset_remove_at_path(m, &stack, 0); continue;
            case MULTISET_DESTRUCTED_VALUE: return -1;
        }
        // The path points into the old block when a new one was made, so it is moved to the same
        // nodes there before anything is linked.
        if (prepare_multiset_for_add(m, 1)) rbstack_rebase(&stack, multiset_nodes(md), multiset_nodes(m->msd));
        md = m->msd;
        msnode *n = multiset_take_node(m);
        multiset_store_element(md, n, value);
        if (code == MULTISET_AFTER_TOP)
            rb_attach_next(&md->root, &stack, &n->rb);
        else
            rb_attach_prev(&md->root, &stack, &n->rb);
        return msnode_index(md, n);
    }
    if (svalue_refers_to_destructed(value)) return -1;
    prepare_multiset_for_add(m, m->node_refs != 0);
    multiset_data *md = m->msd;
    msnode *n = multiset_take_node(m);
    multiset_store_element(md, n, value);
    rb_make_single(&n->rb);
    md->root = &n->rb;
    return msnode_index(md, n);
}

// The caller owns the reference in the element returned. The stack must hold a path in the
// multiset's current block.
svalue multiset_unlink_at_path(multiset *m, rbstack *stack, int keep) {
    multiset_data *md = m->msd;
    if (prepare_multiset_for_change(m, 1)) {
        rbstack_rebase(stack, multiset_nodes(md), multiset_nodes(m->msd));
        md = m->msd;
    }
    svalue removed = multiset_data_unlink_at_path(md, stack, keep, m->node_refs != 0);
    // Resizing would invalidate node indices and a path that is to be kept, so neither may be in
    // use. With allocsize 24, a fall to size 5 reaches the limit (4 * 5 + 4) and leaves room for
    // 9; an empty block shrinks to 0.
    if (!m->node_refs && !keep && md->allocsize >= 4 * md->size + 4)
        m->msd = resize_multiset_data(md, md->size ? md->size + 4 : 0, 0);
    return removed;
}

void multiset_remove_at_path(multiset *m, rbstack *stack, int keep) {
    svalue removed = multiset_unlink_at_path(m, stack, keep);
    // Released last, when the tree and the free list are consistent again, in case freeing the
    // value has effects of its own.
    free_svalue(&removed);
}

// When asked for, the result is the integer 1 or undefined, not the element removed.
int multiset_delete_2(multiset *m, const svalue *value, svalue *result) {
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    int removed = 0;
    if (m->msd->root && settled_find(m, value, &stack, false) == MULTISET_FOUND) {
        multiset_remove_at_path(m, &stack, 0);
        removed = 1;
    } else {
        rbstack_free(&stack);
    }
    if (result) *result = removed ? svalue_int_one : svalue_undefined;
    return removed;
}

int multiset_delete(multiset *m, const svalue *value) { return multiset_delete_2(m, value, nullptr); }

// Uses up one node reference of the caller, also when the element is already gone. That reference
// keeps the index meaningful while the search runs.
void multiset_delete_by_index(multiset *m, int32_t index) {
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    for (;;) {
        multiset_data *md = m->msd;
        // Looked up again on each pass, since the multiset may have another block while the index
        // stays the same.
        msnode *node = &multiset_nodes(md)[index];
        // Also ends the loop when an earlier pass removed this very element as destructed.
        if (node->rb.flags == MSNODE_DELETED) break;
        held_block h;
        hold(&h, md);
        svalue element = msnode_element(node);
        int code = multiset_find_insert_path(md, &element, &stack);
        if (!release_hold(&h, m, &stack)) continue;
        if (code == MULTISET_DESTRUCTED_ELEMENT) {
            multiset_remove_at_path(m, &stack, 0);
            continue;
        }
        // The node lies at or before the place among the elements that sort
        // equal; an order that is not strict may have put it elsewhere. A
        // destructed element gives no place at all.
        if (code == MULTISET_DESTRUCTED_VALUE) rb_path_to_node(md->root, &node->rb, &stack);
        while (rbstack_top(&stack) != &node->rb) {
            // The first element was reached without meeting the node, so its path is built
            // directly from the tree instead.
            if (!rb_prev(rbstack_top(&stack))) {
                rbstack_free(&stack);
                rb_path_to_node(md->root, &node->rb, &stack);
                break;
            }
            step_to_prev(&stack);
        }
        // Released first: the last node reference lets the removal free the
        // node. The block is held meanwhile, so nothing moves.
        md->refs++;
        do_sub_msnode_ref(m);
        md->refs--;
        multiset_remove_at_path(m, &stack, 0);
        return;
    }
    do_sub_msnode_ref(m);
}

// The node belongs to the multiset's current block and no reference is taken for it, so it is good
// just until the multiset is changed.
msnode *multiset_find_eq(multiset *m, const svalue *value) {
    if (svalue_refers_to_destructed(value) || !m->msd->root) return nullptr;
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    if (settled_find(m, value, &stack, true) != MULTISET_FOUND) {
        rbstack_free(&stack);
        return nullptr;
    }
    msnode *found = as_msnode(rbstack_top(&stack));
    rbstack_free(&stack);
    return found;
}

int multiset_member(multiset *m, const svalue *value) { return multiset_find_eq(m, value) != nullptr; }

// Acts like a mapping lookup in which each element present has the value 1; the pointer is to a
// shared constant, not into the block.
const svalue *multiset_lookup(multiset *m, const svalue *value) {
    return multiset_find_eq(m, value) ? &svalue_int_one : nullptr;
}
}
