// The optimiser's rules for conditionals, logic, sequences, lists, pops,
// casts, returns, splices, indexing and calls.
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/node_walk.h"
#include "compiler/optimiser_locals.h"
#include "compiler/optimiser_rules.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/value_nodes.h"
#include "compiler/variable_usage.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "program/program.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

node_s *share(node_s *n) { return n ? share_node(n) : nullptr; }

// A pop of the shared node, or none.
node_s *popped(node_s *n) { return n ? make_node(F_POP_VALUE, share(n), nullptr) : nullptr; }

// The sequence of shared parts that evaluates a for its effects, then b: a
// sequence leaves the values of both its parts, so a is popped.
node_s *sequence_of(node_s *a, node_s *b) { return make_node(F_COMMA_EXPR, popped(a), share(b)); }

// The built-in registered under the name, or null.
callable *builtin_named(const char *name) {
    vesk_string *s = find_shared_cstring(name);
    if (!s) return nullptr;
    svalue key = {T_STRING, 0, {.string = s}};
    const svalue *v = low_mapping_lookup(get_builtin_constants(), &key);
    return v && v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE ? v->u.efun : nullptr;
}

// The callable an apply node calls when that is a constant native function.
callable *called_builtin(const node_s *n) {
    if (!n || n->kind != F_APPLY) return nullptr;
    const node_s *f = CAR(n);
    if (!f || f->kind != F_CONSTANT || f->u.sval.type != T_FUNCTION || f->u.sval.subtype != SUBTYPE_CALLABLE)
        return nullptr;
    return f->u.sval.u.efun;
}


bool is_void(const node_s *n) { return n && n->type && type_is_subtype(n->type, void_type_string); }

bool is_jump(const node_s *n) {
    return n && (n->kind == F_RETURN || n->kind == F_BREAK || n->kind == F_CONTINUE);
}

bool has_case(const node_s *n) { return n && (n->tree_info & OPT_CASE); }

bool may_be_object(node_s *n) { return !n->type || types_match(n->type, object_type_string); }

// The first part of a sequence whose second part is the very node t, when
// that part leaves no value (so the conditional may run it alone).
bool leads_to(const node_s *s, const node_s *t, node_s **first) {
    if (!s || s->kind != F_COMMA_EXPR || !t || CDR(s) != t || count_node_values(CAR(s)) != 0) return false;
    *first = CAR(s);
    return true;
}

// k ? a : b where both branches end in the same node t: the conditional
// runs what comes before t, then t follows once.
tree_rewrite shared_tail(node_s *k, node_s *a, node_s *b) {
    node_s *a1, *b1;
    auto then = [&](node_s *yes, node_s *no, node_s *tail) {
        return rewrite_to(make_node(F_COMMA_EXPR, make_node(F_QUESTION, share(k), make_node(F_COLON, share(yes), share(no))),
                                    share(tail)));
    };
    if (leads_to(a, b, &a1)) return then(a1, nullptr, b);
    if (a && b && a->kind == F_COMMA_EXPR && CDR(a) && leads_to(b, CDR(a), &b1) && leads_to(a, CDR(a), &a1))
        return then(a1, b1, CDR(a));
    if (leads_to(b, a, &b1)) return then(nullptr, b1, a);
    return NO_REWRITE;
}

// k ? return k : b, with the very node k in both places: the test keeps
// k's value in the hidden local, which is returned, so k runs once. A
// constant k is left to the rules that pick a branch.
tree_rewrite condition_returned(node_s *k, node_s *a, node_s *b) {
    if (!k || k->kind == F_CONSTANT || !a || a->kind != F_RETURN || CAR(a) != k || !node_is_pure(k))
        return NO_REWRITE;
    int32_t hidden = optimiser_hidden_local();
    if (hidden < 0) return NO_REWRITE;
    node_s *value = make_local_node(hidden, 0);
    // The hidden local is mixed: a cast to mixed would change nothing.
    if (k->type && k->type != mixed_type_string) value = restating_soft_cast(k->type, value);
    node_s *test = make_node(F_ASSIGN, share(k), make_local_node(hidden, 0));
    return rewrite_to(make_node(F_QUESTION, test, make_node(F_COLON, make_node(F_RETURN, value, nullptr), share(b))));
}

