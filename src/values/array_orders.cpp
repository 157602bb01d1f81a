#include "values/array_orders.h"

#include <utility>

#include "runtime/apply.h"
#include "values/array.h"
#include "program/callable.h"
#include "runtime/error.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "base/introsort_internal.h"
#include "program/lfuns.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/object.h"
#include "runtime/options.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"
#include "base/vesk_memory.h"
#include "types/vesk_types.h"

namespace {
// The bytes of native stack one level of the alpha order's descent into
// nested arrays needs.
constexpr ptrdiff_t ALPHA_ORDER_C_STACK_NEED = 1088;

template <class T> int three_way(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

// Floats by value; a NaN equals everything.
int float_order(FLOAT_TYPE a, FLOAT_TYPE b) { return a < b ? -1 : a > b ? 1 : 0; }

// -1 or 1 by a's being lower; for two things known to differ.
template <class T> int before_or_after(T a, T b) { return a < b ? -1 : 1; }

// Two different containers by creation serial; only serials that wrapped
// around fall back to the records.
int by_serial(uint32_t x, uint32_t y, const svalue *a, const svalue *b) {
    return x != y ? before_or_after(x, y) : three_way(a->u.ptr, b->u.ptr);
}

// Identity order of kinds without a value order. Strings go by their
// characters, so that orders a script sees repeat between runs; two strings
// with the same characters are the same string.
int identity_order(const svalue *a, const svalue *b) {
    if (a->u.ptr == b->u.ptr) return 0;
    switch (a->type) {
        case T_STRING: {
            int r = my_quick_strcmp(a->u.string, b->u.string);
            return r ? (r < 0 ? -1 : 1) : three_way(a->u.ptr, b->u.ptr);
        }
        case T_PROGRAM: return three_way(a->u.program->id, b->u.program->id);
        case T_TYPE: return three_way(a->u.type->serial, b->u.type->serial);
        case T_ARRAY: return by_serial(a->u.array->serial, b->u.array->serial, a, b);
        case T_MAPPING: return by_serial(a->u.mapping->serial, b->u.mapping->serial, a, b);
        case T_MULTISET: return by_serial(a->u.multiset->serial, b->u.multiset->serial, a, b);
        default: return three_way(a->u.ptr, b->u.ptr);
    }
}

// Calls self's method with the other value: 1 when the result is true, 0
// when false, -1 when self has no such method.
int method_answer(const svalue *self, int lfun, const svalue *other) {
    int ref = object_value_lfun(self, lfun);
    if (ref < 0) return -1;
    push_svalue(other);
    mega_apply(APPLY_LOW, 1, self->u.object, ref);
    int truth = svalue_is_true(Vesk_sp() - 1);
    pop_stack();
    return truth;
}

// Step 2 of order_by_methods for self against other; sign turns self's
// answers into the order of the original pair.
int ask_methods(const svalue *self, const svalue *other, int sign, int result) {
    if (self->type != T_OBJECT) return result;
    int r = method_answer(self, LFUN_LT, other);
    if (r > 0) return -sign;
    if (r == 0) result = ORDER_UNORDERED;
    r = method_answer(self, LFUN_GT, other);
    if (r > 0) return sign;
    if (r == 0) result = ORDER_UNORDERED;
    if (result == ORDER_UNORDERED && method_answer(self, LFUN_EQ, other) > 0) return 0;
    return result;
}

bool is_native_function(const svalue *v) { return v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE; }

bool object_gone(const svalue *v) { return !is_native_function(v) && !v->u.object->prog; }

// Different kinds in the set and alpha orders.
int mixed_kinds_order(const svalue *a, const svalue *b) {
    if (a->type == T_OBJECT || b->type == T_OBJECT) {
        int r = order_by_methods(a, b);
        if (r != ORDER_NO_METHODS) return r;
    }
    return int(a->type) - int(b->type);
}

// The alpha order of two arrays: by their first elements.
int alpha_array_order(const svalue *a, const svalue *b) {
    array *x = a->u.array, *y = b->u.array;
    if (x == y) return 0;
    if (!x->size || !y->size) return (x->size != 0) - (y->size != 0);
    check_c_stack(ALPHA_ORDER_C_STACK_NEED);
    int r = alpha_svalue_compare(x->item, y->item);
    // Not a tail call: the descent must use native stack for the check to
    // bound it, or arrays nested in a cycle would be compared forever.
    asm volatile("" ::: "memory");
    return r;
}

void release_node_ref(void *m) { do_sub_msnode_ref(static_cast<multiset *>(m)); }

// The alpha order of two multisets: by their first elements.
int alpha_multiset_order(const svalue *a, const svalue *b) {
    multiset *x = a->u.multiset, *y = b->u.multiset;
    if (x == y) return 0;
    int32_t i = multiset_first(x);
    if (i < 0) return multiset_sizeof(y) ? -1 : 0;
    onerror_entry x_ref;
    set_onerror(&x_ref, release_node_ref, x);
    int32_t j = multiset_first(y);
    if (j < 0) {
        call_and_unset_onerror(&x_ref);
        return 1;
    }
    onerror_entry y_ref;
    set_onerror(&y_ref, release_node_ref, y);
    check_c_stack(ALPHA_ORDER_C_STACK_NEED);
    svalue ex = msnode_element(&multiset_nodes(x->msd)[i]);
    svalue ey = msnode_element(&multiset_nodes(y->msd)[j]);
    int r = alpha_svalue_compare(&ex, &ey);
    call_and_unset_onerror(&y_ref);
    call_and_unset_onerror(&x_ref);
    return r;
}

// An error cleanup that frees a permutation if a comparison raises.
struct guarded_permutation {
    INT_TYPE *numbers;
    onerror_entry cleanup;
};

INT_TYPE *new_identity_permutation(guarded_permutation *g, INT_TYPE n) {
    g->numbers = static_cast<INT_TYPE *>(debug_xalloc(size_t(n) * sizeof(INT_TYPE)));
    set_onerror(&g->cleanup, dlfree, g->numbers);
    for (INT_TYPE i = 0; i < n; i++) g->numbers[i] = i;
    return g->numbers;
}

INT_TYPE *release_guard(guarded_permutation *g) {
    unset_onerror(&g->cleanup);
    return g->numbers;
}

// The elements are read through the array at every comparison: script
// methods may store into it meanwhile.
struct index_sort_ops {
    array *a;
    INT_TYPE *order;
    svalue_order *cmp;
    int compare(ptrdiff_t i, ptrdiff_t j) {
        int r = cmp(&a->item[order[i]], &a->item[order[j]]);
        return r ? r : three_way(order[i], order[j]);
    }
    void swap(ptrdiff_t i, ptrdiff_t j) { std::swap(order[i], order[j]); }
};

struct value_sort_ops {
    array *a;
    int compare(ptrdiff_t i, ptrdiff_t j) { return alpha_svalue_compare(&a->item[i], &a->item[j]); }
    void swap(ptrdiff_t i, ptrdiff_t j) { std::swap(a->item[i], a->item[j]); }
};

struct integer_sort_ops {
    svalue *item;
    int compare(ptrdiff_t i, ptrdiff_t j) { return three_way(item[i].u.integer, item[j].u.integer); }
    void swap(ptrdiff_t i, ptrdiff_t j) { std::swap(item[i], item[j]); }
};

struct stable_sort_ops {
    array *a;
    INT_TYPE *start;
    int compare(ptrdiff_t i, ptrdiff_t j) {
        int r = alpha_svalue_compare(&a->item[i], &a->item[j]);
        return r && r != ORDER_UNORDERED ? r : three_way(start[i], start[j]);
    }
    void swap(ptrdiff_t i, ptrdiff_t j) {
        std::swap(a->item[i], a->item[j]);
        std::swap(start[i], start[j]);
    }
};

template <class Ops> void sort_all(Ops &ops, INT_TYPE n) { introsort(ops, 0, n - 1, introsort_budget(size_t(n - 1))); }

// The binary search over an array sorted by the order.
INT_TYPE ordered_search(array *a, const svalue *key, svalue_order *order) {
    uint32_t lo = 0, hi = uint32_t(a->size);
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        int r = order(&a->item[mid], key);
        if (r < 0) lo = mid + 1;
        else if (r == 0) return INT_TYPE(mid);
        else hi = mid;
    }
    if (lo < uint32_t(a->size) && order(&a->item[lo], key) < 0) lo++;
    return ~INT_TYPE(lo);
}
} // namespace

