#include "library/operator_optimizer_hooks.h"

#include "compiler/node_walk.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "classes/iterator_classes.h"
#include "runtime/opcodes.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/type_queries.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

node_s *call_of(node *n) { return reinterpret_cast<node_s *>(n); }
node *as_hook_result(node_s *n) { return reinterpret_cast<node *>(n); }

// The i-th argument of the call (from 0), or null.
node_s *argument(node_s *call, int i) {
    node_s **slot = node_argument_slot(&call->u.node.cdr, i);
    return slot ? *slot : nullptr;
}

int argument_count(node_s *call) { return node_argument_count(&call->u.node.cdr); }

// The callable the apply node calls when that is a constant native function.
const callable *called(const node_s *n) {
    if (!n || n->kind != F_APPLY) return nullptr;
    const node_s *f = CAR(n);
    if (!f || f->kind != F_CONSTANT || f->u.sval.type != T_FUNCTION || f->u.sval.subtype != SUBTYPE_CALLABLE)
        return nullptr;
    return f->u.sval.u.efun;
}

// The built-in registered under the name, or null.
const callable *builtin_named(const char *name) {
    vesk_string *s = find_shared_cstring(name);
    if (!s) return nullptr;
    svalue key = {T_STRING, 0, {.string = s}};
    const svalue *v = low_mapping_lookup(get_builtin_constants(), &key);
    return v && v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE ? v->u.efun : nullptr;
}

bool calls_builtin(const node_s *n, const char *name) {
    const callable *c = called(n);
    return c && c == builtin_named(name);
}

bool is_string(const node_s *n) { return n && n->type && type_is_subtype(n->type, string_type_string); }

bool constant_string(const node_s *n) {
    return n && n->kind == F_CONSTANT && n->u.sval.type == T_STRING;
}

bool constant_int(const node_s *n, INT_TYPE *value) {
    if (!n || n->kind != F_CONSTANT || n->u.sval.type != T_INT) return false;
    *value = n->u.sval.u.integer;
    return true;
}

// The basic type tag that all the operands share, or -1.
int common_kind(node_s *operands) {
    int kind = -1;
    node_arguments walk;
    node_arguments_start(&walk, &operands);
    while (node_s **slot = node_arguments_next_typed(&walk)) {
        int k = (*slot)->type ? basic_type_tag((*slot)->type) : -1;
        if (k < 0 || (kind >= 0 && k != kind)) {
            kind = -1;
            break;
        }
        kind = k;
    }
    node_arguments_end(&walk);
    return kind;
}

int joined_kind(int a, int b) { return a >= 0 && a == b ? a : -1; }

// Whether operands of the kind may have their operator calls regrouped.
bool regroupable(int kind) {
    switch (kind) {
    case T_INT: case T_STRING: case T_ARRAY: case T_MAPPING: case T_MULTISET: return true;
    }
    return false;
}

bool one_regroupable_kind(node_s *operands) { return regroupable(common_kind(operands)); }

// Whether n is the second of the two operands of a call of self whose first
// operand is no call of self: that call's hook merges n.
bool merged_by_parent(node_s *n, const callable *self) {
    node_s *list = n->parent;
    if (!list || list->kind != F_ARG_LIST || CDR(list) != n) return false;
    node_s *call = list->parent;
    return call && called(call) == self && CDR(call) == list && argument_count(call) == 2 &&
           called(argument(call, 0)) != self;
}

// A new call of the function of call over the list, of the type given.
node_s *call_like(node_s *call, node_s *list, vesk_type *type) {
    node_s *n = make_apply_node(share_node(CAR(call)), list);
    if (!n->type && type) {
        add_type_ref(type);
        n->type = type;
    }
    return n;
}

// The call with the operands in firsts (the outermost on top) merged in
// before its own, as one list nested to the left. Consumes the call.
node_s *merged_call(node_s *call, node_walk *firsts, vesk_type *type) {
    node_s *list = node_walk_pop(firsts);
    if (!list) return call;
    list = share_node(list);
    while (node_s *first = node_walk_pop(firsts)) list = make_node(F_ARG_LIST, list, share_node(first));
    node_s *n = call_like(call, make_node(F_ARG_LIST, list, share_node(CDR(call))), type);
    release_node(call);
    return n;
}