tree_rewrite conditional(node_s *n) {
    node_s *k = CAR(n), *alternatives = CDR(n);
    bool colon = alternatives && alternatives->kind == F_COLON;
    if (colon) {
        node_s *a = CAR(alternatives), *b = CDR(alternatives);
        if (k && builtin_call_arguments(k, "`!") && CDR(k) && CDR(k)->kind != F_ARG_LIST)
            return rewrite_to(make_node(F_QUESTION, share(CDR(k)), make_node(F_COLON, share(b), share(a))));
        if (k && k->kind == F_LAND && node_is_false(CDR(k))) return rewrite_to(sequence_of(CAR(k), b));
        if (k && k->kind == F_LOR && node_is_true(CDR(k))) return rewrite_to(sequence_of(CAR(k), a));
        if (!a && !b) return rewrite_to(share(k));
        if (a && a == b) return rewrite_to(sequence_of(k, a));
        if (tree_rewrite r = shared_tail(k, a, b); r.matched) return r;
        if (a && b && is_void(a) != is_void(b)) yyerror("The arguments to ?: may not be void.");
        if (tree_rewrite r = condition_returned(k, a, b); r.matched) return r;
        if (k && node_is_false(k)) return rewrite_to(share(b));
        if (k && node_is_true(k)) return rewrite_to(share(a));
        if (!k) return rewrite_to(share(b));
        return NO_REWRITE;
    }
    if (!alternatives) return rewrite_to(share(k));
    return NO_REWRITE;
}

void at_position_of(node_s *n, const node_s *of) {
    n->line_number = of->line_number;
    if (n->current_file == of->current_file) return;
    if (n->current_file) free_string(n->current_file);
    n->current_file = of->current_file ? add_ref(of->current_file) : nullptr;
}

// Whether n lies in the body of a catch.
bool inside_catch(const node_s *n) {
    for (const node_s *p = n->parent; p; p = p->parent)
        if (p->kind == F_CATCH) return true;
    return false;
}

tree_rewrite pop(node_s *n) {
    node_s *x = CAR(n);
    if (!x) return rewrite_to(nullptr);
    if (x->kind == F_QUESTION && CDR(x) && CDR(x)->kind == F_COLON) {
        node_s *a = CAR(CDR(x)), *b = CDR(CDR(x));
        node_s *r = make_node(F_QUESTION, share(CAR(x)), make_node(F_COLON, popped(a), popped(b)));
        at_position_of(r, x);
        return rewrite_to(r);
    }
    switch (x->kind) {
    case F_CONSTANT: case F_GLOBAL: case F_EXTERNAL: case F_LOCAL: case F_GET_SET:
        return rewrite_to(nullptr);
    case F_POP_VALUE: case F_SWITCH: case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP:
    case F_DEC_NEQ_LOOP: case F_LOOP: case F_FOREACH: case F_RETURN: case F_BREAK: case F_CASE:
    case F_CASE_RANGE: case F_CONTINUE: case F_DEFAULT: case F_FOR:
        return rewrite_to(share(x));
    }
    // Inside a catch a call that may raise stays: dropping it would turn its
    // error into the catch's success.
    if (x->tree_info & OPT_APPLY && inside_catch(n)) return NO_REWRITE;
    if (node_is_pure(x)) return rewrite_to(nullptr);
    return NO_REWRITE;
}