extern "C" {

int order_by_methods(const svalue *a, const svalue *b) {
    if (a->type != T_OBJECT && b->type != T_OBJECT) return ORDER_NO_METHODS;
    // The methods get copies on the value stack: the slots compared may be
    // elements that the methods change.
    custom_check_stack(2, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), 2L);
    push_svalue(a);
    push_svalue(b);
    svalue *x = Vesk_sp() - 2, *y = Vesk_sp() - 1;
    int result = ask_methods(x, y, 1, ORDER_NO_METHODS);
    if (result == ORDER_NO_METHODS || result == ORDER_UNORDERED) result = ask_methods(y, x, -1, result);
    pop_n_elems(2);
    return result;
}

int object_order(const svalue *a, const svalue *b) {
    if (a->u.ptr == b->u.ptr) return int(a->subtype) - int(b->subtype);
    if (object_gone(a)) return object_gone(b) ? 0 : 1;
    if (object_gone(b)) return -1;
    svalue x = *a, y = *b;
    if (a->type == T_FUNCTION) {
        bool native_a = is_native_function(a), native_b = is_native_function(b);
        if (native_a && native_b) {
            int r = my_quick_strcmp(a->u.efun->name, b->u.efun->name);
            return r ? (r < 0 ? -1 : 1) : before_or_after(a->u.ptr, b->u.ptr);
        }
        if (native_a) return 1;
        if (native_b) return -1;
        program *p = a->u.object->prog, *q = b->u.object->prog;
        if (p != q) return before_or_after(p->id, q->id);
        if (a->subtype != b->subtype) return int(a->subtype) - int(b->subtype);
        x = {T_OBJECT, 0, {.object = a->u.object}};
        y = {T_OBJECT, 0, {.object = b->u.object}};
    }
    int r = order_by_methods(&x, &y);
    if (r == ORDER_NO_METHODS) {
        program *p = x.u.object->prog, *q = y.u.object->prog;
        // Methods may have destructed either object meanwhile.
        if (!p || !q) return !p ? (q ? 1 : 0) : -1;
        if (p != q) return before_or_after(p->id, q->id);
        return before_or_after(x.u.object->serial, y.u.object->serial);
    }
    if (r == 0) return int(a->subtype) - int(b->subtype);
    return r;
}