// self(a0, self(a1, ... self(...))): the calls inside wait for the outermost
// (merged_by_parent), which merges them from the innermost out as each one's
// hook would have merged its second operand; a merged call keeps the type
// of the call it stands for, as a rewrite does. One step for the whole
// nesting, with the operands listed in the order the list rules leave them,
// so that a deep nesting compiles in time linear in its depth. Null when
// nothing merges.
node_s *merge_right_nesting(node_s *top, const callable *self) {
    node_walk chain, firsts;
    node_walk_init(&chain);
    node_walk_init(&firsts);
    node_s *inner = top;
    while (argument_count(inner) == 2 && called(argument(inner, 0)) != self && called(argument(inner, 1)) == self) {
        node_walk_push(&chain, inner);
        inner = argument(inner, 1);
    }
    node_s *call = share_node(inner);
    int kind = common_kind(CDR(inner));
    vesk_type *type = nullptr;
    bool changed = false;
    while (node_s *outer = node_walk_pop(&chain)) {
        node_s *first = argument(outer, 0);
        int first_kind = common_kind(first);
        if (regroupable(joined_kind(first_kind, kind))) {
            node_walk_push(&firsts, first);
            type = outer->type;
            changed = true;
        } else {
            call = merged_call(call, &firsts, type);
            kind = call->type ? basic_type_tag(call->type) : -1;
            call = call_like(outer, make_node(F_ARG_LIST, share_node(first), call), outer->type);
        }
        kind = joined_kind(first_kind, kind);
    }
    call = merged_call(call, &firsts, type);
    node_walk_free(&chain);
    node_walk_free(&firsts);
    if (changed) return call;
    release_node(call);
    return nullptr;
}

// A range bound from the start over the integer constant, or false.
bool bound_from_start(const node_s *b, INT_TYPE *value) {
    return b && b->kind == F_RANGE_FROM_BEG && constant_int(CAR(b), value);
}

// The character code of a constant one-character string.
bool split_character(const node_s *d, INT_TYPE *code) {
    if (!constant_string(d) || d->u.sval.u.string->len != 1) return false;
    *code = index_shared_string(d->u.sval.u.string, 0);
    return true;
}

// Whether r is what takes the empty fields out of a split: an array of one
// empty string (constant or written out), or allocate(1, "").
bool drops_empty_fields(node_s *r) {
    if (r && r->kind == F_CONSTANT && r->u.sval.type == T_ARRAY) {
        const array *a = r->u.sval.u.array;
        return a->size == 1 && a->item[0].type == T_STRING && a->item[0].u.string->len == 0;
    }
    if (calls_builtin(r, "aggregate") && argument_count(r) == 1) {
        node_s *e = argument(r, 0);
        return constant_string(e) && e->u.sval.u.string->len == 0;
    }
    INT_TYPE one;
    return calls_builtin(r, "allocate") && argument_count(r) == 2 && constant_int(argument(r, 0), &one) &&
           one == 1 && constant_string(argument(r, 1)) && argument(r, 1)->u.sval.u.string->len == 0;
}

// string_split_iterator(s, code) for a call `/(s, d) with s a string and d
// one character, with the third argument 1 when skipping empty fields; null
// for any other call.
node_s *split_iterator_call(node_s *split, bool skip_empty) {
    INT_TYPE code;
    if (!calls_builtin(split, "`/") || argument_count(split) != 2) return nullptr;
    node_s *s = argument(split, 0);
    if (!is_string(s) || !split_character(argument(split, 1), &code) || !string_split_iterator_program) return nullptr;
    node_s *args = make_node(F_ARG_LIST, share_node(s), make_int_node(code));
    if (skip_empty) args = make_node(F_ARG_LIST, args, make_int_node(1));
    return make_apply_node(make_program_node(string_split_iterator_program), args);
}
} // namespace

node_s *split_iterator_of(node_s *e) {
    if (node_s *plain = split_iterator_call(e, false)) return plain;
    if (!calls_builtin(e, "`-") || argument_count(e) != 2 || !drops_empty_fields(argument(e, 1))) return nullptr;
    return split_iterator_call(argument(e, 0), true);
}

