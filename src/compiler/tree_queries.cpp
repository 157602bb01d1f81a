/*
 * Answers questions about syntax trees without changing them, except that clear_try_optimize
 * strips a flag from the nodes it reaches. Lists are unfolded with an explicit node_walk, so a
 * long list costs no C stack, and the walk must be freed even after an early break. Recursion
 * remains where branches are weighed against each other or two trees are descended together:
 * count_single_node with count_node_values, operands_equal with nodes_equal. The argument iterator
 * hands out slots instead of nodes, which lets a caller replace an argument in place.
 */
#include "compiler/tree_queries.h"

#include <cstring>

#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "compiler/node_walk.h"
#include "program/callable.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {
// Passed to check_c_stack before nodes_equal descends, because its recursion goes as deep as the
// trees it compares.
constexpr ptrdiff_t EQUALITY_C_STACK_RESERVE = 8192;

// Kinds that count_node_values unfolds itself: their count is the sum of the counts of both
// operands.
bool is_list_kind(uint16_t kind) {
    return kind == F_ARG_LIST || kind == F_COMMA_EXPR || kind == F_VAL_LVAL;
}

bool is_void(const node_s *n) { return n->type == void_type_string; }

// The subtype of a function value is either SUBTYPE_CALLABLE or an identifier number in an
// object's program, so u.efun may be read only once this test has passed.
bool calls_constant_native(const node_s *apply) {
    const node_s *fun = CAR(apply);
    return fun && fun->kind == F_CONSTANT && fun->u.sval.type == T_FUNCTION &&
           fun->u.sval.subtype == SUBTYPE_CALLABLE;
}

// The count of a node that is not a list.
int count_single_node(node_s *n) {
    switch (n->kind) {
        case F_QUESTION: {
            node_s *colon = CDR(n);
            if (!colon) return 0;
            // The smaller count wins, so a splice in either branch (-1) makes the whole unknown,
            // and branches that leave 1 and 0 values count as 0.
            int yes = count_node_values(CAR(colon)), no = count_node_values(CDR(colon));
            return yes < no ? yes : no;
        }
        case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP:
        case F_LOOP: case F_FOREACH: case F_RETURN: case F_BREAK: case F_CASE:
        case F_CASE_RANGE: case F_CONTINUE: case F_DO: case F_FOR: case F_RANGE_OPEN:
            return 0;
        case F_PUSH_ARRAY:
            return -1;
        case F_CAST:
            return is_void(n) ? 0 : count_node_values(CAR(n));
        case F_SOFT_CAST:
            return count_node_values(CAR(n));
        case F_APPLY:
            // Only a constant native function typed void leaves nothing; other calls count as one
            // value even when their type is void.
            return calls_constant_native(n) && is_void(n) ? 0 : 1;
        case F_RANGE_FROM_BEG: case F_RANGE_FROM_END:
            return 1;
    }
    return is_void(n) ? 0 : 1;
}

bool same_type(const node_s *a, const node_s *b) { return a->type == b->type; }

// Expects two nodes of the same kind, which nodes_equal has checked. Constants and trampolines use
// their own members of the union, so they are told apart before the integer pair or the operands
// are read.
bool operands_equal(const node_s *a, const node_s *b) {
    switch (a->kind) {
        case F_CONSTANT:
            return is_equal(&a->u.sval, &b->u.sval);
        case F_TRAMPOLINE:
            return a->u.trampoline.number == b->u.trampoline.number &&
                   a->u.trampoline.scope == b->u.trampoline.scope && a->program == b->program;
    }
    if (kind_holds_no_nodes(a->kind))
        return a->u.integer.a == b->u.integer.a && a->u.integer.b == b->u.integer.b;
    return same_type(a, b) && nodes_equal(CAR(a), CAR(b)) && nodes_equal(CDR(a), CDR(b));
}
vesk_string *text(const char *t) { return make_shared_string(t); }

// Adds a reference, so that a borrowed name can be returned just like a new string from text().
vesk_string *name_of(vesk_string *name) {
    add_ref(name);
    return name;
}

