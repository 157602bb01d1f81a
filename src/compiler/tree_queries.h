// Questions the optimiser, the code generator and the optimiser hooks of
// built-ins ask about subtrees: how many values one leaves, which node is
// its n-th argument, whether it calls a given built-in or is a true or false
// constant, whether two subtrees are the same, and what a call calls.
#pragma once

#include "compiler/node_walk.h"
#include "compiler/syntax_tree.h"

struct callable;
struct vesk_string;

extern "C" {
// The values the subtree leaves on the stack, or -1 when unknown (a splice).
int count_node_values(node_s *n);
// The slot holding the n-th argument (from 0) below the slot, looking
// through argument lists and skipping empty operands; null when there are
// fewer arguments.
node_s **node_argument_slot(node_s **slot, int n);
// The argument slots below a slot in that order, each visited once:
// node_arguments_next gives the next one, or null after the last (and
// then, or when the caller stops early, node_arguments_end frees the walk).
struct node_arguments {
    node_walk walk;
};
void node_arguments_start(node_arguments *a, node_s **slot);
node_s **node_arguments_next(node_arguments *a);
// As node_arguments_next, but a list whose type is known and fixed (the
// union of its arguments' types) comes whole instead of its arguments: for
// tests of the arguments' types, which so cost no more than the arguments
// added since the list was typed.
node_s **node_arguments_next_typed(node_arguments *a);
void node_arguments_end(node_arguments *a);
// The number of argument slots below the slot.
int node_argument_count(node_s **slot);
// The slot of the arguments when n is an apply or mapped_apply whose
// function is the constant native function fn; else null.
node_s **get_builtin_call_args(node_s *n, const callable *fn);
// An each_marker, or an argument list with one inside.
int node_has_each_marker(const node_s *n);
// A constant node whose value is true, or one whose value is false (the
// integer 0, or an object or function value that is false).
int node_is_true(const node_s *n);
int node_is_false(const node_s *n);
// Structural equality: constants by is_equal, the number-holding kinds by
// their numbers, the others by type and operands.
int nodes_equal(const node_s *a, const node_s *b);
// A new reference to a text naming what the CAR of a call calls, for
// messages.
vesk_string *describe_call_target(const node_s *f);
// Clears the try-optimise flag in node_info and tree_info of every node.
void clear_try_optimize(node_s *n);
}
