// Compile-time evaluation of constant subtrees: the subtree is compiled
// into the program being built, run at once in a frame of the compilation's
// fake object, and its code, strings and constants are cut back afterwards,
// so that evaluating leaves nothing in the program. Errors never escape.
#pragma once

struct node_s;

// Evaluator-callback runs an evaluation may take before it is aborted (one
// more run is allowed: the one that finds the budget spent).
constexpr int CONSTANT_EVALUATION_BUDGET = 10000;

extern "C" {
// Evaluates n: the number of values it left on the value stack, or -1 when
// it was not evaluated (earlier errors, errors while compiling it, a throw,
// or a spent budget). A throw marks n as having side effects so that it is
// not tried again, and with report set (outside catch expressions) becomes
// the error "Error evaluating constant.".
int evaluate_constant_node(node_s *n, int report);
// The node that stands for n once evaluated: n itself when it cannot be
// evaluated, none when it leaves no value, a node of its value, or an
// argument list of the nodes of its values. Inside catch expressions a
// subtree that leaves nothing or a false value stays. Consumes n when it
// is replaced.
node_s *fold_constant_node(node_s *n);
// 1 when n has no side effects, assignments or jumps and, when it is
// constant, evaluates without error (which is remembered in its flags).
int node_is_pure(node_s *n);
}
