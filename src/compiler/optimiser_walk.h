// The tree optimiser: a bottom-up walk that recomputes the flags of every
// node, replaces constant subtrees by their values and rewrites nodes by
// the rules of their kind (the rules live in files by concern, the calls of
// built-ins in the built-ins' own optimiser hooks). The walk never recurses:
// parent links lead back up and the finished bit marks done nodes.
#pragma once

struct node_s;

extern "C" {
// Optimises the subtree under root in place. The root itself is never
// replaced (only its flags are recomputed), so callers hand in a wrapper
// node. With the debug option that turns the rewrites off, flags are still
// recomputed but nothing is folded or rewritten.
void optimize_tree(node_s *root);
// optimize_tree in the second pass for a node that asks for it.
void optimize_node_if_needed(node_s *n);
}
