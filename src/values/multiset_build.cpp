#include "values/multiset_build.h"

#include "values/array.h"
#include "values/deep_copy.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_internal.h"
#include "values/svalue_compare.h"
#include "runtime/array_stack.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
constexpr type_field CYCLIC_KINDS = 0x3f00;

bool is_order_function(const svalue *cmp_less) { return cmp_less && cmp_less->type != T_INT; }

void set_order_function(multiset_data *md, const svalue *cmp_less) {
    free_svalue(&md->cmp_less);
    md->cmp_less = is_order_function(cmp_less) ? *cmp_less : svalue_int_zero;
    add_ref_svalue(&md->cmp_less);
}

// A block being filled, and the nodes taken out of its tree that still hold
// their elements (a list through next), released together on a throw.
struct block_in_making {
    multiset_data *md;
    msnode *pending;
    onerror_entry cleanup;
};

void release_block_in_making(void *state) {
    auto *b = static_cast<block_in_making *>(state);
    for (msnode *n = b->pending; n; n = as_msnode(n->rb.next)) {
        svalue e = msnode_element(n);
        free_svalue(&e);
    }
    free_multiset_data(b->md);
}

// Links a node that holds an element into the block's tree, after every
// element that does not sort after it; elements holding destructed values
// that the search meets are removed. False when the node's own element is
// destructed: the caller then disposes of it.
bool link_in_order(multiset_data *md, msnode *n, bool node_refs) {
    rbstack_slice bottom;
    rbstack stack;
    rbstack_init(&stack, &bottom);
    for (;;) {
        svalue e = msnode_element(n);
        if (svalue_refers_to_destructed(&e)) return false;
        if (!md->root) {
            rb_make_single(&n->rb);
            md->root = &n->rb;
            return true;
        }
        switch (multiset_find_insert_path(md, &e, &stack)) {
            case MULTISET_AFTER_TOP: rb_attach_next(&md->root, &stack, &n->rb); return true;
            case MULTISET_BEFORE_TOP: rb_attach_prev(&md->root, &stack, &n->rb); return true;
            case MULTISET_DESTRUCTED_ELEMENT: {
                svalue dead = multiset_data_unlink_at_path(md, &stack, 0, node_refs);
                free_svalue(&dead);
                break;
            }
            default: return false;
        }
    }
}

// Links the node in order, or releases its element and frees it when the
// element is destructed. The node stays pending meanwhile, and the next
// pending node is the one after it.
void place_pending(block_in_making *b, msnode *n, bool node_refs) {
    b->pending = n;
    msnode *next = as_msnode(n->rb.next);
    if (!link_in_order(b->md, n, node_refs)) {
        svalue e = msnode_element(n);
        multiset_data_give_back_node(b->md, n);
        free_svalue(&e);
    }
    b->pending = next;
}

// Stores the value in a new node of the block and links it in order; a
// destructed value is not stored.
void add_in_order(block_in_making *b, const svalue *value) {
    if (svalue_refers_to_destructed(value)) return;
    msnode *n = multiset_data_take_node(b->md);
    multiset_store_element(b->md, n, value);
    n->rb.next = nullptr;
    place_pending(b, n, false);
}

// The multiset takes over the block (refs 1), dropping its own.
void adopt_block(multiset *m, multiset_data *md) {
    multiset_data *own = m->msd;
    m->msd = md;
    md->refs = 1;
    if (--own->refs <= 0) free_multiset_data(own);
}

multiset *new_record_for(multiset_data *md) {
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    adopt_block(m, md);
    return m;
}

// One pass of the re-sort; false when script code changed the multiset
// meanwhile (the partial copy is then released).
bool resort_once(multiset *m, const svalue *cmp_less) {
    multiset_data *old = m->msd;
    old->refs++; // any change by script code now copies the block
    onerror_entry hold;
    set_onerror(&hold, unref_multiset_data_on_error, old);
    block_in_making b{copy_multiset_data(old), nullptr, {}};
    set_onerror(&b.cleanup, release_block_in_making, &b);
    multiset_data *md = b.md;
    b.pending = as_msnode(rb_to_list(md->root));
    md->root = nullptr;
    set_order_function(md, cmp_less);
    bool node_refs = m->node_refs != 0;
    while (msnode *n = b.pending) {
        place_pending(&b, n, node_refs);
        if (m->msd != old) {
            call_and_unset_onerror(&b.cleanup);
            call_and_unset_onerror(&hold);
            return false;
        }
    }
    unset_onerror(&b.cleanup);
    unset_onerror(&hold);
    old->refs -= 2;
    if (old->refs <= 0) free_multiset_data(old);
    md->refs = 1;
    m->msd = md;
    return true;
}

svalue multiset_value(multiset *m) { return {T_MULTISET, 0, {.multiset = m}}; }

// The live node a range starts (ends) at for a node index, or null: a
// deleted node leads back (forward) through its recorded neighbours.
rb_node *range_end(multiset_data *md, int32_t index, bool start) {
    if (index < 0) return start ? rb_first(md->root) : rb_last(md->root);
    msnode *n = &multiset_nodes(md)[index];
    if (n->rb.flags != MSNODE_DELETED) return &n->rb;
    while (n && n->rb.flags == MSNODE_DELETED)
        n = start ? as_msnode(n->rb.prev) : static_cast<msnode *>(n->u.ptr);
    if (!n) return start ? rb_first(md->root) : rb_last(md->root);
    return start ? rb_next(&n->rb) : rb_prev(&n->rb);
}

