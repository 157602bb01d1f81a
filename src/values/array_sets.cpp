#include "values/array_sets.h"

#include <cstring>
#include <utility>

#include "values/array.h"
#include "values/array_orders.h"
#include "runtime/error.h"
#include "base/heap.h"
#include "base/introsort_internal.h"
#include "values/svalue_compare.h"
#include "base/vesk_memory.h"

namespace {
// Whether values of the two sets of kinds may be equal: objects may equal
// anything through their methods.
bool kinds_may_meet(::type_field x, ::type_field y) { return (x & y) || ((x | y) & BIT_OBJECT); }

bool may_share_elements(const array *a, const array *b) {
    return kinds_may_meet(a->type_field, b->type_field);
}

// A group of the operation word is usable when it steps past an element
// and steps past every element it takes, so that the merge advances and
// the list never outgrows its block.
bool group_is_sound(INT_TYPE g) {
    return (g & 10) && (!(g & 1) || (g & 2)) && (!(g & 4) || (g & 8));
}

void check_word(INT_TYPE word) {
    if (!group_is_sound(word & 0xf) || !group_is_sound((word >> 4) & 0xf) ||
        !group_is_sound((word >> 8) & 0xf))
        Vesk_fatal("Bad set operation word 0x%x.\n", unsigned(word));
}

INT_TYPE *new_list(size_t entries) {
    return static_cast<INT_TYPE *>(debug_xalloc((entries + 1) * sizeof(INT_TYPE)));
}

// Heap blocks and arrays that a raising comparison must not leak.
struct guarded_block {
    void *block;
    onerror_entry cleanup;
};

void *guard(guarded_block *g, void *block, void (*release)(void *)) {
    g->block = block;
    set_onerror(&g->cleanup, release, block);
    return block;
}

// Orders the entries of a merge result by the operand they name (a first),
// then by their element's position in that operand before it was sorted.
struct zipper_ops {
    INT_TYPE *entries;
    const INT_TYPE *pa, *pb;
    int64_t key(INT_TYPE e) const { return e >= 0 ? pa[e] : int64_t(1) << 32 | uint32_t(pb[~e]); }
    int compare(ptrdiff_t i, ptrdiff_t j) const {
        int64_t x = key(entries[i]), y = key(entries[j]);
        return x < y ? -1 : x > y;
    }
    void swap(ptrdiff_t i, ptrdiff_t j) { std::swap(entries[i], entries[j]); }
};

// Whether a value tests false: 0, or an object or function that does.
bool is_false(const svalue *v) { return !svalue_is_true(v); }

// remove_matches' pass. In place, the kept elements move down over
// the dropped ones: if a comparison raises, the cleanup closes the gap
// between the kept elements and those not yet looked at.
struct subtraction {
    array *a;
    INT_TYPE kept;
    INT_TYPE next;
};

void close_gap(void *arg) {
    subtraction *s = static_cast<subtraction *>(arg);
    array *a = s->a;
    memmove(a->item + s->kept, a->item + s->next, size_t(a->size - s->next) * sizeof(svalue));
    a->size -= s->next - s->kept;
}

// How remove_matches picks the elements it drops: those is_eq to the
// value, those that test false, or those the set order puts level with the
// value (as the merge of a - b does).
enum class match_rule { equality, falseness, set_order };

bool matches(const svalue *x, const svalue *value, match_rule rule) {
    switch (rule) {
        case match_rule::equality: return is_eq(x, value);
        case match_rule::falseness: return is_false(x);
        case match_rule::set_order: return set_svalue_compare(x, value) == 0;
    }
    return false;
}

INT_TYPE first_match(array *a, const svalue *value, match_rule rule) {
    for (INT_TYPE i = 0; i < a->size; i++)
        if (matches(&a->item[i], value, rule)) return i;
    return -1;
}

// a without the elements the rule matches to the value; an unshared a is
// changed in place.
array *remove_matches(array *a, const svalue *value, match_rule rule) {
    if (!a->size) return copy_array(a);
    subtraction s{a, 0, 0};
    onerror_entry cleanup;
    array *r = a;
    if (a->refs > 1) {
        INT_TYPE match = first_match(a, value, rule);
        if (match < 0) return copy_array(a);
        r = allocate_array(a->size - 1);
        r->type_field = a->type_field;
        set_onerror(&cleanup, do_free_array, r);
        assign_svalues_no_free(r->item, a->item, size_t(match), a->type_field);
        // The match is dropped as found: asking a method again could keep
        // it, and the copy has no room for every element.
        s.kept = match;
        s.next = match + 1;
    } else {
        if (rule != match_rule::falseness && !kinds_may_meet(a->type_field, type_field_of(value->type))) {
            a->refs++;
            return a;
        }
        set_onerror(&cleanup, close_gap, &s);
    }
    while (s.next < a->size) {
        svalue *x = &a->item[s.next];
        bool drop = matches(x, value, rule);
        if (r == a) {
            if (drop) {
                svalue gone = *x;
                s.next++;
                free_svalue(&gone);
                continue;
            }
            if (s.kept != s.next) a->item[s.kept] = *x;
        } else {
            if (drop) {
                s.next++;
                continue;
            }
            r->item[s.kept] = *x;
            add_ref_svalue(x);
        }
        s.kept++;
        s.next++;
    }
    unset_onerror(&cleanup);
    if (r != a || s.kept != a->size) {
        r->size = s.kept;
        array_fix_type_field(r);
    }
    if (r == a) a->refs++;
    if (!r->size) {
        free_array(r);
        empty_array.refs++;
        return &empty_array;
    }
    return r;
}

// Copies the arrays of the slots before k in front of the result's
// elements (last first) and those after k behind them.
void copy_around(array *r, svalue *slots, INT_TYPE n, INT_TYPE k) {
    for (INT_TYPE m = k - 1; m >= 0; m--) {
        array *src = slots[m].u.array;
        r->item -= src->size;
        r->size += src->size;
        assign_svalues_no_free(r->item, src->item, size_t(src->size), src->type_field);
        r->type_field |= src->type_field;
    }
    for (INT_TYPE m = k + 1; m < n; m++) {
        array *src = slots[m].u.array;
        assign_svalues_no_free(r->item + r->size, src->item, size_t(src->size), src->type_field);
        r->size += src->size;
        r->type_field |= src->type_field;
    }
}

array *take_over(svalue *slot) {
    slot->type = T_FREE;
    return slot->u.array;
}
} // namespace