vesk_string *describe_constant(const svalue *v) {
    switch (v->type) {
        case T_ARRAY: return text("array call");
        case T_PROGRAM: return text("clone call");
        case T_FUNCTION:
            if (v->subtype == SUBTYPE_CALLABLE) return name_of(v->u.efun->name);
            // A destructed object has no program, so this must come before the identifier is
            // looked up in it.
            if (!v->u.object->prog) return text("function in destructed object");
            return name_of(ID_FROM_INT(v->u.object->prog, v->subtype)->name);
    }
    return text("`() (function call)");
}

// Identifier i of the program with the id, among the programs being built.
vesk_string *describe_identifier(int32_t program_id, int32_t i) {
    if (i == -1) return text("this");
    // Goes from the innermost state outwards; the index is checked against the program's table
    // before it is used.
    for (compiler_state *c = Vesk_compiler; c; c = c->previous) {
        program *p = c->new_program;
        if (p->id == program_id && i >= 0 && i < p->num_identifier_references)
            return name_of(ID_FROM_INT(p, i)->name);
    }
    return text("external symbol");
}

bool calls_builtin_named(const node_s *apply, const char *name) {
    if (!calls_constant_native(apply)) return false;
    vesk_string *n = CAR(apply)->u.sval.u.efun->name;
    // With size_shift 0 a character takes one byte, so equal lengths make comparing len bytes
    // valid.
    return n->size_shift == 0 && n->len == (ptrdiff_t)strlen(name) && !memcmp(n->str, name, n->len);
}
} // namespace

