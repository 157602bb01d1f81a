/*
 * Decides whether a node's value fits an expected type, in three steps: a subtype passes silently,
 * a type with no overlap is an error, and a partial overlap passes with an optional warning and an
 * optional run-time check spliced into the tree.
 */
#include "compiler/tree_types.h"

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"

namespace {
bool strict_types() {
    compilation *c = Vesk_compiler ? Vesk_compiler->compilation : nullptr;
    return c && (c->pragmas & PRAGMA_STRICT_TYPES);
}

// The slot of n's parent that holds n, or null.
node_s **slot_in_parent(node_s *n) {
    node_s *parent = n->parent;
    if (!parent || kind_holds_no_nodes(parent->kind)) return nullptr;
    // A node held in both slots is found in the left one only.
    if (CAR(parent) == n) return &parent->u.node.car;
    if (CDR(parent) == n) return &parent->u.node.cdr;
    return nullptr;
}
} // namespace

extern "C" {
int check_soft_cast_needed(const char *message, vesk_type *expected, node_s *n) {
    vesk_type *got = n->type ? n->type : mixed_type_string;
    if (type_is_subtype(got, expected)) return 1;
    if (!types_match(got, expected)) {
        yytype_report(REPORT_ERROR, nullptr, 0, expected, nullptr, 0, got, 0, "%s", message);
        return 0;
    }
    if (strict_types()) yytype_report(REPORT_WARNING, nullptr, 0, expected, nullptr, 0, got, 0, "%s", message);
    if (!(runtime_options & RUNTIME_CHECK_TYPES)) return 1;
    node_s **slot = slot_in_parent(n);
    if (!slot) {
        yywarning("Failed to find place to insert soft cast.");
        return 1;
    }
    node_s *parent = n->parent;
    // The constructors consume n, so the slot's reference moves into the inner cast and nothing is
    // released. The slot ends up holding soft_cast(expected, cast(mixed, n)).
    node_s *cast = make_soft_cast_node(expected, make_cast_node(mixed_type_string, n));
    cast->parent = parent;
    *slot = cast;
    return 1;
}
}