extern "C" {

INT_TYPE *merge_sorted_arrays(array *a, array *b, INT_TYPE word) {
    check_word(word);
    if (!may_share_elements(a, b)) {
        if (word == SET_OP_INTERSECTION_B) {
            INT_TYPE *list = new_list(0);
            list[0] = 0;
            return list;
        }
        if (word == SET_OP_DIFFERENCE) {
            INT_TYPE *list = new_list(size_t(a->size));
            list[0] = a->size;
            for (INT_TYPE j = 0; j < a->size; j++) list[j + 1] = j;
            return list;
        }
    }
    guarded_block g;
    INT_TYPE *list = static_cast<INT_TYPE *>(
        guard(&g, new_list(size_t(a->size) + size_t(b->size)), dlfree));
    INT_TYPE *out = list + 1;
    INT_TYPE j = 0, i = 0;
    while (j < a->size && i < b->size) {
        int r = set_svalue_compare(&a->item[j], &b->item[i]);
        INT_TYPE group = (r < 0 ? word >> 8 : r == 0 ? word >> 4 : word) & 0xf;
        if (group & 1) *out++ = j;
        if (group & 4) *out++ = ~i;
        if (group & 8) i++;
        if (group & 2) j++;
    }
    if (word & 0x100)
        while (j < a->size) *out++ = j++;
    if (word & 4)
        while (i < b->size) *out++ = ~i++;
    list[0] = INT_TYPE(out - list - 1);
    unset_onerror(&g.cleanup);
    return list;
}

array *array_zip(array *a, array *b, const INT_TYPE *list) {
    array *r = allocate_array(list[0]);
    r->type_field = a->type_field | b->type_field;
    for (INT_TYPE k = 0; k < list[0]; k++) {
        INT_TYPE e = list[k + 1];
        r->item[k] = e >= 0 ? a->item[e] : b->item[~e];
        add_ref_svalue(&r->item[k]);
    }
    return r;
}

array *merge_array_with_order(array *a, array *b, INT_TYPE word) {
    guarded_block gpa, gpb, gsa, gsb, gl;
    // get_set_order gives null for an empty array; the identity serves then.
    INT_TYPE *pa = get_set_order(a);
    if (pa) guard(&gpa, pa, dlfree);
    INT_TYPE *pb = get_set_order(b);
    if (pb) guard(&gpb, pb, dlfree);
    array *sa = pa ? reorder_and_copy_array(a, pa) : (a->refs++, a);
    guard(&gsa, sa, do_free_array);
    array *sb = pb ? reorder_and_copy_array(b, pb) : (b->refs++, b);
    guard(&gsb, sb, do_free_array);
    INT_TYPE *list = static_cast<INT_TYPE *>(guard(&gl, merge_sorted_arrays(sa, sb, word), dlfree));
    // Entries name elements of a non-empty operand only, whose permutation
    // exists.
    if (list[0] > 1) {
        zipper_ops ops{list + 1, pa, pb};
        introsort(ops, 0, list[0] - 1, introsort_budget(size_t(list[0] - 1)));
    }
    array *r = array_zip(sa, sb, list);
    call_and_unset_onerror(&gl.cleanup);
    call_and_unset_onerror(&gsb.cleanup);
    call_and_unset_onerror(&gsa.cleanup);
    if (pb) call_and_unset_onerror(&gpb.cleanup);
    if (pa) call_and_unset_onerror(&gpa.cleanup);
    return r;
}

array *subtract_arrays(array *a, array *b) {
    if (b->size == 1) return remove_matches(a, &b->item[0], match_rule::set_order);
    if (b->size > 1 && may_share_elements(a, b)) return merge_array_with_order(a, b, SET_OP_DIFFERENCE);
    if (a->refs == 1) {
        a->refs++;
        return a;
    }
    return copy_array(a);
}

array *subtract_one_value(array *a, const svalue *value) {
    return remove_matches(a, value, is_false(value) ? match_rule::falseness : match_rule::equality);
}

array *and_arrays(array *a, array *b) {
    check_array_for_destruct(a);
    if (may_share_elements(a, b)) return merge_array_with_order(a, b, SET_OP_INTERSECTION);
    empty_array.refs++;
    return &empty_array;
}

array *add_arrays(svalue *slots, INT_TYPE n) {
    ptrdiff_t sum = 0;
    for (INT_TYPE k = 0; k < n; k++) sum += slots[k].u.array->size;
    ptrdiff_t pre = 0;
    for (INT_TYPE k = 0; k < n; k++) {
        array *x = slots[k].u.array;
        if (x->refs == 1 && x->malloced_size >= sum && x->item - array_slots(x) >= pre &&
            array_slots(x) + x->malloced_size - x->item >= sum - pre) {
            copy_around(take_over(&slots[k]), slots, n, k);
            return x;
        }
        pre += x->size;
    }
    INT_TYPE best = -1;
    ptrdiff_t best_pre = 0;
    pre = 0;
    for (INT_TYPE k = 0; k < n; k++) {
        array *x = slots[k].u.array;
        if (x->refs == 1 && x->malloced_size >= sum && (best < 0 || x->size > slots[best].u.array->size)) {
            best = k;
            best_pre = pre;
        }
        pre += x->size;
    }
    if (best >= 0) {
        array *x = take_over(&slots[best]);
        svalue *to = array_slots(x) + best_pre;
        memmove(to, x->item, size_t(x->size) * sizeof(svalue));
        x->item = to;
        copy_around(x, slots, n, best);
        return x;
    }
    if (n > 0 && slots[0].u.array->refs == 1) {
        array *x = slots[0].u.array;
        ptrdiff_t old = x->size;
        x = resize_array(x, sum);
        slots[0].type = T_FREE;
        for (INT_TYPE m = 1; m < n; m++) {
            array *src = slots[m].u.array;
            assign_svalues_no_free(x->item + old, src->item, size_t(src->size), src->type_field);
            old += src->size;
            x->type_field |= src->type_field;
        }
        return x;
    }
    if (!sum) {
        empty_array.refs++;
        return &empty_array;
    }
    array *r = allocate_array(sum);
    r->type_field = 0;
    r->size = 0;
    copy_around(r, slots, n, -1);
    return r;
}

int array_equal_p(array *a, array *b, const comparison_chain *chain) {
    if (a == b) return 1;
    if (a->size != b->size) return 0;
    if (!a->size) return 1;
    if (!may_share_elements(a, b)) return 0;
    for (const comparison_chain *c = chain; c; c = c->next)
        if (c->a == a && c->b == b) return 1;
    comparison_chain here{chain, a, b};
    for (INT_TYPE i = 0; i < a->size; i++)
        if (!low_is_equal(&a->item[i], &b->item[i], &here)) return 0;
    return 1;
}
}
