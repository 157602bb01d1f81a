// The rewrite rules of the tree optimiser, by node kind. A rule set looks
// at a node whose operands are finished and answers whether a rule matched
// and, if so, the replacement (which may be none). A replacement holds its
// own references to every part of the old tree it reuses: the walk
// releases the old node afterwards.
#pragma once

struct node_s;
struct vesk_type;

struct tree_rewrite {
    bool matched;
    node_s *replacement;
};

constexpr tree_rewrite NO_REWRITE = {false, nullptr};
inline tree_rewrite rewrite_to(node_s *n) { return {true, n}; }

// The slot of the arguments of n when it calls the built-in registered
// under the name (that very function), else null.
node_s **builtin_call_arguments(node_s *n, const char *name);

// A soft cast of n (which may be null) to t, of type t, without the
// diagnostics of a written soft cast: the rules' casts restate a type the
// value has.
node_s *restating_soft_cast(vesk_type *t, node_s *n);

// Conditionals, logic, sequences, argument and lvalue lists, pops, casts,
// returns, splices, indexing and calls (with the built-ins' optimiser hooks
// and the classes' optimise callbacks).
tree_rewrite expression_rules(node_s *n);
// Assignments of whole arrays.
tree_rewrite assignment_rules(node_s *n);
// Loops: for loops that count a variable become the counting loop
// instructions, counting and times loops with simple bodies become
// updates, foreach over a split string walks a split iterator, foreach
// over an array literal walks the array without an iterator, and loops
// without a body to run are dropped or sleep instead of spinning.
tree_rewrite loop_rules(node_s *n);
