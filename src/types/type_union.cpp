#include "types/type_union.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

#include "types/literal_types.h"
#include "types/vesk_types.h"

namespace {
// Which of the two offered alternatives a merge step consumed.
enum : int { TOOK_A = -1, TOOK_BOTH = 0, TOOK_B = 1 };

bool absorbs_zero(int zero_mode) { return zero_mode & UNION_ABSORBS_ZERO; }

unsigned order_position(const vesk_type *t) { return unsigned(t->kind ^ 0x30); }

// a first when its key is smaller; equal keys go by creation serial, so that
// the order is total and does not depend on which operand came first.
int by_key(int64_t key_a, int64_t key_b, const vesk_type *a, const vesk_type *b) {
    if (key_a != key_b) return key_a < key_b ? TOOK_A : TOOK_B;
    return a->serial < b->serial ? TOOK_A : TOOK_B;
}

bool is_generic_object(const vesk_type *t) { return t->cdr.number == 0; }

// The order of two different alternatives of one kind: ints by smallest
// value, then by largest (ranges with one smallest value stay apart only
// when one is empty), arrays and multisets by the element's kind, mappings by the index's and then the value's kind,
// objects by program id; remaining ties and all other kinds by serial.
int same_kind_order(const vesk_type *a, const vesk_type *b) {
    switch (a->kind) {
    case T_INT:
        if (a->car.number != b->car.number) return a->car.number < b->car.number ? TOOK_A : TOOK_B;
        return by_key(a->cdr.number, b->cdr.number, a, b);
    case T_ARRAY: case T_MULTISET:
        return by_key(a->car.type->kind, b->car.type->kind, a, b);
    case T_MAPPING:
        return by_key(int64_t(a->car.type->kind) << 16 | a->cdr.type->kind,
                      int64_t(b->car.type->kind) << 16 | b->cdr.type->kind, a, b);
    case T_OBJECT:
        return by_key(a->cdr.number, b->cdr.number, a, b);
    }
    return by_key(0, 0, a, b);
}

void push_owned(vesk_type *t) {
    push_existing_type(t);
    drop_type_ref(t);
}

// Pushes string(union of the ranges), zero absorbed.
void push_string_union(vesk_type *a, vesk_type *b) {
    push_or_of_types(a->car.type, b->car.type, UNION_ABSORBS_ZERO);
    push_type(T_STRING);
}

// Adds the alternative t to the union being built, whose last alternative
// is the top entry T: merges t into T when their kinds allow it, else pushes t.
void join_alternative(vesk_type *t, int zero_mode) {
    vesk_type *top = peek_type_stack();
    if (top->kind != t->kind) {
        if (absorbs_zero(zero_mode)) {
            if (top->kind == T_ZERO) {
                drop_type_ref(pop_type_entry());
                push_existing_type(t);
                return;
            }
            if (t->kind == T_ZERO) return;
        }
        push_existing_type(t);
        return;
    }
    if (t == top) return;
    switch (t->kind) {
    case T_INT: {
        int64_t top_min = top->car.number, top_max = top->cdr.number;
        int64_t min = t->car.number, max = t->cdr.number;
        if (absorbs_zero(zero_mode)) {
            for (int64_t *bound : {&top_min, &min})
                if (*bound == 1) *bound = 0;
            for (int64_t *bound : {&top_max, &max})
                if (*bound == -1) *bound = 0;
        }
        if (zero_mode == UNION_BITWISE) {
            for (int64_t *bound : {&top_max, &max}) *bound = std::max<int64_t>(*bound, 0);
            for (int64_t *bound : {&top_min, &min}) *bound = std::min<int64_t>(*bound, 0);
            top_max = max = top_max | max;
            if (top_min < 0 && min < 0) top_min = min = top_min & min;
        }
        if (top->cdr.number != MAX_INT_TYPE && min > top_max + 1) {
            push_existing_type(t);
            return;
        }
        drop_type_ref(pop_type_entry());
        push_int_range_type(INT_TYPE(std::min(top_min, min)), INT_TYPE(std::max(top_max, max)));
        return;
    }
    case T_FLOAT: case T_ZERO: case T_VOID: case T_MIXED:
        return;
    case T_ARRAY: case T_MULTISET: {
        vesk_type *old = pop_type_entry();
        push_or_of_types(old->car.type, t->car.type, zero_mode);
        push_type(t->kind);
        drop_type_ref(old);
        return;
    }
    case T_MAPPING:
        if (top->car.type == t->car.type || top->cdr.type == t->cdr.type) {
            vesk_type *old = pop_type_entry();
            if (old->car.type == t->car.type) {
                push_or_of_types(old->cdr.type, t->cdr.type, zero_mode);
                push_existing_type(old->car.type);
            } else {
                push_existing_type(old->cdr.type);
                push_or_of_types(old->car.type, t->car.type, zero_mode);
            }
            push_type(T_MAPPING);
            drop_type_ref(old);
            return;
        }
        break;
    case T_OBJECT:
        if (!is_generic_object(top)) push_existing_type(t);
        return;
    case T_STRING: {
        vesk_type *old = pop_type_entry();
        push_string_union(old, t);
        drop_type_ref(old);
        return;
    }
    }
    // Keep neighbouring entries of one kind in their order.
    push_existing_type(t);
    if (same_kind_order(t, top) == TOOK_A) {
        vesk_type *above = pop_type_entry();
        vesk_type *below = pop_type_entry();
        push_owned(above);
        push_owned(below);
    }
}

// One step of a union: offered the next alternative of each operand (null
// when that operand has none left), takes the one that comes first (both
// when they merge) and either pushes it (join false) or joins it to the
// union built so far. Returns which were consumed.
int merge_or_alternative(vesk_type *a, vesk_type *b, int zero_mode, bool join) {
    vesk_type *taken = nullptr;
    int result;
    if (a == b) {
        taken = a;
        result = TOOK_BOTH;
    } else if (!a || !b) {
        taken = a ? a : b;
        result = a ? TOOK_A : TOOK_B;
    } else if (order_position(a) != order_position(b)) {
        result = order_position(a) < order_position(b) ? TOOK_A : TOOK_B;
    } else if (a->kind == T_OBJECT && (is_generic_object(a) || is_generic_object(b))) {
        taken = is_generic_object(a) ? a : b; // the generic object absorbs the other
        result = TOOK_BOTH;
    } else if (a->kind == T_STRING) {
        push_string_union(a, b);
        return TOOK_BOTH;
    } else {
        result = same_kind_order(a, b);
    }
    if (!taken) taken = result == TOOK_A ? a : b;
    if (join)
        join_alternative(taken, zero_mode);
    else
        push_existing_type(taken);
    return result;
}

// The first alternative of a union operand, and the operand after it.
vesk_type *first_alternative(vesk_type *t) { return t && t->kind == T_OR ? t->car.type : t; }
vesk_type *other_alternatives(vesk_type *t) { return t && t->kind == T_OR ? t->cdr.type : nullptr; }

// Folds the entries since the last mark into one right-leaning or chain.
void fold_alternatives() {
    for (INT_TYPE n = pop_type_mark(); n > 1; n--) {
        vesk_type *last = pop_type_entry();
        vesk_type *before = pop_type_entry();
        if (before == last) {
            drop_type_ref(last);
            push_owned(before);
        } else {
            push_owned(intern_type_node(T_OR, {.type = before}, {.type = last}, TYPE_FLAGS_OF_BOTH));
        }
    }
}

bool is_simple_alternative(type_kind kind) {
    return kind == T_INT || kind == T_FLOAT || kind == T_ZERO || kind == T_STRING || kind == T_VOID;
}

// Pushes the union of t's alternatives that are not simple; false (nothing
// pushed) when it has none.
bool push_complex_part(vesk_type *t) {
    bool pushed = false;
    for (vesk_type *rest = t; rest; rest = other_alternatives(rest)) {
        vesk_type *x = first_alternative(rest);
        if (is_simple_alternative(x->kind)) continue;
        push_existing_type(x);
        if (pushed) push_type(T_OR);
        pushed = true;
    }
    return pushed;
}

// Adds to the union on top of the stack the int range common to a and b,
// when there is one.
void add_int_intersection(const vesk_type *a, const vesk_type *b) {
    INT_TYPE min = INT_TYPE(std::max(a->car.number, b->car.number));
    INT_TYPE max = INT_TYPE(std::min(a->cdr.number, b->cdr.number));
    if (min > max) return;
    push_int_range_type(min, max);
    push_type(T_OR);
}

// Pushes string(zero | the int ranges common to the two strings' ranges).
void push_string_range_intersection(vesk_type *a, vesk_type *b) {
    push_type(T_ZERO);
    for (vesk_type *ra = a->car.type; ra; ra = other_alternatives(ra)) {
        vesk_type *x = first_alternative(ra);
        if (x->kind != T_INT) continue;
        for (vesk_type *rb = b->car.type; rb; rb = other_alternatives(rb)) {
            vesk_type *y = first_alternative(rb);
            if (y->kind == T_INT) add_int_intersection(x, y);
        }
    }
    push_type(T_STRING);
}

// The general intersection: zero, the intersections of the int, float and
// string alternatives, and the and of the complex parts.
void push_intersection_of_alternatives(vesk_type *a, vesk_type *b) {
    push_type(T_ZERO);
    for (vesk_type *ra = a; ra; ra = other_alternatives(ra)) {
        vesk_type *x = first_alternative(ra);
        if (x->kind != T_INT && x->kind != T_FLOAT && x->kind != T_STRING) continue;
        for (vesk_type *rb = b; rb; rb = other_alternatives(rb)) {
            vesk_type *y = first_alternative(rb);
            if (y->kind != x->kind) continue;
            if (x->kind == T_INT) {
                add_int_intersection(x, y);
                continue;
            }
            if (x->kind == T_FLOAT)
                push_existing_type(x);
            else
                push_string_range_intersection(x, y);
            push_type(T_OR);
        }
    }
    push_type_mark();
    bool complex_a = push_complex_part(a);
    bool complex_b = push_complex_part(b);
    if (complex_a && complex_b) {
        push_reverse_type(T_AND);
        pop_type_mark();
        push_type(T_OR);
    } else {
        type_stack_pop_to_mark();
    }
}
} // namespace

