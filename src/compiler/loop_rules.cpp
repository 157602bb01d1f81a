// The optimiser's rules for loops: loops that cannot run their body or have
// none, for loops that count a variable (rewritten into the loop
// instructions that keep the counter), counted loops whose body only
// steps a variable, foreach without variables (a times loop), over a split
// string, over an expression typed array or with one variable and no body,
// and loops that would spin without a body (they sleep instead).
#include "compiler/optimiser_rules.h"
#include "compiler/constant_evaluation.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/variable_usage.h"
#include "library/operator_optimizer_hooks.h"
#include "runtime/opcodes.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/vesk_types.h"

namespace {

// Side effects, assignments, case labels, jumps and returns.
constexpr uint16_t NOT_REPEATABLE = OPT_SIDE_EFFECT | OPT_ASSIGNMENT | OPT_CASE | OPT_CONTINUE | OPT_BREAK |
                                    OPT_RETURN;

node_s *share(node_s *n) { return n ? share_node(n) : nullptr; }

bool is_int(const node_s *n) { return n && n->type && type_is_subtype(n->type, int_type_string); }
bool repeatable(const node_s *n) { return n && !(n->tree_info & NOT_REPEATABLE); }
node_s *under_void_cast(node_s *n) { return n && n->kind == F_CAST && n->type == void_type_string ? CAR(n) : n; }
node_s *void_cast(node_s *n) { return make_cast_node(void_type_string, n); }

node_s *call(const char *name, node_s *a, node_s *b) { return make_operator_call_node(name, a, b); }
node_s *sleep_call(INT_TYPE seconds) { return make_efun_call_node("sleep", make_int_node(seconds)); }

// x becomes the limit n unless the step past x already passed it: what a
// counting loop leaves in its counter.
node_s *final_count(int kind, node_s *limit, node_s *x) {
    bool up = kind == F_INC_LOOP;
    node_s *step = make_node(up ? F_INC : F_DEC, share(x), nullptr);
    node_s *test = call(up ? "`<" : "`>", step, share(limit));
    return make_node(F_POP_VALUE, make_node(F_QUESTION, test, make_node(F_COLON, make_node(F_ASSIGN, share(limit), share(x)), nullptr)), nullptr);
}

// ++Loop and --Loop over (n, x): without a body only the final count is
// left; with one that never touches x, a times loop of n - x - 1 runs
// (ints only, so that the count is exact), then the final count.
tree_rewrite counting_loop(node_s *n) {
    node_s *pair = CAR(n), *body = CDR(n);
    if (!pair || pair->kind != F_VAL_LVAL) return NO_REWRITE;
    node_s *limit = CAR(pair), *x = CDR(pair);
    if (!repeatable(limit) || !repeatable(x)) return NO_REWRITE;
    if (!body) return rewrite_to(final_count(n->kind, limit, x));
    if (n->kind != F_INC_LOOP || !is_int(limit) || !is_int(x) || (body->tree_info & (OPT_BREAK | OPT_CONTINUE)) ||
        assignment_depends_on(x, body) || node_depends_on(body, x))
        return NO_REWRITE;
    node_s *count = make_efun_call_node("`+", make_node(F_ARG_LIST, make_node(F_ARG_LIST, call("`-", share(x), nullptr), make_int_node(-1)), share(limit)));
    return rewrite_to(make_node(F_COMMA_EXPR, make_node(F_LOOP, count, share(body)), final_count(n->kind, limit, x)));
}

// The variable a loop body of one step steps, with the step's sign; null
// when the body is something else.
node_s *stepped(node_s *body, int *sign) {
    body = under_void_cast(body);
    if (!body) return nullptr;
    switch (body->kind) {
    case F_INC: case F_POST_INC: *sign = 1; break;
    case F_DEC: case F_POST_DEC: *sign = -1; break;
    default: return nullptr;
    }
    return CDR(body) || !is_int(CAR(body)) ? nullptr : CAR(body);
}

// y = y + w, soft cast back to y's type unless that is the whole int (the
// sum of ints is an int, and a cast to it is a no-op).
node_s *added_to(node_s *y, node_s *w, const char *op) {
    node_s *sum = call(op, share(y), w);
    if (y->type && !is_full_int(y->type)) sum = restating_soft_cast(y->type, sum);
    return make_node(F_ASSIGN, sum, share(y));
}

// When count is positive: the update, else nothing.
node_s *when_positive(node_s *count, node_s *update) {
    node_s *test = call("`>", share(count), make_int_node(0));
    return make_node(F_POP_VALUE, make_node(F_QUESTION, test, make_node(F_COLON, update, make_int_node(0))), nullptr);
}

// The compound addition y += w of a loop body, or null.
bool added(node_s *body, node_s **y, node_s **w) {
    body = under_void_cast(body);
    if (!body || body->kind != F_ASSIGN || !CAR(body)) return false;
    node_s *sum = CAR(body)->kind == F_SOFT_CAST ? CAR(CAR(body)) : CAR(body);
    node_s **args = builtin_call_arguments(sum, "`+");
    if (!args || count_node_values(*args) != 2) return false;
    node_s **first = node_argument_slot(args, 0), **second = node_argument_slot(args, 1);
    if (*first != CDR(body) && !nodes_equal(*first, CDR(body))) return false;
    *y = CDR(body);
    *w = *second;
    return true;
}

// A times loop, count = CAR, body = CDR. A body that steps or adds to a
// variable becomes one update by the count (the loop runs only for a
// positive count, so the update is made only then).
tree_rewrite times_loop(node_s *n) {
    node_s *count = CAR(n), *body = CDR(n);
    if (!body) return rewrite_to(make_node(F_POP_VALUE, share(count), nullptr));
    if (body->kind == F_POP_VALUE && !CDR(body)) return rewrite_to(make_node(F_LOOP, share(count), share(CAR(body))));
    // A count built by the rules has no type yet: the times loops they build
    // count ints.
    if ((count->type && !is_int(count)) || !repeatable(count) || node_depends_on(count, count)) return NO_REWRITE;
    int sign;
    node_s *y = stepped(body, &sign), *w;
    if (y && !node_depends_on(y, y))
        return rewrite_to(when_positive(count, added_to(y, share(count), sign > 0 ? "`+" : "`-")));
    if (added(body, &y, &w) && !node_depends_on(y, y) && !node_depends_on(y, w) && !node_depends_on(w, w) &&
        !(w->tree_info & OPT_SIDE_EFFECT) &&
        ((y->type == int_type_string && w->type == int_type_string) ||
         (w->type && type_is_subtype(w->type, string_type_string))))
        return rewrite_to(when_positive(count, added_to(y, call("`*", share(w), share(count)), "`+")));
    return NO_REWRITE;
}

tree_rewrite do_while(node_s *n) {
    node_s *body = CAR(n), *condition = CDR(n);
    if (body && !(body->tree_info & (OPT_BREAK | OPT_CONTINUE)) && (!condition || node_is_false(condition)))
        return rewrite_to(share(body));
    if (!body && node_is_true(condition)) return rewrite_to(make_node(F_DO, sleep_call(255), share(condition)));
    return NO_REWRITE;
}

// The loop kind and limit of a condition ++x, --x, x++ or x-- of an int
// variable, with the limit the counter must not reach; 0 for others.
int stepping_condition(node_s *condition, INT_TYPE *limit) {
    if (!condition) return 0;
    int kind;
    switch (condition->kind) {
    case F_INC: *limit = 0; kind = F_INC_NEQ_LOOP; break;
    case F_POST_INC: *limit = 1; kind = F_INC_NEQ_LOOP; break;
    case F_DEC: *limit = 0; kind = F_DEC_NEQ_LOOP; break;
    case F_POST_DEC: *limit = -1; kind = F_DEC_NEQ_LOOP; break;
    default: return 0;
    }
    return !CDR(condition) && is_int(CAR(condition)) ? kind : 0;
}

// The increment or decrement a step is, looked at through void casts and
// pops.
node_s *step_of(node_s *step) {
    while (step && (step->kind == F_POP_VALUE || (step->kind == F_CAST && step->type == void_type_string)))
        step = CAR(step);
    if (!step) return nullptr;
    switch (step->kind) {
    case F_INC: case F_POST_INC: case F_DEC: case F_POST_DEC: return CDR(step) ? nullptr : step;
    }
    return nullptr;
}

bool independent(node_s *limit, node_s *counter, node_s *body, node_s *step) {
    return !node_depends_on(limit, limit) && !node_depends_on(counter, limit) && !node_depends_on(body, limit) &&
           !node_depends_on(step, limit);
}

const char *mirrored(const char *op) {
    switch (op[1]) {
    case '<': return op[2] ? "`>=" : "`>";
    case '>': return op[2] ? "`<=" : "`<";
    }
    return op;
}

// for (; v < b; v++) body and the like: the counter is stepped back once,
// then the loop instruction steps and tests it against the limit computed
// once. Ints only: stepping back and forth must give back the same value.
tree_rewrite counted_for(node_s *condition, node_s *body, node_s *step_expr) {
    node_s *step = step_of(step_expr);
    if (!step || !is_int(CAR(step))) return NO_REWRITE;
    static const char *const comparisons[] = {"`<", "`<=", "`>", "`>="};
    const char *op = nullptr;
    for (const char *c : comparisons)
        if (builtin_call_arguments(condition, c)) op = c;
    if (!op) return NO_REWRITE;
    node_s **args = builtin_call_arguments(condition, op);
    if (count_node_values(*args) != 2) return NO_REWRITE;
    node_s *first = *node_argument_slot(args, 0), *second = *node_argument_slot(args, 1);
    node_s *v = CAR(step), *counter, *limit;
    if (nodes_equal(first, v) && independent(second, first, body, step_expr)) {
        counter = first;
        limit = second;
    } else if (nodes_equal(second, v) && independent(first, second, body, step_expr)) {
        counter = second;
        limit = first;
        op = mirrored(op);
    } else {
        return NO_REWRITE;
    }
    if (!is_int(limit)) return NO_REWRITE;
    bool up = step->kind == F_INC || step->kind == F_POST_INC;
    node_s *bound;
    if (up && op[1] == '<')
        bound = op[2] ? call("`+", share(limit), make_int_node(1)) : share(limit);
    else if (!up && op[1] == '>')
        bound = op[2] ? call("`-", share(limit), make_int_node(1)) : share(limit);
    else
        return NO_REWRITE;
    node_s *back = void_cast(make_node(up ? F_DEC : F_INC, share(counter), nullptr));
    node_s *loop = make_node(up ? F_INC_LOOP : F_DEC_LOOP, make_node(F_VAL_LVAL, bound, share(counter)), share(body));
    return rewrite_to(make_node(F_COMMA_EXPR, back, loop));
}

tree_rewrite for_loop(node_s *n) {
    node_s *condition = CAR(n), *rest = CDR(n);
    INT_TYPE limit = 0;
    int kind = stepping_condition(condition, &limit);
    if (rest && rest->kind == F_COLON) {
        node_s *body = CAR(rest), *step = CDR(rest);
        bool continues = (body && (body->tree_info & OPT_CONTINUE)) || (step && (step->tree_info & OPT_CONTINUE));
        if (kind && (body || step) && !continues) {
            node_s *t = body && step ? make_node(F_COMMA_EXPR, share(body), share(step)) : share(body ? body : step);
            return rewrite_to(make_node(kind, make_node(F_VAL_LVAL, make_int_node(limit), share(CAR(condition))), t));
        }
        if (tree_rewrite r = counted_for(condition, body, step); r.matched) return r;
        if (body && step && step->kind == F_CAST && step->type == void_type_string)
            return rewrite_to(make_node(F_FOR, share(condition), make_node(F_COLON, share(body), share(CAR(step)))));
        if (!body && !step) return rewrite_to(make_node(F_FOR, share(condition), nullptr));
        if (condition && node_is_false(condition)) return rewrite_to(nullptr);
        return NO_REWRITE;
    }
    if (rest) return NO_REWRITE;
    if (kind) return rewrite_to(make_node(kind, make_node(F_VAL_LVAL, make_int_node(limit), share(CAR(condition))), nullptr));
    if (!condition) return NO_REWRITE;
    if (node_is_false(condition)) return rewrite_to(nullptr);
    if (node_is_pure(condition)) return rewrite_to(make_node(F_FOR, share(condition), make_node(F_COLON, sleep_call(1), nullptr)));
    return NO_REWRITE;
}

bool is_lvalue_kind(const node_s *n) {
    return n && (n->kind == F_LOCAL || n->kind == F_GLOBAL || n->kind == F_EXTERNAL);
}

// Whether e's value is certainly an array: an array literal or constant.
// Where types are not checked at run time a variable typed array may hold
// 0, a string, a mapping or an object, whose last element the loop without
// a body must not take as an array's.
bool certainly_array(node_s *e) {
    if (e->kind == F_CONSTANT) return e->u.sval.type == T_ARRAY;
    return builtin_call_arguments(e, "aggregate") != nullptr;
}

// A foreach without variables runs its body once per element: a times
// loop over the container's size does the same without an iterator. The
// times loop has no break or continue labels, so a body that breaks or
// continues keeps the foreach. The container must be one whose walk sees
// only the elements it had at the start: an object's size is not its
// iterator's length, and a multiset's walk also meets the elements that
// the body adds to it.
bool counts_its_elements(node_s *e, node_s *variables, node_s *body) {
    bool without_variables = !variables || (variables->kind == F_COLON && !CAR(variables) && !CDR(variables));
    if (!without_variables || (body->tree_info & (OPT_BREAK | OPT_CONTINUE)) || !e->type) return false;
    for (vesk_type *t : {array_type_string, mapping_type_string, string_type_string})
        if (type_is_subtype(e->type, t)) return true;
    return false;
}

tree_rewrite foreach_loop(node_s *n) {
    node_s *pair = CAR(n), *body = CDR(n);
    if (!pair || pair->kind != F_VAL_LVAL) return NO_REWRITE;
    node_s *e = CAR(pair), *variables = CDR(pair);
    if (!e) return NO_REWRITE;
    if (body) {
        if (counts_its_elements(e, variables, body))
            return rewrite_to(make_node(F_LOOP, make_efun_call_node("sizeof", share(e)), share(body)));
        if (node_s *iterator = split_iterator_of(e)) {
            node_s *v = variables && variables->kind == F_COLON ? share(variables) : make_node(F_COLON, nullptr, share(variables));
            return rewrite_to(make_node(F_FOREACH, make_node(F_VAL_LVAL, iterator, v), share(body)));
        }
        // Values only, of an array: the loop over the array itself needs no
        // iterator.
        if (variables && variables->kind == F_COLON && !CAR(variables) && CDR(variables) && e->type &&
            type_is_subtype(e->type, array_type_string)) {
            node_s *values = make_node(F_VAL_LVAL, share(e), share(CDR(variables)));
            return rewrite_to(make_node(F_FOREACH, values, share(body)));
        }
        return NO_REWRITE;
    }
    // Only the last element is assigned; e is evaluated twice. Only an
    // array's last element is its index -1 (a mapping's is not), and only
    // an array is stepped without an error to keep, so e must certainly be
    // one.
    if ((e->tree_info & (OPT_SIDE_EFFECT | OPT_ASSIGNMENT | OPT_APPLY)) || !is_lvalue_kind(variables)) return NO_REWRITE;
    if (!certainly_array(e)) return NO_REWRITE;
    node_s *last = make_node(F_INDEX, share(e), make_int_node(-1));
    node_s *test = make_efun_call_node("sizeof", share(e));
    return rewrite_to(make_node(F_POP_VALUE, make_node(F_QUESTION, test, make_node(F_COLON, make_node(F_ASSIGN, last, share(variables)), nullptr)), nullptr));
}
} // namespace

tree_rewrite loop_rules(node_s *n) {
    switch (n->kind) {
    case F_INC_LOOP: case F_DEC_LOOP: return counting_loop(n);
    case F_LOOP: return times_loop(n);
    case F_DO: return do_while(n);
    case F_FOR: return for_loop(n);
    case F_FOREACH: return foreach_loop(n);
    }
    return NO_REWRITE;
}
