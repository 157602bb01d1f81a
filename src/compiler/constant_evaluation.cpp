/*
 * Runs constant subtrees while their program is still being built and uses the outcome to simplify
 * or classify nodes. evaluate_constant_node appends the subtree's code to the program, runs it
 * under a limited budget, cuts the program back and leaves the results on the value stack, where
 * the caller has to pop them. fold_constant_node turns those values into nodes, whereas
 * node_is_pure discards them and keeps only the verdict in the node's flags.
 */
#include "compiler/constant_evaluation.h"

#include "base/callback.h"
#include "compiler/compiler_messages.h"
#include "compiler/function_bodies.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/type_check.h"
#include "compiler/value_nodes.h"
#include "program/program.h"
#include "runtime/constant_frame.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "types/subtype.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

// The sizes of the program's areas that an evaluation appends to.
struct area_sizes {
    uint32_t code, relocations;
    uint16_t strings, constants;
};

area_sizes sizes_of(const program *p) {
    return {p->num_program, p->num_relocations, p->num_strings, p->num_constants};
}

// Cuts the areas back, releasing the strings and constants added since.
void cut_back(program *p, const area_sizes &to) {
    while (p->num_strings > to.strings) free_string(p->strings[--p->num_strings]);
    while (p->num_constants > to.constants) free_svalue(&p->constants[--p->num_constants].sval);
    // Code and relocations need only their counts reset, unlike the strings and constants above,
    // whose references must be released.
    p->num_program = to.code;
    p->num_relocations = to.relocations;
}

// Lives in evaluate_constant_node's frame and reaches the callback through its argument.
struct evaluation_budget {
    int left;
    bool spent;
};

// Aborts the evaluation once the budget is spent.
void count_down(callback *, void *arg, void *) {
    evaluation_budget *b = static_cast<evaluation_budget *>(arg);
    // The test sees left before it is decremented: a start of 2 passes at 2, 1 and 0 and throws on
    // the fourth call. left stays negative after that, so a further call in the same evaluation
    // throws again.
    if (b->left-- >= 0) return;
    b->spent = true;
    if (throw_value.type == T_FREE) throw_value = svalue_int_zero;
    throw_severity = THROW_ERROR;
    vesk_throw();
}

// Inside a catch expression, where a subtree is left for run time.
bool in_catch() { return Vesk_compiler->catch_depth != 0; }

bool value_is_false(const svalue *v) { return !svalue_is_true(v); }

// The node of v standing for n: soft cast like n, or taking n's type where
// that is more precise.
node_s *node_standing_for(node_s *n, const svalue *v) {
    node_s *r = make_node_from_value(v);
    // The cast is rebuilt around the value, since the value alone would lose the type the program
    // asked for.
    if (n->kind == F_SOFT_CAST) return make_soft_cast_node(n->type, r);
    if (r && n->type && (!r->type || (r->type != n->type && type_is_subtype(n->type, r->type)))) {
        if (r->type) drop_type_ref(r->type);
        add_type_ref(n->type);
        r->type = n->type;
    }
    return r;
}
} // namespace

extern "C" {

int evaluate_constant_node(node_s *n, int report) {
    compiler_state *c = Vesk_compiler;
    check_node_types(n);
    // Without the fake object there is no frame to run the code in.
    if (c->num_parse_error || !c->fake_object) return -1;
    program *p = c->new_program;
    area_sizes before = sizes_of(p);
    int errors = c->num_parse_error;
    int32_t entry = generate_constant_expression_code(n);
    int result = -1;
    // Code that failed to compile is not run; the result stays -1 and the areas are still cut
    // back.
    if (c->num_parse_error == errors) {
        flush_instruction_cache(p->program + before.code, p->num_program - before.code);
        evaluation_budget budget = {CONSTANT_EVALUATION_BUDGET, false};
        callback *cb = debug_add_to_callback(&evaluator_callbacks, count_down, &budget, nullptr);
        // The number of results is the growth of the stack: a depth of 7 before and 9 after means
        // 2 values.
        ptrdiff_t depth = vesk_stack_depth();
        if (eval_in_constant_frame(c->fake_object, entry)) {
            n->node_info |= OPT_SIDE_EFFECT;
            n->tree_info |= OPT_SIDE_EFFECT;
            if (report && !in_catch()) {
                handle_compile_exception("Error evaluating constant.");
            } else {
                // handle_compile_exception leaves throw_value empty, so the silent path has to
                // empty it by hand.
                free_svalue(&throw_value);
                throw_value.type = T_FREE;
            }
        } else if (budget.spent) {
            // A spent budget fails the evaluation even when the frame returns normally, so the
            // values it left are discarded.
            pop_n_elems(vesk_stack_depth() - depth);
        } else {
            result = int(vesk_stack_depth() - depth);
            n->tree_info |= OPT_SAFE;
        }
        // The callback points at the local budget, so it must be gone before this block ends.
        remove_callback(cb);
    }
    cut_back(p, before);
    return result;
}

node_s *fold_constant_node(node_s *n) {
    if ((n->tree_info & OPT_NOT_CONSTANT_MASK) || (n->node_info & OPT_FLAG_NODE)) return n;
    int count = evaluate_constant_node(n, 0);
    if (count < 0) return n;
    if (count == 0) {
        if (in_catch()) return n;
        release_node(n);
        return nullptr;
    }
    if (count == 1) {
        svalue *v = Vesk_sp() - 1;
        if (in_catch() && value_is_false(v)) {
            pop_stack();
            return n;
        }
        // The new node is made first, because it reads both the value on the stack and the type of
        // n, which the next two calls release.
        node_s *r = node_standing_for(n, v);
        pop_stack();
        release_node(n);
        return r;
    }
    // Values come off the top and each goes in front of the list, so 1, 2, 3 are taken as 3, 2, 1
    // and end up in their original order.
    node_s *list = nullptr;
    for (int i = 0; i < count; i++) {
        list = make_node(F_ARG_LIST, make_node_from_value(Vesk_sp() - 1), list);
        pop_stack();
    }
    if (n->kind == F_SOFT_CAST) list = make_soft_cast_node(n->type, list);
    release_node(n);
    return list;
}

int node_is_pure(node_s *n) {
    if (!n) return 1;
    if (n->tree_info & OPT_NOT_DROPPABLE_MASK) return 0;
    // Flags settle these cases without running anything; OPT_SAFE is what an earlier successful
    // evaluation left behind.
    if (n->tree_info & (OPT_SAFE | OPT_NOT_CONST)) return 1;
    int count = evaluate_constant_node(n, 0);
    if (count < 0) {
        n->tree_info |= OPT_SIDE_EFFECT;
        return 0;
    }
    pop_n_elems(count);
    n->tree_info |= OPT_SAFE;
    return 1;
}
}
