// Shared by the multiset tests: the tree's and the block's invariants,
// multisets of integers, and native functions to order them by.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "program/callable.h"
#include "runtime/interpret.h"
#include "support/interpreter_support.h"
#include "types/vesk_types.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

// Black height of the subtree, checking the red-black rules and that
// children lie inside the block.
inline int check_subtree(multiset_data *md, rb_node *n, bool parent_red) {
    msnode *base = multiset_nodes(md);
    msnode *m = as_msnode(n);
    EXPECT_TRUE(m >= base && m < base + md->allocsize);
    bool red = n->flags & RB_RED;
    EXPECT_FALSE(red && parent_red) << "red node with a red parent";
    int left = n->flags & RB_THREAD_PREV ? 0 : check_subtree(md, n->prev, red);
    int right = n->flags & RB_THREAD_NEXT ? 0 : check_subtree(md, n->next, red);
    EXPECT_EQ(left, right) << "unequal black heights";
    return left + !red;
}

inline void in_order(rb_node *n, std::vector<rb_node *> &out) {
    if (!(n->flags & RB_THREAD_PREV)) in_order(n->prev, out);
    out.push_back(n);
    if (!(n->flags & RB_THREAD_NEXT)) in_order(n->next, out);
}

// The tree's rules, its threads, and the block's bookkeeping: every node is
// in the tree or on the free list, deleted nodes first. Deleted nodes are
// expected only while node references are outstanding, unless the block was
// shared when they were released (stale ones).
inline void check_block(multiset *m, bool stale_deleted = false) {
    multiset_data *md = m->msd;
    std::vector<rb_node *> order;
    if (md->root) {
        EXPECT_FALSE(md->root->flags & RB_RED);
        check_subtree(md, md->root, false);
        in_order(md->root, order);
    }
    std::vector<rb_node *> threaded;
    for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) threaded.push_back(n);
    EXPECT_EQ(threaded, order);
    std::vector<rb_node *> back;
    for (rb_node *n = rb_last(md->root); n; n = rb_prev(n)) back.insert(back.begin(), n);
    EXPECT_EQ(back, order);
    int32_t free_nodes = 0, deleted = 0;
    bool past_deleted = false;
    for (msnode *n = md->free_list; n; n = as_msnode(n->rb.next)) {
        if (n->rb.flags == MSNODE_DELETED) {
            EXPECT_FALSE(past_deleted) << "deleted node after a free one";
            deleted++;
        } else {
            EXPECT_EQ(n->rb.flags, MSNODE_FREE);
            past_deleted = true;
            free_nodes++;
        }
        ASSERT_LE(free_nodes + deleted, md->allocsize);
    }
    EXPECT_EQ(int32_t(order.size()) + deleted, md->size);
    EXPECT_EQ(md->allocsize - md->size, free_nodes);
    EXPECT_EQ(multiset_sizeof(m), int32_t(order.size()));
    // A shared block may hold the deleted nodes of another sharer's iterators.
    if (!m->node_refs && md->refs == 1 && !stale_deleted) {
        EXPECT_EQ(deleted, 0);
    }
}

inline std::vector<INT_TYPE> ints_of(multiset *m) {
    std::vector<INT_TYPE> out;
    for (rb_node *n = rb_first(m->msd->root); n; n = rb_next(n)) {
        svalue e = msnode_element(as_msnode(n));
        EXPECT_EQ(e.type, T_INT);
        out.push_back(e.u.integer);
    }
    return out;
}

inline multiset *of_ints(std::initializer_list<INT_TYPE> values) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    for (INT_TYPE v : values) {
        svalue s = int_value(v);
        multiset_insert(m, &s);
    }
    return m;
}

inline svalue multiset_value(multiset *m) { return {T_MULTISET, 0, {.multiset = m}}; }

// cmp_less: a true result puts the first argument first.
inline void greater_than(int args) {
    bool r = Vesk_sp()[-2].u.integer > Vesk_sp()[-1].u.integer;
    pop_n_elems(args);
    push_int(r);
}

inline vesk_type *result_type() {
    push_type_mark();
    push_type(T_FLOAT);
    return pop_unfinished_type();
}

inline svalue function_value(vesk_native_function *function, const char *name) {
    callable *c = low_make_callable(function, make_shared_string(name), result_type(), 0, nullptr, nullptr);
    return {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
}