array *multiset_range(int32_t first, multiset *m, int32_t last, bool indices) {
    check_multiset_for_destruct(m);
    multiset_data *md = m->msd;
    rb_node *start = range_end(md, first, true), *end = range_end(md, last, false);
    ptrdiff_t count = 0;
    for (rb_node *n = end; start && n; n = rb_prev(n)) {
        count++;
        if (n == start) break;
        if (!rb_prev(n)) count = 0; // walked past the first element
    }
    if (!count) {
        empty_array.refs++;
        return &empty_array;
    }
    array *a = allocate_array(count);
    type_field kinds = 0;
    rb_node *n = end;
    for (ptrdiff_t i = count; i-- > 0; n = rb_prev(n)) {
        svalue e = indices ? msnode_element(as_msnode(n)) : svalue_int_one;
        a->item[i] = e;
        add_ref_svalue(&a->item[i]);
        kinds |= type_field_of(e.type);
    }
    a->type_field = indices && first < 0 && last < 0 ? md->ind_types : kinds;
    return a;
}
} // namespace

extern "C" {

multiset *multiset_from_array(const svalue *cmp_less, array *a) {
    INT_TYPE n = a->size;
    block_in_making b{alloc_multiset_data(int32_t(n ? n + 4 : 0), 0), nullptr, {}};
    set_onerror(&b.cleanup, release_block_in_making, &b);
    multiset_data *md = b.md;
    multiset_data_add_free_nodes(md, 0);
    if (is_order_function(cmp_less)) set_order_function(md, cmp_less);
    // Held, so that script code run by the order cannot change it in place.
    a->refs++;
    onerror_entry hold;
    set_onerror(&hold, do_free_array, a);
    for (INT_TYPE i = 0; i < a->size; i++) add_in_order(&b, &a->item[i]);
    call_and_unset_onerror(&hold);
    multiset *m = new_record_for(md);
    unset_onerror(&b.cleanup);
    return m;
}

multiset *mkmultiset(array *a) { return multiset_from_array(nullptr, a); }

void f_aggregate_multiset(INT_TYPE n) {
    push_array(aggregate_array(n));
    multiset *m = mkmultiset(Vesk_sp()[-1].u.array);
    pop_stack();
    svalue result = multiset_value(m);
    move_svalue_to_stack(&result);
}

void multiset_set_order(multiset *m, const svalue *cmp_less) {
    const svalue none = svalue_int_zero;
    if (!is_order_function(cmp_less)) cmp_less = &none;
    if (is_identical(&m->msd->cmp_less, cmp_less) ||
        (m->msd->cmp_less.type == T_INT && cmp_less->type == T_INT))
        return;
    if (!m->msd->root) {
        prepare_multiset_for_change(m, m->node_refs != 0);
        set_order_function(m->msd, cmp_less);
        return;
    }
    while (!resort_once(m, cmp_less)) {}
}

multiset *multiset_deep_copy(multiset *m, mapping *done) {
    multiset_data *from = m->msd;
    if (!multiset_sizeof(m) || !(from->ind_types & CYCLIC_KINDS)) {
        multiset *copy = copy_multiset(m);
        if (done) {
            svalue key = multiset_value(m), value = multiset_value(copy);
            mapping_insert(done, &key, &value);
        }
        return copy;
    }
    multiset *copy = real_allocate_multiset(0, from->flags, &from->cmp_less);
    onerror_entry copy_cleanup;
    set_onerror(&copy_cleanup, do_free_multiset, copy);
    if (done) {
        svalue key = multiset_value(m), value = multiset_value(copy);
        mapping_insert(done, &key, &value);
    }
    block_in_making b{alloc_multiset_data(multiset_sizeof(m), from->flags), nullptr, {}};
    set_onerror(&b.cleanup, release_block_in_making, &b);
    multiset_data *md = b.md;
    multiset_data_add_free_nodes(md, 0);
    set_order_function(md, &from->cmp_less);
    from->refs++;
    onerror_entry hold;
    set_onerror(&hold, unref_multiset_data_on_error, from);
    custom_check_stack(1, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), 1L);
    for (rb_node *n = rb_first(from->root); n; n = rb_next(n)) {
        svalue e = msnode_element(as_msnode(n));
        if (svalue_refers_to_destructed(&e)) continue;
        // The copy is kept on the stack until the block holds it.
        push_int(0);
        copy_svalues_recursively_no_free(Vesk_sp() - 1, &e, 1, done);
        add_in_order(&b, Vesk_sp() - 1);
        pop_stack();
    }
    call_and_unset_onerror(&hold);
    unset_onerror(&b.cleanup);
    adopt_block(copy, md);
    unset_onerror(&copy_cleanup);
    return copy;
}

array *multiset_range_indices(int32_t first, multiset *m, int32_t last) {
    return multiset_range(first, m, last, true);
}

array *multiset_range_values(int32_t first, multiset *m, int32_t last) {
    return multiset_range(first, m, last, false);
}

array *multiset_index_array(multiset *m) { return multiset_range_indices(-1, m, -1); }
array *multiset_value_array(multiset *m) { return multiset_range_values(-1, m, -1); }
}
