/*
 * Merges two multisets in one walk from their largest elements down, and compares multisets for
 * deep equality. merge_multisets lets merge_multisets_trivial answer first, then fills a merge
 * record that run_merge works on through the take and skip helpers. During the walk the taken
 * nodes hang on a list and not in a tree, so both the normal end and merge_cleanup must rebuild
 * the tree from it. Comparisons may run script code, so blocks that are only read are held by
 * extra references. add_multisets folds its operands together through the same merge.
 */
#include "values/multiset_sets.h"

#include <utility>

#include "values/array_orders.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "values/multiset_internal.h"
#include "values/svalue_compare.h"
#include "runtime/error.h"

namespace {
constexpr INT_TYPE TAKE_X = 1, SKIP_X = 2, TAKE_Y = 4, SKIP_Y = 8;
constexpr INT_TYPE EQUAL_TAKES_X = TAKE_X << 4, EQUAL_TAKES_Y = TAKE_Y << 4;
// Leftovers reuse group bits: when b has run out, x counts as sorting after y (TAKE_X << 8 is
// 0x100), and when a has run out, y counts as sorting after x (TAKE_Y is 4).
constexpr INT_TYPE KEEP_A_LEFT = TAKE_X << 8, KEEP_B_LEFT = TAKE_Y;

bool has_order_function(const multiset *m) { return m->msd->cmp_less.type != T_INT; }

// Comparing elements of these kinds may call objects' methods.
bool may_run_methods(const multiset *a, const multiset *b) {
    return (a->msd->ind_types | b->msd->ind_types) & (BIT_OBJECT | BIT_FUNCTION);
}

bool same_order(const multiset *a, const multiset *b) {
    return is_identical(&a->msd->cmp_less, &b->msd->cmp_less);
}

multiset *new_empty_like(const multiset *a) {
    return real_allocate_multiset(0, a->msd->flags, &a->msd->cmp_less);
}

// a's elements replaced by none, keeping its flags and order function.
void empty_in_place(multiset *a) {
    // a gets its empty block before the old one is released, so code run by releasing the elements
    // finds a whole.
    multiset_data *old = a->msd;
    multiset *empty = new_empty_like(a);
    a->msd = empty->msd;
    empty->msd = old;
    free_multiset(empty);
}

// The state of one general merge, reachable from its error cleanup.
struct merge {
    multiset *a, *b, *result;
    multiset *temporary_b; // a copy of b made for the merge, or null
    multiset_data *held_a, *held_b;
    bool in_place;
    // Whether a had node references before the merge added its own.
    bool a_had_node_refs;
    rb_node *x, *y; // the current elements, null at the start of a (b)
    msnode *list;   // the result's elements so far, in order, through next
    size_t count;
    type_field kinds;
    onerror_entry cleanup;
};

void put_in_front(merge *s, msnode *n) {
    // The walk goes downwards, so adding in front leaves the list ascending. Overwriting next is
    // harmless to the walk: stepping back reads this node's prev and the next links of smaller
    // nodes, which are still untouched.
    n->rb.next = as_rb_node(s->list);
    s->list = n;
    s->count++;
    s->kinds |= type_field_of(n->rb.flags & MSNODE_TYPE_MASK);
}

void rebuild_result(merge *s) {
    multiset_data *md = s->result->msd;
    md->root = rb_from_sorted_list(as_rb_node(s->list), s->count);
    md->ind_types = s->kinds;
    md->val_types = BIT_INT;
}

void release_holds(merge *s) {
    if (s->held_a) unref_multiset_data_on_error(s->held_a);
    if (s->held_b) unref_multiset_data_on_error(s->held_b);
    if (s->temporary_b) free_multiset(s->temporary_b);
}

// The multisets a merge makes before its state is complete.
struct made_multisets {
    multiset *result, *b;
};

void free_made_multisets(void *made) {
    auto *m = static_cast<made_multisets *>(made);
    do_free_multiset(m->result);
    do_free_multiset(m->b);
}

void merge_cleanup(void *state) {
    auto *s = static_cast<merge *>(state);
    if (s->in_place) {
        // Elements not yet reached come before those on the list, so putting them in front,
        // largest first, keeps the order. x is included, since a comparison that raises has
        // neither taken nor dropped it.
        for (rb_node *n = s->x; n;) {
            rb_node *before = rb_prev(n);
            put_in_front(s, as_msnode(n));
            n = before;
        }
    }
    rebuild_result(s);
    do_sub_msnode_ref(s->result);
    if (!s->in_place) free_multiset(s->result);
    release_holds(s);
}

// A pointer into one node array moved to the same place in another.
template <class T> T *moved(T *p, msnode *from, msnode *to) {
    if (!p) return nullptr;
    return reinterpret_cast<T *>(reinterpret_cast<char *>(to) +
                                 (reinterpret_cast<char *>(p) - reinterpret_cast<char *>(from)));
}

// A node of the result for a new element; a block that has to grow moves,
// and the pointers into it with it.
msnode *result_node(merge *s) {
    multiset *r = s->result;
    multiset_data *before = r->msd;
    if (prepare_multiset_for_add(r, 1)) {
        msnode *from = multiset_nodes(before), *to = multiset_nodes(r->msd);
        s->list = moved(s->list, from, to);
        // In place, x points into the block that moved; otherwise it points into a's own block,
        // which this growth leaves alone.
        if (s->in_place) s->x = moved(s->x, from, to);
    }
    return multiset_take_node(r);
}

void take_element(merge *s, rb_node *n) {
    svalue e = msnode_element(as_msnode(n));
    msnode *node = result_node(s);
    // The block is read from the result again because result_node may have replaced it.
    multiset_store_element(s->result->msd, node, &e);
    put_in_front(s, node);
}

// Drops x from a merged in place: released, and its node freed, or kept as
// a deleted node leading to its neighbours when iterators may hold it.
void drop_in_place(merge *s, rb_node *x, rb_node *before) {
    multiset_data *md = s->result->msd;
    msnode *n = as_msnode(x);
    svalue e = msnode_element(n);
    if (s->a_had_node_refs) {
        // With 3, 5 and 7 in a, 7 taken and 5 dropped, prev leads to 3 and u.ptr to 7. A forward
        // iterator on 5 goes back to 3 and steps on from there; a backward one starts from 7. If 3
        // is dropped later, the links run on through its deleted node.
        n->rb.flags = MSNODE_DELETED;
        n->rb.prev = before;
        n->u.ptr = s->list;
        n->rb.next = as_rb_node(md->free_list);
        md->free_list = n;
    } else {
        multiset_data_free_deleted_nodes(md);
        multiset_data_give_back_node(md, n);
    }
    free_svalue(&e);
}

// Takes or skips x, then steps a back.
void take_x(merge *s) {
    rb_node *x = s->x, *before = rb_prev(x);
    if (s->in_place)
        put_in_front(s, as_msnode(x));
    else
        take_element(s, x);
    s->x = before;
}

void skip_x(merge *s) {
    // The neighbour must be read first, because dropping x overwrites its links or gives its node
    // back.
    rb_node *x = s->x, *before = rb_prev(x);
    if (s->in_place) drop_in_place(s, x, before);
    s->x = before;
}

void take_y(merge *s) {
    take_element(s, s->y);
    s->y = rb_prev(s->y);
}

void run_merge(merge *s, INT_TYPE mode) {
    for (;;) {
        // Tested in each round and not once beforehand, since an earlier comparison may have run
        // code that destructs objects. A destructed x is skipped whatever the mode says.
        if (s->y && msnode_element_destructed(as_msnode(s->y))) {
            s->y = rb_prev(s->y);
            continue;
        }
        if (s->x && msnode_element_destructed(as_msnode(s->x))) {
            skip_x(s);
            continue;
        }
        if (!s->x && !s->y) return;
        if (!s->x) {
            if (mode & KEEP_B_LEFT)
                take_y(s);
            else
                s->y = rb_prev(s->y);
            continue;
        }
        if (!s->y) {
            if (mode & KEEP_A_LEFT)
                take_x(s);
            else
                skip_x(s);
            continue;
        }
        svalue x = msnode_element(as_msnode(s->x)), y = msnode_element(as_msnode(s->y));
        int r = set_svalue_compare(&x, &y);
        // With mode 0x23fc, r > 0 gives group 3 and takes x, r < 0 gives 0xc and takes y, and r ==
        // 0 gives 0xf, which takes y and leaves x for the next round. Adding (< 1, 1 >) to (< 1 >)
        // thus takes both of b's elements, then keeps x as a leftover, in front of them.
        INT_TYPE group = (r > 0 ? mode >> 8 : r == 0 ? mode >> 4 : mode) & 0xf;
        if (group & TAKE_Y)
            take_y(s);
        else if (group & SKIP_Y)
            s->y = rb_prev(s->y);
        if (group & TAKE_X) {
            if (!(group & TAKE_Y)) take_x(s);
        } else if (group & SKIP_X) {
            skip_x(s);
        }
    }
}

// Each group must step past one element at least.
void check_mode(INT_TYPE mode) {
    // A zero group would move neither x nor y, and run_merge would compare the same pair forever.
    for (int shift = 0; shift <= 8; shift += 4)
        if (!((mode >> shift) & 0xf)) Vesk_fatal("Bad merge mode 0x%x for multisets.\n", unsigned(mode));
}
} // namespace

