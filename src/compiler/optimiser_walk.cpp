#include "compiler/optimiser_walk.h"

#include "compiler/constant_evaluation.h"
#include "compiler/optimiser_rules.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/type_check.h"
#include "program/program.h"
#include "runtime/options.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// A subtree with any of these may hold constant children worth folding.
constexpr uint16_t FOLDING_PARENT_MASK = OPT_NOT_CONST | OPT_SIDE_EFFECT | OPT_ASSIGNMENT |
                                         OPT_EXTERNAL_DEPEND | OPT_RETURN | OPT_FLAG_NODE;

bool rewrites_off() { return debug_options & DEBUG_NO_TREE_REWRITES; }

// The unfinished child to visit next, or null.
node_s *next_child(node_s *n) {
    if (car_holds_node(n) && !(CAR(n)->node_info & OPT_OPTIMIZED)) return CAR(n);
    if (cdr_holds_node(n) && !(CDR(n)->node_info & OPT_OPTIMIZED)) return CDR(n);
    return nullptr;
}

void recompute_tree_info(node_s *n) {
    uint16_t t = n->node_info;
    if (car_holds_node(n)) t |= CAR(n)->tree_info;
    if (cdr_holds_node(n)) t |= CDR(n)->tree_info;
    n->tree_info = t;
}

bool worth_folding(const node_s *child) {
    return !(child->tree_info & FOLDING_PARENT_MASK) && (child->tree_info & OPT_TRY_OPTIMIZE);
}

// Replaces the slot's constant subtree by its value; true when the slot
// changed.
bool fold_slot(node_s *n, node_s **slot) {
    node_s *old = *slot;
    node_s *folded = fold_constant_node(old);
    if (folded == old) {
        // Not evaluable: it is not tried again.
        clear_try_optimize(old);
        return true;
    }
    *slot = folded;
    if (folded) {
        folded->parent = n;
        clear_try_optimize(folded);
    }
    return true;
}

// Folds the first constant child of n; true when it tried one.
bool fold_children(node_s *n) {
    if (!(n->tree_info & FOLDING_PARENT_MASK)) return false;
    if (car_holds_node(n) && CAR(n)->kind != F_VAL_LVAL && worth_folding(CAR(n)))
        return fold_slot(n, &n->u.node.car);
    if (cdr_holds_node(n) && worth_folding(CDR(n))) return fold_slot(n, &n->u.node.cdr);
    return false;
}

// Puts r in n's place under its parent and releases n.
void replace_node(node_s *n, node_s *r) {
    node_s *parent = n->parent;
    if (CAR(parent) == n)
        parent->u.node.car = r;
    else
        parent->u.node.cdr = r;
    // A rewrite keeps the value, so its type too: the new node is not
    // type-checked again, which would repeat the old node's diagnostics.
    if (r && !r->type && n->type) {
        add_type_ref(n->type);
        r->type = n->type;
    }
    if (!r || r->type != n->type) parent->node_info |= OPT_TYPE_NOT_FIXED;
    if (r) r->parent = parent;
    release_node(n);
}

tree_rewrite rules_for(node_s *n) {
    tree_rewrite r = assignment_rules(n);
    if (!r.matched) r = loop_rules(n);
    return r.matched ? r : expression_rules(n);
}
} // namespace

extern "C" {

void optimize_tree(node_s *root) {
    if (!root) return;
    saved_node_position saved = save_node_position();
    node_s *n = root;
    for (;;) {
        if (node_s *child = next_child(n)) {
            child->parent = n;
            n = child;
            continue;
        }
        // The nodes a rule builds in n's place, and its warnings, take
        // n's position.
        move_node_position(saved.at, n->line_number, n->current_file);
        recompute_tree_info(n);
        if (n == root) break;
        check_node_types(n);
        if (!rewrites_off()) {
            if (fold_children(n)) continue;
            tree_rewrite r = rules_for(n);
            if (r.matched) {
                node_s *parent = n->parent;
                replace_node(n, r.replacement);
                // A finished part of the old tree taken over as it is has
                // had its rules tried already.
                bool finished = !r.replacement || (r.replacement->node_info & OPT_OPTIMIZED);
                n = finished ? parent : r.replacement;
                continue;
            }
        }
        n->node_info |= OPT_OPTIMIZED;
        n = n->parent;
    }
    restore_node_position(saved);
}

void optimize_node_if_needed(node_s *n) {
    if (n && Vesk_compiler->compiler_pass == 2 && (n->node_info & OPT_TRY_OPTIMIZE)) optimize_tree(n);
}
}