// The operand of a call of `! written as the operator (one operand, no
// argument list), or null.
node_s *negated(node_s *n) {
    if (!n || n->kind != F_APPLY) return nullptr;
    node_s **arg = builtin_call_arguments(n, "`!");
    return arg && *arg && (*arg)->kind != F_ARG_LIST ? *arg : nullptr;
}

// !p && !q is !(p || q), and !p || !q is !(p && q): one negation.
node_s *one_negation(node_s *x, node_s *y, int inner_kind) {
    node_s *p = negated(x), *q = negated(y);
    if (!p || !q) return nullptr;
    return make_apply_node(share(CAR(x)), make_node(inner_kind, share(p), share(q)));
}

bool assigns_constant(const node_s *x, bool truth) {
    return x->kind == F_ASSIGN && (truth ? node_is_true(CAR(x)) : node_is_false(CAR(x)));
}

// A sequence whose value is its second part, a value to test.
bool tests_last(const node_s *x) {
    return x->kind == F_COMMA_EXPR && CDR(x) && CDR(x)->kind != F_POP_VALUE && count_node_values(CAR(x)) == 0;
}

tree_rewrite logical_and(node_s *n) {
    node_s *x = CAR(n), *y = CDR(n);
    if (!x) return rewrite_to(nullptr);
    if (node_s *r = one_negation(x, y, F_LOR)) return rewrite_to(r);
    if (assigns_constant(x, false)) return rewrite_to(share(x));
    if (y && assigns_constant(x, true)) return rewrite_to(sequence_of(x, y));
    if (y && tests_last(x)) return rewrite_to(make_node(F_COMMA_EXPR, share(CAR(x)), make_node(F_LAND, share(CDR(x)), share(y))));
    if (x->kind == F_LAND && node_is_false(CDR(x))) return rewrite_to(share(x));
    if (y && y->kind == F_LAND)
        return rewrite_to(make_node(F_LAND, make_node(F_LAND, share(x), share(CAR(y))), share(CDR(y))));
    if (node_is_false(x)) return rewrite_to(share(x));
    if (node_is_true(x)) return rewrite_to(share(y));
    if (!y) return rewrite_to(make_node(F_COMMA_EXPR, popped(x), make_int_node(0)));
    return NO_REWRITE;
}

tree_rewrite logical_or(node_s *n) {
    node_s *x = CAR(n), *y = CDR(n);
    if (!x) return rewrite_to(share(y));
    if (node_s *r = one_negation(x, y, F_LAND)) return rewrite_to(r);
    if (y && assigns_constant(x, false)) return rewrite_to(sequence_of(x, y));
    if (assigns_constant(x, true)) return rewrite_to(share(x));
    if (y && tests_last(x)) return rewrite_to(make_node(F_COMMA_EXPR, share(CAR(x)), make_node(F_LOR, share(CDR(x)), share(y))));
    if (x->kind == F_LOR && node_is_true(CDR(x))) return rewrite_to(share(x));
    if (y && y->kind == F_LOR)
        return rewrite_to(make_node(F_LOR, make_node(F_LOR, share(x), share(CAR(y))), share(CDR(y))));
    if (node_is_false(x)) return rewrite_to(share(y));
    if (node_is_true(x)) return rewrite_to(share(x));
    if (!y) return rewrite_to(share(x));
    return NO_REWRITE;
}

// Whether the values of n are thrown away: n is popped or cast to void.
bool discarded(const node_s *n) {
    const node_s *p = n->parent;
    return p && CAR(p) == n && (p->kind == F_POP_VALUE || (p->kind == F_CAST && p->type == void_type_string));
}

bool is_void_cast(const node_s *n) { return n && n->kind == F_CAST && n->type == void_type_string; }
bool drops_value(const node_s *n) { return n && (n->kind == F_POP_VALUE || is_void_cast(n)); }
node_s *under_void_cast(node_s *n) { return drops_value(n) ? CAR(n) : n; }

bool is_int(const node_s *n) { return n && n->type && type_is_subtype(n->type, int_type_string); }