extern "C" {

multiset *merge_multisets_trivial(multiset *a, multiset *b, INT_TYPE mode) {
    bool in_place = mode & MULTISET_MERGE_IN_PLACE;
    if (!multiset_sizeof(a)) {
        if (!(mode & KEEP_B_LEFT)) return in_place ? a : new_empty_like(a);
        if (!in_place) {
            multiset *copy = copy_multiset(b);
            onerror_entry guard;
            set_onerror(&guard, do_free_multiset, copy);
            multiset_set_flags(copy, a->msd->flags);
            multiset_set_order(copy, &a->msd->cmp_less);
            unset_onerror(&guard);
            return copy;
        }
        // Iterators know their elements by index into a's block, so it can't be exchanged under
        // them; the general merge runs instead.
        if (a->node_refs) return nullptr;
        multiset_data *old = a->msd;
        a->msd = b->msd;
        a->msd->refs++;
        onerror_entry guard;
        // The old block lives on until its flags and order function have been applied to the block
        // taken from b; the guard releases it on success too.
        set_onerror(&guard, unref_multiset_data_on_error, old);
        multiset_set_flags(a, old->flags);
        multiset_set_order(a, &old->cmp_less);
        call_and_unset_onerror(&guard);
        return a;
    }
    bool keep_one, keep_both;
    if (a == b) {
        // Merged with itself, a pairs each element with its own twin, so the group for equal
        // elements decides alone: one side taken keeps a as it is, neither empties it, and both
        // would double it, which is left to the general merge.
        bool from_a = mode & EQUAL_TAKES_X, from_b = mode & EQUAL_TAKES_Y;
        keep_one = from_a != from_b;
        keep_both = from_a && from_b;
    } else if (!multiset_sizeof(b)) {
        keep_one = mode & KEEP_A_LEFT;
        keep_both = false;
    } else {
        return nullptr;
    }
    if (keep_both) return nullptr;
    if (keep_one) return in_place ? a : copy_multiset(a);
    if (!in_place) return new_empty_like(a);
    if (a->node_refs) return nullptr;
    empty_in_place(a);
    return a;
}

multiset *merge_multisets(multiset *a, multiset *b, INT_TYPE mode) {
    check_mode(mode);
    if (a == b || !multiset_sizeof(a) || !multiset_sizeof(b))
        if (multiset *r = merge_multisets_trivial(a, b, mode)) return r;
    if (has_order_function(a)) Vesk_error("%s", MULTISET_ORDERED_MERGE_ERROR);
    if ((mode & MULTISET_MERGE_IN_PLACE) && !a->node_refs && may_run_methods(a, b)) {
        // The comparisons may run script code that reads or changes a: a
        // takes the merged block at the end, and is whole meanwhile.
        multiset *merged = merge_multisets(a, b, mode & ~MULTISET_MERGE_IN_PLACE);
        // merged leaves with a's old block and frees it. Had a comparison raised, this line would
        // not be reached and a would still have its own block.
        std::swap(a->msd, merged->msd);
        free_multiset(merged);
        return a;
    }

    merge s{};
    s.a = a;
    s.b = b;
    s.in_place = mode & MULTISET_MERGE_IN_PLACE;
    // Until the merge's own cleanup takes over.
    made_multisets made{nullptr, nullptr};
    onerror_entry early;
    set_onerror(&early, free_made_multisets, &made);
    if (s.in_place) {
        s.result = a;
        if (b == a) s.b = made.b = copy_multiset(a);
        // Must be read before the merge adds its own node reference below, or every dropped
        // element would be kept as a deleted node.
        s.a_had_node_refs = a->node_refs != 0;
        prepare_multiset_for_change(a, s.a_had_node_refs);
    } else {
        // Only a starting size: a mode that keeps no leftovers begins with room 0, and result_node
        // grows the block as elements are taken.
        int32_t room = ((mode & KEEP_A_LEFT) ? multiset_sizeof(a) : 0) +
                       ((mode & KEEP_B_LEFT) ? multiset_sizeof(b) : 0);
        s.result = made.result = real_allocate_multiset(room, a->msd->flags, &a->msd->cmp_less);
    }
    if (!same_order(a, s.b)) {
        // b is ordered by a function (b is not a): a copy of it goes by the
        // set order.
        s.b = made.b = copy_multiset(b);
        // The copy is already recorded in made, so it is freed if sorting it raises.
        multiset_set_order(made.b, &a->msd->cmp_less);
    }
    s.temporary_b = made.b;
    unset_onerror(&early);

    if (!s.in_place) {
        // Script code run by a comparison may change a; the extra reference keeps the walked block
        // alive. In place there is no such hold, as it would make the block being changed a shared
        // one.
        s.held_a = a->msd;
        s.held_a->refs++;
    }
    s.held_b = s.b->msd;
    s.held_b->refs++;
    s.result->node_refs++;
    s.x = rb_last(a->msd->root);
    s.y = rb_last(s.b->msd->root);
    set_onerror(&s.cleanup, merge_cleanup, &s);
    run_merge(&s, mode);
    unset_onerror(&s.cleanup);
    s.x = nullptr;
    rebuild_result(&s);
    release_holds(&s);
    do_sub_msnode_ref(s.result);
    return s.result;
}

multiset *add_multisets(svalue *slots, INT_TYPE n) {
    const svalue none = svalue_int_zero;
    // The order comes from slot 0 even if that multiset is empty, while the copying starts at the
    // first one with elements. For sizes 0, 2 and 3, first is 1 and total 5: slot 1 is copied if
    // its order matches slot 0's, else merging begins with it into an empty result.
    const svalue *order = n ? &slots[0].u.multiset->msd->cmp_less : &none;
    INT_TYPE total = 0, first = -1;
    for (INT_TYPE i = 0; i < n; i++) {
        int32_t size = multiset_sizeof(slots[i].u.multiset);
        if (size && first < 0) first = i;
        total += size;
    }
    if (!total) return real_allocate_multiset(0, 0, order);
    multiset *start = slots[first].u.multiset, *result;
    INT_TYPE next = first;
    if (is_identical(&start->msd->cmp_less, order)) {
        result = copy_multiset(start);
        next = first + 1;
        if (result->msd->flags) {
            onerror_entry guard;
            set_onerror(&guard, do_free_multiset, result);
            multiset_set_flags(result, 0);
            unset_onerror(&guard);
        }
    } else {
        result = real_allocate_multiset(int32_t(total), 0, order);
    }
    onerror_entry guard;
    set_onerror(&guard, do_free_multiset, result);
    // The merge is in place, so result remains the same multiset and the returned pointer can be
    // ignored. It raises if result has elements and an order function and another operand has
    // elements.
    for (INT_TYPE i = next; i < n; i++) merge_multisets(result, slots[i].u.multiset, MULTISET_MERGE_ADD);
    unset_onerror(&guard);
    return result;
}
}

