// The optimiser's rules for loops: loops that cannot run their body or have
// none, counted loops over a bare pop, and a do-while that runs once.
#include "compiler/optimiser_rules.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"

namespace {

node_s *share(node_s *n) { return n ? share_node(n) : nullptr; }

tree_rewrite counted_loop(node_s *n) {
    node_s *count = CAR(n), *body = CDR(n);
    if (!body) return rewrite_to(make_node(F_POP_VALUE, share(count), nullptr));
    if (body->kind == F_POP_VALUE && !CDR(body))
        return rewrite_to(make_node(F_LOOP, share(count), share(CAR(body))));
    return NO_REWRITE;
}

tree_rewrite do_while(node_s *n) {
    node_s *body = CAR(n), *condition = CDR(n);
    if (body && !(body->tree_info & (OPT_BREAK | OPT_CONTINUE)) && (!condition || node_is_false(condition)))
        return rewrite_to(share(body));
    return NO_REWRITE;
}

tree_rewrite for_loop(node_s *n) {
    node_s *condition = CAR(n), *rest = CDR(n);
    if (rest && rest->kind == F_COLON && !CAR(rest) && !CDR(rest))
        return rewrite_to(make_node(F_FOR, share(condition), nullptr));
    if (condition && node_is_false(condition)) return rewrite_to(nullptr);
    return NO_REWRITE;
}
} // namespace

tree_rewrite loop_rules(node_s *n) {
    switch (n->kind) {
    case F_LOOP: return counted_loop(n);
    case F_DO: return do_while(n);
    case F_FOR: return for_loop(n);
    }
    return NO_REWRITE;
}