extern "C" {

node *merge_nested_operator(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 2) return nullptr;
    node_s *a = argument(call, 0), *b = argument(call, 1);
    const callable *self = called(call);
    // A call that would only merge its second operand waits for the
    // outermost of a right nesting.
    if (called(a) != self && merged_by_parent(call, self)) return nullptr;
    node_s *operands;
    if (called(a) == self)
        operands = make_node(F_ARG_LIST, share_node(CDR(a)), share_node(b));
    else if (called(b) == self)
        return as_hook_result(merge_right_nesting(call, self));
    else
        return nullptr;
    if (!one_regroupable_kind(operands)) {
        release_node(operands);
        return nullptr;
    }
    return as_hook_result(make_apply_node(share_node(CAR(call)), operands));
}

node *flag_shift_side_effects(node *n) {
    node_s *call = call_of(n);
    node_arguments walk;
    node_arguments_start(&walk, &call->u.node.cdr);
    while (node_s **slot = node_arguments_next(&walk)) {
        node_s *arg = *slot;
        if (arg->type && arg->type != zero_type_string && types_match(arg->type, object_type_string)) {
            call->node_info |= OPT_SIDE_EFFECT;
            call->tree_info |= OPT_SIDE_EFFECT;
            break;
        }
    }
    node_arguments_end(&walk);
    return nullptr;
}

node *rewrite_equality_call(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 2) return nullptr;
    node_s *range = argument(call, 0), *text = argument(call, 1);
    if (!constant_string(text) || !range || range->kind != F_RANGE || !CDR(range) || CDR(range)->kind != F_COLON)
        return nullptr;
    // On anything but a string the range may be an object's own operator.
    node_s *x = CAR(range);
    if (!is_string(x)) return nullptr;
    node_s *lo = CAR(CDR(range)), *hi = CDR(CDR(range));
    INT_TYPE from, to;
    if (!lo || !(lo->kind == F_RANGE_OPEN || (bound_from_start(lo, &from) && from == 0))) return nullptr;
    INT_TYPE length = text->u.sval.u.string->len;
    bool open = hi && hi->kind == F_RANGE_OPEN;
    if (!open && !bound_from_start(hi, &to)) return nullptr;
    if (open || to >= length)
        return as_hook_result(make_apply_node(share_node(CAR(call)), make_node(F_ARG_LIST, share_node(x), share_node(text))));
    // Every range ending before position 0 is empty, as is the one ending at -1.
    if (to < -1) to = -1;
    if (to == length - 1)
        return as_hook_result(make_efun_call_node("has_prefix", make_node(F_ARG_LIST, share_node(x), share_node(text))));
    return as_hook_result(make_node(F_COMMA_EXPR, make_node(F_POP_VALUE, share_node(x), nullptr), make_int_node(0)));
}

node *rewrite_not_call(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 1) return nullptr;
    node_s *x = argument(call, 0);
    if (node_is_true(x)) return as_hook_result(make_int_node(0));
    if (node_is_false(x)) return as_hook_result(make_int_node(1));
    // Of more values (or an unknown number) the two are not each other's negation.
    int compared = x && x->kind == F_APPLY ? count_node_values(CDR(x)) : -1;
    if (compared >= 0 && compared <= 2) {
        if (calls_builtin(x, "`==")) return as_hook_result(make_efun_call_node("`!=", share_node(CDR(x))));
        if (calls_builtin(x, "`!=")) return as_hook_result(make_efun_call_node("`==", share_node(CDR(x))));
    }
    if (calls_builtin(x, "search") && argument_count(x) == 2 && is_string(argument(x, 0)) &&
        is_string(argument(x, 1)))
        return as_hook_result(make_efun_call_node("has_prefix", share_node(CDR(x))));
    return nullptr;
}

node *rewrite_sizeof_call(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 1) return nullptr;
    node_s *iterator = split_iterator_of(argument(call, 0));
    return iterator ? as_hook_result(make_apply_node(share_node(CAR(call)), iterator)) : nullptr;
}
}