namespace {
struct two_blocks {
    multiset_data *a, *b;
};

void unref_two_multiset_data_on_error(void *blocks) {
    auto *t = static_cast<two_blocks *>(blocks);
    unref_multiset_data_on_error(t->a);
    unref_multiset_data_on_error(t->b);
}

// The pair must match in the same roles; a link for (b, a) does not answer for (a, b).
bool on_chain(const comparison_chain *chain, const multiset *a, const multiset *b) {
    for (; chain; chain = chain->next)
        if (chain->a == a && chain->b == b) return true;
    return false;
}
} // namespace

extern "C" {

int multiset_equal_p(multiset *a, multiset *b, const comparison_chain *chain) {
    if (a == b || a->msd == b->msd) return 1;
    check_multiset_for_destruct(a);
    check_multiset_for_destruct(b);
    // Sizes are compared after the sweep above, so destructed elements don't make a difference.
    if (multiset_sizeof(a) != multiset_sizeof(b)) return 0;
    if (a->msd->flags || b->msd->flags) return 0;
    if (!same_order(a, b)) return 0;
    if (!multiset_sizeof(a) || on_chain(chain, a, b)) return 1;
    const comparison_chain link = {chain, a, b};
    two_blocks held = {a->msd, b->msd};
    // The loop walks these held blocks and not a->msd and b->msd, which script code run by
    // low_is_equal may replace.
    held.a->refs++;
    held.b->refs++;
    onerror_entry cleanup;
    set_onerror(&cleanup, unref_two_multiset_data_on_error, &held);
    int equal = 1;
    for (rb_node *x = rb_first(held.a->root), *y = rb_first(held.b->root); x && y;
         x = rb_next(x), y = rb_next(y)) {
        svalue ex = msnode_element(as_msnode(x)), ey = msnode_element(as_msnode(y));
        if (!low_is_equal(&ex, &ey, &link)) {
            equal = 0;
            break;
        }
    }
    call_and_unset_onerror(&cleanup);
    return equal;
}
}