// A rewrite of the sequence n that leaves as many values as n does, or any
// when n's values are thrown away. The code generator leaves the values of
// every part of a sequence, so elsewhere a rule that would drop or add one
// (a cast's or a constant's) keeps n as it is.
tree_rewrite same_values(node_s *n, node_s *r) {
    if (discarded(n) || count_node_values(r) == count_node_values(n)) return rewrite_to(r);
    release_node(r);
    return NO_REWRITE;
}

bool same_local(const node_s *a, const node_s *b) {
    return a && b && a->kind == F_LOCAL && b->kind == F_LOCAL && a->u.integer.a == b->u.integer.a &&
           a->u.integer.b == b->u.integer.b;
}

// The step of d when d is ++x or --x of the target of the assignment
// (written x = v, so the same local, or the very node when it depends on
// nothing it writes), left without a value (or in a sequence whose values
// are thrown away, where x++ and x-- step alike): 1, -1, or 0 for no match.
int step_of(node_s *assign, node_s *d, bool values_used) {
    if (values_used && count_node_values(d) != 0) return 0;
    d = under_void_cast(d);
    if (!d) return 0;
    bool up = d->kind == F_INC || (!values_used && d->kind == F_POST_INC);
    bool down = d->kind == F_DEC || (!values_used && d->kind == F_POST_DEC);
    if ((!up && !down) || CDR(d)) return 0;
    node_s *l = CDR(assign), *target = CAR(d);
    if (!same_local(l, target) && !(l == target && !node_depends_on(l, l))) return 0;
    return up ? 1 : -1;
}

// x = v followed by ++x or --x: x = v + 1 or x = v - 1, keeping the pop or
// void cast a had.
node_s *stepped_assignment(node_s *a, node_s *assign, int step) {
    node_s *v = CAR(assign);
    node_s *sum = make_operator_call_node(step > 0 ? "`+" : "`-", share(v), make_int_node(1));
    node_s *r = make_node(F_ASSIGN, sum, share(CDR(assign)));
    if (a->kind == F_POP_VALUE) return make_node(F_POP_VALUE, r, nullptr);
    return is_void_cast(a) ? make_cast_node(void_type_string, r) : r;
}

tree_rewrite assignment_then_step(node_s *n, node_s *a, node_s *b) {
    node_s *assign = under_void_cast(a);
    if (!assign || assign->kind != F_ASSIGN || !is_int(CAR(assign))) return NO_REWRITE;
    if (b->kind == F_COMMA_EXPR) {
        if (int step = step_of(assign, CAR(b), !discarded(n)))
            return same_values(n, make_node(F_COMMA_EXPR, stepped_assignment(a, assign, step), share(CDR(b))));
        return NO_REWRITE;
    }
    if (int step = step_of(assign, b, !discarded(n))) return same_values(n, stepped_assignment(a, assign, step));
    return NO_REWRITE;
}

bool is_pop_without_call(const node_s *n) { return n && n->kind == F_POP_VALUE && !(CAR(n)->tree_info & OPT_APPLY); }

// The rules for a sequence (s, t) followed by b.
tree_rewrite nested_sequence(node_s *n, node_s *a, node_s *b) {
    node_s *s = CAR(a), *t = CDR(a);
    if (!t) return NO_REWRITE;
    if (t->kind == F_CONSTANT) return same_values(n, make_node(F_COMMA_EXPR, share(s), share(b)));
    if (is_pop_without_call(t) && is_pop_without_call(b))
        return same_values(n, make_node(F_COMMA_EXPR, share(s),
                                        make_node(F_POP_VALUE, make_node(F_COMMA_EXPR, share(CAR(t)), share(CAR(b))), nullptr)));
    if (is_jump(t) && !has_case(b)) return rewrite_to(share(a));
    if (node_is_pure(t)) return same_values(n, make_node(F_COMMA_EXPR, share(s), share(b)));
    return NO_REWRITE;
}

