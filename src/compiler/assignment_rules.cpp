#include "compiler/assignment_rules.h"

#include "compiler/node_kinds.h"
#include "compiler/node_walk.h"
#include "compiler/optimiser_rules.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/variable_usage.h"
#include "runtime/opcodes.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "strings/stralloc.h"

namespace {

// The operator of a compound assignment kind, or null.
const char *operator_of(int kind) {
    switch (kind) {
    case F_ADD_EQ: return "`+";
    case F_AND_EQ: return "`&";
    case F_DIV_EQ: return "`/";
    case F_LSH_EQ: return "`<<";
    case F_MOD_EQ: return "`%";
    case F_MULT_EQ: return "`*";
    case F_OR_EQ: return "`|";
    case F_RSH_EQ: return "`>>";
    case F_SUB_EQ: return "`-";
    case F_XOR_EQ: return "`^";
    default: return nullptr;
    }
}

bool is_integer(const node_s *v, INT_TYPE i) {
    return v && v->kind == F_CONSTANT && v->u.sval.type == T_INT && v->u.sval.u.integer == i;
}

bool is_number(const node_s *x) {
    return x->type && (type_is_subtype(x->type, int_type_string) || type_is_subtype(x->type, float_type_string));
}

// The compound assignments that need no operator call: adding or
// subtracting one, appending elements; null for the others.
node_s *special_form(int kind, node_s *x, node_s *v) {
    if (kind == F_ADD_EQ) {
        node_s **elements = builtin_call_arguments(v, "aggregate");
        if (elements && *elements) return make_node(F_APPEND_ARRAY, share_node(x), share_node(*elements));
    }
    if (kind == F_ADD_EQ || kind == F_OR_EQ) {
        node_s **pairs = builtin_call_arguments(v, "aggregate_mapping");
        if (pairs && *pairs) return make_node(F_APPEND_MAPPING, share_node(x), share_node(*pairs));
    }
    if (kind == F_ADD_EQ || kind == F_SUB_EQ) {
        bool adding = kind == F_ADD_EQ;
        if (is_integer(v, 1)) return make_node(adding ? F_INC : F_DEC, share_node(x), nullptr);
        // Adding -1 is subtracting 1 (and subtracting -1 adding 1) only for
        // numbers: a string or an object tells the two apart.
        if (is_integer(v, -1) && is_number(x)) return make_node(adding ? F_DEC : F_INC, share_node(x), nullptr);
    }
    return nullptr;
}

// Gives r the position of n, which is released.
node_s *in_place_of(node_s *n, node_s *r) {
    vesk_string *file = n->current_file;
    int32_t line = n->line_number;
    if (file) add_ref(file);
    release_node(n);
    if (r->current_file) free_string(r->current_file);
    r->current_file = file;
    r->line_number = line;
    return r;
}

node_s *rewrite(node_s *n) {
    const char *op = operator_of(n->kind);
    node_s *x = CAR(n), *v = CDR(n);
    if (!op || !x || (!v && (n->kind == F_ADD_EQ || n->kind == F_OR_EQ || n->kind == F_SUB_EQ))) return n;
    if (node_s *special = special_form(n->kind, x, v)) return in_place_of(n, special);
    bool once = (x->tree_info & (OPT_SIDE_EFFECT | OPT_ASSIGNMENT)) || (v && node_depends_on(v, x));
    node_s *call = make_operator_call_node(op, share_node(x), share_node(v));
    if (x->type) call = restating_soft_cast(x->type, call);
    return in_place_of(n, make_node(once ? int(F_AND_EQ_LVALUE) : int(F_ASSIGN), call, share_node(x)));
}
// Whether a value of the node's type may be a container that allocate
// copies into every element.
bool may_be_container(node_s *v) {
    if (!v->type) return true;
    return types_match(v->type, array_type_string) || types_match(v->type, mapping_type_string) ||
           types_match(v->type, multiset_type_string);
}

INT_TYPE count_targets(node_s *targets) {
    INT_TYPE count = 0;
    node_s *t = targets;
    for (; t && t->kind == F_LVALUE_LIST; t = CDR(t))
        if (CAR(t)) count++;
    return t ? count + 1 : count;
}

// The chain that assigns the value to every target of the lvalue list in
// turn, each target getting the one before it.
node_s *assignment_chain(node_s *value, node_s *targets) {
    node_s *chain = value;
    node_s *t = targets;
    while (t && t->kind == F_LVALUE_LIST) {
        if (CAR(t)) chain = make_node(F_ASSIGN, chain, share_node(CAR(t)));
        t = CDR(t);
    }
    if (t) chain = make_node(F_ASSIGN, chain, share_node(t));
    return chain;
}
} // namespace

tree_rewrite assignment_rules(node_s *n) {
    if (n->kind != F_ASSIGN) return NO_REWRITE;
    node_s *v = CAR(n), *l = CDR(n);
    if (!v || !l || l->kind != F_ARRAY_LVALUE || CDR(l)) return NO_REWRITE;
    if (node_s **args = builtin_call_arguments(v, "aggregate")) {
        if (*args && count_node_values(*args) != -1)
            return rewrite_to(make_node(F_LVALUE_ARRAY_ASSIGN, share_node(*args), share_node(CAR(l))));
        return NO_REWRITE;
    }
    node_s **args = builtin_call_arguments(v, "allocate");
    node_s **size = args ? node_argument_slot(args, 0) : nullptr;
    // The size is not evaluated, so it must be the number of targets: any
    // other size is an error (or a mismatch) the assignment must still raise.
    if (!size || !*size || !is_integer(*size, count_targets(CAR(l)))) return NO_REWRITE;
    node_s **element = node_argument_slot(args, 1);
    node_s *value = element && *element ? *element : nullptr;
    // Each element of what allocate gives holds its own copy of a container.
    if (value && may_be_container(value)) return NO_REWRITE;
    return rewrite_to(assignment_chain(value ? share_node(value) : make_int_node(0), CAR(l)));
}

extern "C" {
// Children before their parent, as a recursion would, but on a stack of
// slots: an argument list nests as deep as it is long.
node_s *rewrite_compound_assignments(node_s *n) {
    node_walk walk;
    node_walk_init(&walk);
    node_walk_push_slot(&walk, &n);
    bool children_done;
    while (node_s **slot = node_walk_pop_slot_and_mark(&walk, &children_done)) {
        node_s *at = *slot;
        if (children_done) {
            if (car_holds_node(at)) CAR(at)->parent = at;
            if (cdr_holds_node(at)) CDR(at)->parent = at;
            *slot = rewrite(at);
            continue;
        }
        node_walk_push_marked_slot(&walk, slot);
        if (cdr_holds_node(at)) node_walk_push_slot(&walk, &at->u.node.cdr);
        if (car_holds_node(at)) node_walk_push_slot(&walk, &at->u.node.car);
    }
    node_walk_free(&walk);
    return n;
}
}
