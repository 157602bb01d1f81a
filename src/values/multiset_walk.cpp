// Walking a multiset by node index, as iterators do, and sweeping out
// elements that hold destructed values.
#include "values/multiset.h"
#include "values/multiset_internal.h"

#include "values/array.h"
#include "runtime/error.h"

namespace {
bool is_deleted(const msnode *n) { return n->rb.flags == MSNODE_DELETED; }

bool element_destructed(const msnode *n) {
    svalue e = msnode_element(n);
    return svalue_refers_to_destructed(&e);
}

void release_node_ref(void *m) { do_sub_msnode_ref(static_cast<multiset *>(m)); }

// Removes the element at the index of an unshared block under a temporary
// node reference, which the removal releases.
void remove_destructed(multiset *m, int32_t index) {
    // The guard releases this reference only if the removal raises; after a normal return it is
    // already gone.
    m->node_refs++;
    onerror_entry guard;
    set_onerror(&guard, release_node_ref, m);
    multiset_delete_by_index(m, index);
    unset_onerror(&guard);
}

int32_t index_or_none(multiset_data *md, rb_node *n) { return n ? msnode_index(md, as_msnode(n)) : -1; }

// The first (last) element from the first (last) node.
int32_t end_element(multiset *m, bool last) {
    for (;;) {
        multiset_data *md = m->msd;
        rb_node *n = last ? rb_last(md->root) : rb_first(md->root);
        while (n && element_destructed(as_msnode(n))) {
            // An unshared block can be cleaned, so the loop stops here for the removal below. A
            // shared one is left as it is and the walk merely passes the element.
            if (md->refs == 1) break;
            n = last ? rb_prev(n) : rb_next(n);
        }
        if (!n) return -1;
        if (element_destructed(as_msnode(n))) {
            remove_destructed(m, msnode_index(md, as_msnode(n)));
            // Starts over from the end, since the removal may have replaced the block and made n
            // stale.
            continue;
        }
        // This reference is left to the caller along with the index; a result of -1 comes without
        // one.
        m->node_refs++;
        return msnode_index(md, as_msnode(n));
    }
}

// The live node at or next to the node in the walk's direction: a deleted
// node leads through its recorded neighbours (backwards for a forward walk)
// to a live one and then one step on; with none, the walk starts at the end.
rb_node *resume_point(multiset_data *md, msnode *n, bool forward) {
    if (!is_deleted(n)) return &n->rb;
    // With 3, 5 and 7 and 5 deleted, a forward walk goes from 5 back to 3 and then on to 7. Going
    // through the smaller neighbour also finds elements that were inserted between 3 and 7 since.
    msnode *p = n;
    while (p && is_deleted(p)) p = forward ? as_msnode(p->rb.prev) : static_cast<msnode *>(p->u.ptr);
    if (!p) return forward ? rb_first(md->root) : rb_last(md->root);
    return forward ? rb_next(&p->rb) : rb_prev(&p->rb);
}

int32_t step(multiset *m, int32_t index, bool forward) {
    multiset_data *md = m->msd;
    msnode *n = &multiset_nodes(md)[index];
    rb_node *candidate = is_deleted(n) ? resume_point(md, n, forward)
                                       : (forward ? rb_next(&n->rb) : rb_prev(&n->rb));
    for (;;) {
        if (!candidate) return -1;
        if (!element_destructed(as_msnode(candidate))) return msnode_index(md, as_msnode(candidate));
        rb_node *after = forward ? rb_next(candidate) : rb_prev(candidate);
        if (md->refs != 1) {
            candidate = after;
            continue;
        }
        // The next node is remembered by index because the removal may move the block.
        // resume_point then also copes with that node having been deleted in the meantime.
        int32_t next_index = index_or_none(md, after);
        remove_destructed(m, msnode_index(md, as_msnode(candidate)));
        if (next_index < 0) return -1;
        md = m->msd;
        candidate = resume_point(md, &multiset_nodes(md)[next_index], forward);
    }
}

} // namespace

void multiset_path_to_first(rb_node *root, rbstack *stack) {
    for (rb_node *n = root; n; n = n->prev) {
        rbstack_push_node(stack, n);
        if (n->flags & RB_THREAD_PREV) break;
    }
}

// Needs a stack that isn't empty. A next thread leads to an ancestor already on the path, so
// popping down to it is enough; a null thread marks the last element and empties the stack. With
// root 2 over 1 and 3, the paths are 2-1, then 2, then 2-3, then none.
void multiset_path_to_next(rbstack *stack) {
    rb_node *top = rbstack_top(stack);
    if (top->flags & RB_THREAD_NEXT) {
        rb_node *target = top->next;
        if (!target) {
            rbstack_free(stack);
            return;
        }
        while (rbstack_top(stack) != target) rbstack_pop_node(stack);
        return;
    }
    rb_node *n = top->next;
    rbstack_push_node(stack, n);
    while (!(n->flags & RB_THREAD_PREV)) {
        n = n->prev;
        rbstack_push_node(stack, n);
    }
}

extern "C" {
int32_t multiset_first(multiset *m) { return end_element(m, false); }
int32_t multiset_last(multiset *m) { return end_element(m, true); }
int32_t multiset_next(multiset *m, int32_t index) { return step(m, index, true); }
int32_t multiset_prev(multiset *m, int32_t index) { return step(m, index, false); }

// n counts from 0 and must be below the number of elements. The walk is linear in n, and the node
// reference added stays with the caller.
int32_t multiset_get_nth(multiset *m, int32_t n) {
    m->node_refs++;
    return msnode_index(m->msd, as_msnode(rb_nth_node(m->msd->root, size_t(n))));
}

int msnode_is_deleted(multiset *m, int32_t index) {
    multiset_data *md = m->msd;
    msnode *n = &multiset_nodes(md)[index];
    if (is_deleted(n)) return 1;
    if (!element_destructed(n)) return 0;
    // In a shared block the element stays in place but is still reported as deleted.
    if (md->refs == 1) remove_destructed(m, index);
    return 1;
}

void check_multiset_for_destruct(multiset *m) {
    multiset_data *md = m->msd;
    if (!md->root || !((md->ind_types | md->val_types) & (BIT_OBJECT | BIT_FUNCTION))) return;
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    onerror_entry guard;
    set_onerror(&guard, rbstack_cleanup, &stack);
    multiset_path_to_first(md->root, &stack);
    type_field kinds = 0;
    while (rb_node *top = rbstack_top(&stack)) {
        svalue e = msnode_element(as_msnode(top));
        if (svalue_refers_to_destructed(&e)) {
            // The last argument makes the removal keep the path, now leading to the following
            // element, so the loop must not step on here as well.
            multiset_remove_at_path(m, &stack, 1);
        } else {
            kinds |= type_field_of(e.type);
            multiset_path_to_next(&stack);
        }
    }
    unset_onerror(&guard);
    // Read through m again, because removals may have replaced md. The field now holds just the
    // kinds that survived, so a later call can return at once if no object or function is left.
    m->msd->ind_types = kinds;
    m->msd->val_types = BIT_INT;
}
}