tree_rewrite sequence(node_s *n) {
    node_s *a = CAR(n), *b = CDR(n);
    if (!a) return rewrite_to(share(b));
    if (!b) return rewrite_to(share(a));
    if (a->kind == F_CONSTANT) return rewrite_to(share(b));
    tree_rewrite r = assignment_then_step(n, a, b);
    // Pops join only without calls: a popped call is compiled (and traced)
    // as a call whose value is dropped.
    if (!r.matched && is_pop_without_call(a) && is_pop_without_call(b))
        r = rewrite_to(make_node(F_POP_VALUE, make_node(F_COMMA_EXPR, share(CAR(a)), share(CAR(b))), nullptr));
    if (!r.matched && is_jump(a) && !has_case(b)) r = rewrite_to(share(a));
    // A cast of a is kept where it throws a value away: a call whose value
    // is dropped is compiled (and traced) as such.
    if (!r.matched && a->kind == F_CAST && count_node_values(a) == count_node_values(CAR(a)))
        r = rewrite_to(make_node(F_COMMA_EXPR, share(CAR(a)), share(b)));
    if (!r.matched && a->kind == F_ARG_LIST)
        r = rewrite_to(make_node(F_COMMA_EXPR, make_node(F_COMMA_EXPR, share(CAR(a)), share(CDR(a))), share(b)));
    if (!r.matched && a->kind == F_COMMA_EXPR) r = nested_sequence(n, a, b);
    // (a, cast b') is the cast of (a, b') when a leaves no value: the cast
    // keeps only the bottom value of its operand.
    if (!r.matched && b->kind == F_CAST && count_node_values(a) == 0)
        r = rewrite_to(make_cast_node(b->type, make_node(F_COMMA_EXPR, share(a), share(CAR(b)))));
    if (!r.matched && b->kind == F_COMMA_EXPR)
        r = rewrite_to(make_node(F_COMMA_EXPR, make_node(F_COMMA_EXPR, share(a), share(CAR(b))), share(CDR(b))));
    if (!r.matched && node_is_pure(a)) r = rewrite_to(share(b));
    return r;
}

tree_rewrite list(node_s *n) {
    node_s *a = CAR(n), *b = CDR(n);
    if (!a) return rewrite_to(share(b));
    if (!b) return rewrite_to(share(a));
    if ((is_jump(a) || (a->kind == F_COMMA_EXPR && is_jump(CDR(a)))) && !has_case(b))
        return rewrite_to(share(a));
    if (n->kind == F_ARG_LIST && b->kind == F_ARG_LIST)
        return rewrite_to(make_node(F_ARG_LIST, make_node(F_ARG_LIST, share(a), share(CAR(b))), share(CDR(b))));
    return NO_REWRITE;
}

tree_rewrite cast(node_s *n) {
    node_s *x = CAR(n);
    if (!x) return rewrite_to(nullptr);
    if ((x->kind == F_CAST || x->kind == F_CONSTANT) && x->type == n->type) return rewrite_to(share(x));
    if (x->type == void_type_string) {
        yywarning("Casting a void expression\n");
        return rewrite_to(share(x));
    }
    return NO_REWRITE;
}

tree_rewrite splice(node_s *n) {
    node_s *x = CAR(n);
    if (node_s **args = builtin_call_arguments(x, "aggregate")) return rewrite_to(share(*args));
    if (x && x->kind == F_CONSTANT && x->u.sval.type == T_ARRAY) {
        const array *elements = x->u.sval.u.array;
        node_s *list = nullptr;
        for (int32_t i = 0; i < elements->size; i++) {
            node_s *e = make_node_from_value(&elements->item[i]);
            list = list ? make_node(F_ARG_LIST, list, e) : e;
        }
        return rewrite_to(list);
    }
    return NO_REWRITE;
}