extern "C" {
vesk_string *describe_call_target(const node_s *f) {
    if (!f) return text("NULL");
    switch (f->kind) {
        case F_CONSTANT: return describe_constant(&f->u.sval);
        case F_TRAMPOLINE: return text("trampoline function");
        case F_EXTERNAL: case F_GET_SET: return describe_identifier(f->u.integer.a, f->u.integer.b);
        case F_LOCAL: return text("local variable");
        case F_INDEX: case F_ARROW: {
            const node_s *index = CDR(f);
            if (!index) return text("NULL");
            if (index->kind == F_CONSTANT && index->u.sval.type == T_STRING) return name_of(index->u.sval.u.string);
            return text("dynamically resolved function");
        }
        case F_CAST: case F_SOFT_CAST: return describe_call_target(CAR(f));
        case F_APPLY: {
            if (!calls_builtin_named(f, "aggregate")) return text("returned value");
            node_s *elements = CDR(f);
            if (!elements) return text("empty array");
            // An array literal is described by its first element. A lone element sits in no list,
            // so the slot found may be the local variable elements itself; it is read before the
            // function returns.
            node_s **first = node_argument_slot(&elements, 0);
            return first ? describe_call_target(*first) : text("dynamic array");
        }
    }
    return text("unknown function");
}

// Adds up the counts of the nodes left once lists are unfolded: a list of two ints and a void
// native call gives 1 + 1 + 0 = 2. One splice makes the total -1 whatever was added before.
int count_node_values(node_s *n) {
    node_walk walk;
    node_walk_init(&walk);
    node_walk_push(&walk, n);
    int total = 0;
    while (node_s *at = node_walk_pop(&walk)) {
        if (is_list_kind(at->kind)) {
            node_walk_push(&walk, CDR(at));
            node_walk_push(&walk, CAR(at));
            continue;
        }
        int count = count_single_node(at);
        if (count < 0) {
            total = -1;
            break;
        }
        total += count;
    }
    node_walk_free(&walk);
    return total;
}

void node_arguments_start(node_arguments *a, node_s **slot) {
    node_walk_init(&a->walk);
    node_walk_push_slot(&a->walk, slot);
}

namespace {
bool has_fixed_type(const node_s *n) { return n->type && !(n->node_info & OPT_TYPE_NOT_FIXED); }

// Replaces a list's slot on the walk by the slots of its operands until something other than a
// list comes up. With typed_lists, a list whose type is set and not marked for a new check is
// returned whole.
node_s **next_argument(node_arguments *a, bool typed_lists) {
    while (node_s **at = node_walk_pop_slot(&a->walk)) {
        node_s *node = *at;
        if (node->kind != F_ARG_LIST || (typed_lists && has_fixed_type(node))) return at;
        // The right operand is pushed first, so the left one is popped first and arguments come in
        // source order.
        node_walk_push_slot(&a->walk, &node->u.node.cdr);
        node_walk_push_slot(&a->walk, &node->u.node.car);
    }
    return nullptr;
}
} // namespace

node_s **node_arguments_next(node_arguments *a) { return next_argument(a, false); }
node_s **node_arguments_next_typed(node_arguments *a) { return next_argument(a, true); }

void node_arguments_end(node_arguments *a) { node_walk_free(&a->walk); }

// Takes n + 1 steps: n = 2 asks for three slots and returns the third. The result points into the
// tree or at the caller's own slot, not into the walk, so it outlives node_arguments_end.
node_s **node_argument_slot(node_s **slot, int n) {
    node_arguments a;
    node_arguments_start(&a, slot);
    node_s **found = node_arguments_next(&a);
    for (; found && n > 0; n--) found = node_arguments_next(&a);
    node_arguments_end(&a);
    return found;
}

int node_argument_count(node_s **slot) {
    node_arguments a;
    node_arguments_start(&a, slot);
    int count = 0;
    while (node_arguments_next(&a)) count++;
    node_arguments_end(&a);
    return count;
}

node_s **get_builtin_call_args(node_s *n, const callable *fn) {
    if (!n || (n->kind != F_APPLY && n->kind != F_AUTO_MAP)) return nullptr;
    // The function is matched by address, not by name. The returned slot itself may hold null when
    // the call has no arguments.
    if (!calls_constant_native(n) || CAR(n)->u.sval.u.efun != fn) return nullptr;
    return &n->u.node.cdr;
}

// Looks through argument lists only; a marker deeper inside an argument, as in a nested call, is
// not found.
int node_has_each_marker(const node_s *n) {
    node_walk walk;
    node_walk_init(&walk);
    node_walk_push(&walk, const_cast<node_s *>(n));
    int found = 0;
    while (node_s *at = node_walk_pop(&walk)) {
        if (at->kind == F_AUTO_MAP_MARKER) {
            found = 1;
            break;
        }
        if (at->kind != F_ARG_LIST) continue;
        node_walk_push(&walk, CDR(at));
        node_walk_push(&walk, CAR(at));
    }
    node_walk_free(&walk);
    return found;
}

int node_is_true(const node_s *n) {
    return n && n->kind == F_CONSTANT && svalue_is_true(&n->u.sval);
}

// Not the opposite of node_is_true: both give 0 for a null or non-constant node, and constants of
// types not tested here are not reported as false.
int node_is_false(const node_s *n) {
    if (!n || n->kind != F_CONSTANT) return 0;
    const svalue *v = &n->u.sval;
    if (v->type == T_INT) return v->u.integer == 0;
    if (v->type == T_OBJECT || v->type == T_FUNCTION) return !svalue_is_true(v);
    return 0;
}

int nodes_equal(const node_s *a, const node_s *b) {
    // Also makes two null operands equal; a null against a node is unequal by the next test.
    if (a == b) return 1;
    if (!a || !b || a->kind != b->kind) return 0;
    check_c_stack(EQUALITY_C_STACK_RESERVE);
    return operands_equal(a, b);
}

void clear_try_optimize(node_s *n) {
    node_walk walk;
    node_walk_init(&walk);
    node_walk_push(&walk, n);
    while (node_s *at = node_walk_pop(&walk)) {
        at->node_info &= ~OPT_TRY_OPTIMIZE;
        at->tree_info &= ~OPT_TRY_OPTIMIZE;
        // The tests keep the numbers or the constant in a leaf's union from being followed as node
        // pointers.
        if (car_holds_node(at)) node_walk_push(&walk, CAR(at));
        if (cdr_holds_node(at)) node_walk_push(&walk, CDR(at));
    }
    node_walk_free(&walk);
}
}
