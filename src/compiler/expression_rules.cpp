// The optimiser's rules for conditionals, logic, sequences, lists, pops,
// casts, returns and calls.
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/optimiser_rules.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "program/program.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "values/mapping.h"
#include "values/stralloc.h"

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
        if (a && b && is_void(a) != is_void(b)) yyerror("The arguments to ?: may not be void.");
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

tree_rewrite logical_and(node_s *n) {
    node_s *x = CAR(n), *y = CDR(n);
    if (!x) return rewrite_to(nullptr);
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
    if (y && y->kind == F_LOR)
        return rewrite_to(make_node(F_LOR, make_node(F_LOR, share(x), share(CAR(y))), share(CDR(y))));
    if (node_is_false(x)) return rewrite_to(share(y));
    if (node_is_true(x)) return rewrite_to(share(x));
    if (!y) return rewrite_to(share(x));
    return NO_REWRITE;
}

tree_rewrite sequence(node_s *n) {
    node_s *a = CAR(n), *b = CDR(n);
    if (!a) return rewrite_to(share(b));
    if (!b) return rewrite_to(share(a));
    if (a->kind == F_CONSTANT) return rewrite_to(share(b));
    if (is_jump(a) && !has_case(b)) return rewrite_to(share(a));
    if (node_is_pure(a)) return rewrite_to(share(b));
    return NO_REWRITE;
}

tree_rewrite list(node_s *n) {
    node_s *a = CAR(n), *b = CDR(n);
    if (!a) return rewrite_to(share(b));
    if (!b) return rewrite_to(share(a));
    if ((is_jump(a) || (a->kind == F_COMMA_EXPR && is_jump(CDR(a)))) && !has_case(b))
        return rewrite_to(share(a));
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

bool may_be_object(node_s *n) { return !n->type || types_match(n->type, object_type_string); }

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

tree_rewrite apply(node_s *n) {
    node_s *f = CAR(n);
    if (!f) return rewrite_to(make_node(F_COMMA_EXPR, make_node(F_POP_VALUE, share(CDR(n)), nullptr), make_int_node(0)));
    callable *c = called_builtin(n);
    if (!c || !c->optimize) return NO_REWRITE;
    node_s *r = reinterpret_cast<node_s *>(c->optimize(reinterpret_cast<node *>(n)));
    return r ? rewrite_to(r) : NO_REWRITE;
}
} // namespace

node_s **builtin_call_arguments(node_s *n, const char *name) {
    callable *c = builtin_named(name);
    return c ? get_builtin_call_args(n, c) : nullptr;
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
    case F_APPLY: return apply(n);
    }
    return NO_REWRITE;
}