// An arrow or index with no value to index: the index is evaluated, the
// value is 0. An index of what cannot be an object by a constant string is
// an arrow.
tree_rewrite indexing(node_s *n) {
    node_s *x = CAR(n), *i = CDR(n);
    if (!x) return rewrite_to(make_node(F_COMMA_EXPR, popped(i), make_int_node(0)));
    if (n->kind == F_INDEX && x->type && !may_be_object(x) && i && i->kind == F_CONSTANT && i->u.sval.type == T_STRING) {
        // An error in the arrow is reported at the index's line.
        node_s *arrow = make_node(F_ARROW, share(x), share(i));
        at_position_of(arrow, n);
        return rewrite_to(arrow);
    }
    return NO_REWRITE;
}

// The integer of a range bound counted from the start, if it is one.
bool bound_from_start(const node_s *b, INT_TYPE *value) {
    if (!b || b->kind != F_RANGE_FROM_BEG || !CAR(b) || CAR(b)->kind != F_CONSTANT ||
        CAR(b)->u.sval.type != T_INT)
        return false;
    *value = CAR(b)->u.sval.u.integer;
    return true;
}

tree_rewrite range(node_s *n) {
    node_s *x = CAR(n), *bounds = CDR(n);
    if (!x || !bounds || bounds->kind != F_COLON) return NO_REWRITE;
    node_s *lo = CAR(bounds), *hi = CDR(bounds);
    INT_TYPE from, to;
    if (bound_from_start(lo, &from) && bound_from_start(hi, &to) && to < from && !may_be_object(x)) {
        yywarning("Range is always empty.");
        if (x->type && type_is_subtype(x->type, string_type_string)) return rewrite_to(make_string_node(empty_vesk_string));
    } else if (lo && hi && lo->kind == F_RANGE_OPEN && hi->kind == F_RANGE_OPEN && !may_be_object(x)) {
        yywarning("Redundant range operator.");
        return rewrite_to(share(x));
    }
    if (hi && hi->kind == F_RANGE_FROM_BEG && CAR(hi) && CAR(hi)->kind == F_CONSTANT) {
        const svalue *v = &CAR(hi)->u.sval;
        if ((v->type == T_INT && v->u.integer < 0) || (v->type == T_FLOAT && v->u.float_number < 0))
            yywarning("Range end is negative.");
    }
    return NO_REWRITE;
}

bool is_string(const node_s *n) { return n->type && type_is_subtype(n->type, string_type_string); }

// Whether every argument passes the test of its type (a typed list of them
// is tested whole).
bool all_arguments(node_s *args, bool (*test)(const node_s *)) {
    if (!args) return false;
    node_arguments walk;
    node_arguments_start(&walk, &args);
    bool all = true;
    while (node_s **slot = node_arguments_next_typed(&walk))
        if (!test(*slot)) {
            all = false;
            break;
        }
    node_arguments_end(&walk);
    return all;
}

bool all_int(node_s *args) { return all_arguments(args, is_int); }
bool all_string(node_s *args) { return all_arguments(args, is_string); }

bool is_chain_operator(callable *c) {
    return c == builtin_named("`+") || c == builtin_named("`*") || c == builtin_named("`-");
}

// The most operands a flattened call gets: a call pushes all its operands
// at once, so a longer chain is split into calls of this many, each the
// first operand of the next, that keep the stack a function needs small.
constexpr int MOST_CHAIN_OPERANDS = 256;

// The call of c that the call s of c has as its first operand and that
// flattening may merge into s (for `- one of two operands or more, and
// only while the merged call stays within the most operands), or null.
node_s *mergeable_inner(node_s *s, callable *c) {
    node_s *args = CDR(s);
    if (!args || args->kind != F_ARG_LIST) return nullptr;
    node_s *inner = CAR(args);
    if (called_builtin(inner) != c || !CDR(inner)) return nullptr;
    if (c == builtin_named("`-") &&
        (CDR(inner)->kind != F_ARG_LIST || !CAR(CDR(inner)) || !CDR(CDR(inner))))
        return nullptr;
    if (count_node_values(CDR(inner)) + count_node_values(CDR(args)) > MOST_CHAIN_OPERANDS) return nullptr;
    return inner;
}