extern "C" {

vesk_type *or_types(vesk_type *a, vesk_type *b, int zero_mode) {
    push_type_mark();
    push_or_of_types(a, b, zero_mode | UNION_ABSORBS_ZERO);
    return pop_unfinished_type();
}

void push_or_of_types(vesk_type *a, vesk_type *b, int zero_mode) {
    if (!a && !b) {
        push_type(T_VOID);
        return;
    }
    if (!a || !b || a == b) {
        push_existing_type(a ? a : b);
        return;
    }
    if (absorbs_zero(zero_mode) && (a->kind == T_ZERO || b->kind == T_ZERO)) {
        push_existing_type(a->kind == T_ZERO ? b : a);
        return;
    }
    if (a->kind != T_OR && b->kind != T_OR && a->kind != b->kind) {
        // Two alternatives of different kinds merge with nothing: the union
        // is the two in kind order.
        bool a_first = order_position(a) < order_position(b);
        vesk_type *first = a_first ? a : b, *second = a_first ? b : a;
        add_type_ref(first);
        add_type_ref(second);
        push_owned(intern_type_node(T_OR, {.type = first}, {.type = second}, TYPE_FLAGS_OF_BOTH));
        return;
    }
    push_type_mark();
    if (a->kind != T_OR && b->kind != T_OR) {
        switch (merge_or_alternative(a, b, zero_mode, false)) {
        case TOOK_A: merge_or_alternative(b, nullptr, zero_mode, true); break;
        case TOOK_B: merge_or_alternative(a, nullptr, zero_mode, true); break;
        }
    } else {
        bool join = false;
        while (a || b) {
            int took = merge_or_alternative(first_alternative(a), first_alternative(b), zero_mode, join);
            join = true;
            if (took != TOOK_B) a = other_alternatives(a);
            if (took != TOOK_A) b = other_alternatives(b);
        }
    }
    fold_alternatives();
}

vesk_type *and_types(vesk_type *a, vesk_type *b) {
    push_type_mark();
    push_and_of_types(a, b);
    return pop_unfinished_type();
}

void push_and_of_types(vesk_type *a, vesk_type *b) {
    if (!a || !b || a->kind == T_VOID || b->kind == T_VOID) {
        push_type(T_VOID);
    } else if (a->kind == T_ZERO || b->kind == T_ZERO) {
        push_type(T_ZERO);
    } else if (a->kind == T_MIXED || b->kind == T_MIXED) {
        push_existing_type(a->kind == T_MIXED ? b : a);
    } else if (a->kind == T_ATTRIBUTE || b->kind == T_ATTRIBUTE) {
        // An attribute marks a type for the compiler's checks; values have
        // the type it marks.
        push_and_of_types(a->kind == T_ATTRIBUTE ? a->cdr.type : a, b->kind == T_ATTRIBUTE ? b->cdr.type : b);
    } else if (a->kind == T_INT && b->kind == T_INT) {
        INT_TYPE min = INT_TYPE(std::max(a->car.number, b->car.number));
        INT_TYPE max = INT_TYPE(std::min(a->cdr.number, b->cdr.number));
        if (min > max)
            push_type(T_VOID);
        else
            push_int_range_type(min, max);
    } else if (a->kind == T_SCOPE || b->kind == T_SCOPE) {
        intptr_t level = INTPTR_MIN;
        for (vesk_type **side : {&a, &b}) {
            if ((*side)->kind != T_SCOPE) continue;
            level = std::max(level, (*side)->car.number);
            *side = (*side)->cdr.type;
        }
        push_and_of_types(a, b);
        push_scope_type_node(INT_TYPE(level));
    } else if (a->kind == T_STRING && b->kind == T_STRING) {
        push_and_of_types(a->car.type, b->car.type);
        push_type(T_STRING);
    } else if (a->kind == T_FLOAT && b->kind == T_FLOAT) {
        push_type(T_FLOAT);
    } else {
        push_intersection_of_alternatives(a, b);
    }
}

void push_type_of_type_field(type_field bits) {
    constexpr type_field relevant = BIT_COUNTED | BIT_INT | BIT_FLOAT;
    if (!(bits & relevant)) {
        push_type(T_ZERO);
        return;
    }
    if ((bits & relevant) == relevant) {
        push_type(T_MIXED);
        return;
    }
    push_type(T_ZERO);
    const svalue_type_tag order[] = {T_ARRAY,   T_MAPPING, T_MULTISET, T_OBJECT, T_FUNCTION,
                                     T_PROGRAM, T_STRING,  T_TYPE,     T_INT,    T_FLOAT};
    for (svalue_type_tag tag : order) {
        if (!(bits & type_field_of(tag))) continue;
        switch (tag) {
        case T_ARRAY: push_existing_type(array_type_string); break;
        case T_MAPPING: push_existing_type(mapping_type_string); break;
        case T_MULTISET: push_existing_type(multiset_type_string); break;
        case T_OBJECT: push_object_type_node(0, 0); break;
        case T_FUNCTION: // function(zero | mixed ... : zero)
            push_type(T_ZERO);
            push_type(T_ZERO);
            push_type(T_MIXED);
            push_type(T_OR);
            push_type(T_MANY);
            break;
        case T_PROGRAM: push_existing_type(program_type_string); break;
        case T_STRING: push_existing_type(string_type_string); break;
        case T_TYPE: push_existing_type(type_type_string); break;
        case T_INT: push_existing_type(int_type_string); break;
        default: push_existing_type(float_type_string); break;
        }
        push_type(T_OR);
    }
}
}