int set_svalue_compare(const svalue *a, const svalue *b) {
    if (a->type != b->type) return mixed_kinds_order(a, b);
    switch (a->type) {
        case T_INT: return three_way(a->u.integer, b->u.integer);
        case T_FLOAT: return float_order(a->u.float_number, b->u.float_number);
        case T_OBJECT: case T_FUNCTION: return object_order(a, b);
        default: return identity_order(a, b);
    }
}

int switch_svalue_compare(const svalue *a, const svalue *b) {
    if (a->type != b->type) return int(a->type) - int(b->type);
    switch (a->type) {
        case T_INT: return three_way(a->u.integer, b->u.integer);
        case T_FLOAT: return float_order(a->u.float_number, b->u.float_number);
        case T_OBJECT: case T_FUNCTION: return object_order(a, b);
        case T_STRING: return my_quick_strcmp(a->u.string, b->u.string);
        default: return identity_order(a, b);
    }
}

int alpha_svalue_compare(const svalue *a, const svalue *b) {
    if (a->type != b->type) return mixed_kinds_order(a, b);
    switch (a->type) {
        case T_INT: return three_way(a->u.integer, b->u.integer);
        case T_FLOAT: return float_order(a->u.float_number, b->u.float_number);
        case T_OBJECT: case T_FUNCTION: return object_order(a, b);
        case T_STRING: return my_quick_strcmp(a->u.string, b->u.string);
        case T_ARRAY: return alpha_array_order(a, b);
        case T_MULTISET: return alpha_multiset_order(a, b);
        default: return identity_order(a, b);
    }
}

INT_TYPE *get_order_by(array *a, svalue_order *order) {
    if (!a->size) return nullptr;
    guarded_permutation g;
    index_sort_ops ops{a, new_identity_permutation(&g, a->size), order};
    sort_all(ops, a->size);
    return release_guard(&g);
}

INT_TYPE *get_set_order(array *a) { return get_order_by(a, set_svalue_compare); }
INT_TYPE *get_switch_order(array *a) { return get_order_by(a, switch_svalue_compare); }
INT_TYPE *get_alpha_order(array *a) { return get_order_by(a, alpha_svalue_compare); }

void sort_array_destructively(array *a) {
    if (!a->size) return;
    if (a->type_field == BIT_INT) {
        integer_sort_ops ops{a->item};
        sort_all(ops, a->size);
    } else {
        value_sort_ops ops{a};
        sort_all(ops, a->size);
    }
}

INT_TYPE *stable_sort_array_destructively(array *a) {
    if (!a->size) return nullptr;
    guarded_permutation g;
    stable_sort_ops ops{a, new_identity_permutation(&g, a->size)};
    sort_all(ops, a->size);
    return release_guard(&g);
}

INT_TYPE switch_lookup(array *a, const svalue *key) {
    if (key->type != T_OBJECT && !(a->type_field & BIT_OBJECT)) {
        unsigned tag = key->type;
        if (!(a->type_field & ((2u << tag) - 1))) return -1;
        if (!(a->type_field & ~((1u << tag) - 1))) return ~a->size;
    }
    return ordered_search(a, key, switch_svalue_compare);
}

array *order_array(array *a, const INT_TYPE *permutation) {
    reorder(a->item, size_t(a->size), sizeof(svalue), permutation);
    return a;
}

array *reorder_and_copy_array(array *a, const INT_TYPE *permutation) {
    array *b = allocate_array(a->size);
    b->type_field = a->type_field;
    for (INT_TYPE i = 0; i < a->size; i++) {
        b->item[i] = a->item[permutation[i]];
        add_ref_svalue(&b->item[i]);
    }
    return b;
}
}