// The operands of the call after the first, or null when it has one.
node_s *later_operands(node_s *call) {
    node_s *args = CDR(call);
    return args && args->kind == F_ARG_LIST ? CDR(args) : nullptr;
}

// Whether the operands are all ints, or (for `+) all strings: operands that
// flattening may regroup without changing the value.
enum operand_class { NO_CLASS, INT_CLASS, STRING_CLASS };
operand_class class_of(node_s *operands, bool plus) {
    if (all_int(operands)) return INT_CLASS;
    return plus && all_string(operands) ? STRING_CLASS : NO_CLASS;
}

bool in_class(node_s *operands, operand_class k) {
    return k == INT_CLASS ? all_int(operands) : all_string(operands);
}

// Whether the call n of c is the first operand of a call of c whose
// flattening takes n in: then that call flattens the chain in one step.
bool flattened_by_parent(node_s *n, callable *c) {
    node_s *list = n->parent;
    if (!list || list->kind != F_ARG_LIST || CAR(list) != n) return false;
    node_s *call = list->parent;
    if (!call || call->kind != F_APPLY || CDR(call) != list || mergeable_inner(call, c) != n) return false;
    node_s *own = later_operands(n);
    operand_class k = own ? class_of(own, c == builtin_named("`+")) : NO_CLASS;
    return k != NO_CLASS && CDR(list) && in_class(CDR(list), k);
}

// `+(`+(p, q), r) is `+(p, q, r), and so for `* and `-: only of ints (and of
// strings for `+), where the grouping cannot change the value. Float sums
// of several operands add by magnitude, and objects get all the operands
// in one call. A chain of such calls, each the first operand of the next,
// is flattened at its top in one step (the calls inside wait for it), so
// that a long sum takes time linear in its length: from the innermost
// call out, as long as the operands stay in one class, in calls of at
// most MOST_CHAIN_OPERANDS operands.
tree_rewrite flattened(node_s *n, callable *c) {
    if (!mergeable_inner(n, c)) return NO_REWRITE;
    node_walk chain;
    node_walk_init(&chain);
    node_s *innermost = n;
    for (node_s *s = n; (s = mergeable_inner(s, c));) {
        node_walk_push(&chain, innermost);
        innermost = s;
    }
    // chain holds the calls from n to the one around the innermost.
    node_s *operands = CDR(innermost);
    node_s *outer = node_walk_pop(&chain);
    operand_class k = class_of(operands, c == builtin_named("`+"));
    if (k == NO_CLASS || !in_class(later_operands(outer), k)) {
        node_walk_free(&chain);
        return NO_REWRITE;
    }
    share(operands);
    int count = count_node_values(operands);
    node_s *merged_into;
    do {
        merged_into = outer;
        node_s *later = later_operands(outer);
        int more = count_node_values(later);
        if (count + more > MOST_CHAIN_OPERANDS) {
            operands = make_apply_node(share(CAR(outer)), operands);
            count = 1;
        }
        operands = make_node(F_ARG_LIST, operands, share(later));
        count += more;
        outer = node_walk_pop(&chain);
    } while (outer && in_class(later_operands(outer), k));
    node_s *result = make_apply_node(share(CAR(merged_into)), operands);
    // The calls out from the first whose operands leave the class stay.
    for (; outer; outer = node_walk_pop(&chain))
        result = make_apply_node(share(CAR(outer)), make_node(F_ARG_LIST, result, share(later_operands(outer))));
    node_walk_free(&chain);
    return rewrite_to(result);
}

// sizeof(a * b) with b an int is sizeof(a) * b, and with a an int a *
// sizeof(b), when the other is no object.
tree_rewrite sizeof_of_product(node_s *n, callable *c) {
    if (c != builtin_named("sizeof")) return NO_REWRITE;
    node_s *product = CDR(n);
    node_s **factors = builtin_call_arguments(product, "`*");
    if (!factors || !*factors || (*factors)->kind != F_ARG_LIST || count_node_values(*factors) != 2) return NO_REWRITE;
    node_s *a = CAR(*factors), *b = CDR(*factors);
    if (!a || !b || !a->type || !b->type) return NO_REWRITE;
    node_s *times = CAR(product);
    auto size_of = [&](node_s *x) { return make_apply_node(share(CAR(n)), share(x)); };
    if (!may_be_object(a) && is_int(b) && type_is_subtype(a->type, array_type_string))
        return rewrite_to(make_apply_node(share(times), make_node(F_ARG_LIST, size_of(a), share(b))));
    if (is_int(a) && !may_be_object(b) && type_is_subtype(b->type, array_type_string))
        return rewrite_to(make_apply_node(share(times), make_node(F_ARG_LIST, share(a), size_of(b))));
    return NO_REWRITE;
}

// The program an apply node calls when that is a constant program.
program *called_program(const node_s *n) {
    const node_s *f = CAR(n);
    return f && f->kind == F_CONSTANT && f->u.sval.type == T_PROGRAM ? f->u.sval.u.program : nullptr;
}

tree_rewrite apply(node_s *n) {
    node_s *f = CAR(n);
    if (!f) return rewrite_to(make_node(F_COMMA_EXPR, make_node(F_POP_VALUE, share(CDR(n)), nullptr), make_int_node(0)));
    if (program *p = called_program(n)) {
        node_s *r = p->optimize_callback ? p->optimize_callback(n) : nullptr;
        return r ? rewrite_to(r) : NO_REWRITE;
    }
    callable *c = called_builtin(n);
    if (!c) return NO_REWRITE;
    if (is_chain_operator(c)) {
        if (flattened_by_parent(n, c)) return NO_REWRITE;
        if (tree_rewrite r = flattened(n, c); r.matched) return r;
    }
    if (tree_rewrite r = sizeof_of_product(n, c); r.matched) return r;
    if (!c->optimize) return NO_REWRITE;
    node_s *r = reinterpret_cast<node_s *>(c->optimize(reinterpret_cast<node *>(n)));
    return r ? rewrite_to(r) : NO_REWRITE;
}
} // namespace

node_s **builtin_call_arguments(node_s *n, const char *name) {
    callable *c = builtin_named(name);
    return c ? get_builtin_call_args(n, c) : nullptr;
}

node_s *restating_soft_cast(vesk_type *t, node_s *n) {
    if (!n) return n;
    uint16_t tree = n->tree_info;
    node_s *cast = make_node(F_SOFT_CAST, n, make_type_node(t));
    add_type_ref(t);
    cast->type = t;
    cast->tree_info = tree;
    return cast;
}

tree_rewrite expression_rules(node_s *n) {
    switch (n->kind) {
    case F_QUESTION: return conditional(n);
    case F_POP_VALUE: return pop(n);
    case F_LAND: return logical_and(n);
    case F_LOR: return logical_or(n);
    case F_COMMA_EXPR: return sequence(n);
    case F_ARG_LIST: case F_LVALUE_LIST: return list(n);
    case F_CAST: return cast(n);
    case F_RETURN:
        if (!CAR(n)) return rewrite_to(make_node(F_RETURN, make_int_node(0), nullptr));
        return NO_REWRITE;
    case F_PUSH_ARRAY: return splice(n);
    case F_RANGE: return range(n);
    case F_ARROW: case F_INDEX: return indexing(n);
    case F_APPLY: return apply(n);
    }
    return NO_REWRITE;
}
