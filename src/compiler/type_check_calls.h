// Call checking over syntax trees: the arguments of a call, given as a
// tree of argument lists, are checked one by one against the type of what
// is called (see types/call_check.h for the checks and their messages).
// Results are new references, or null when nothing is left to check.
#pragma once

struct node_s;
struct vesk_string;
struct vesk_type;

extern "C" {
// Checks one argument node of a call to name against fun: counts it in
// *counter (from 1) and returns what remains of fun. A constant node
// supplies its value (for the attributes that narrow a call by a constant
// argument), a splice node is checked as a spliced array. A null node or
// fun gives fun back.
vesk_type *check_argument(node_s *argument, vesk_type *fun, vesk_string *name, int *counter, int flags);
// Checks every argument of the tree (argument lists and lvalue lists,
// left before right) in order, stopping at the first one after which
// nothing is left. Arguments inside an lvalue list get no strict second
// check. The walk follows parent links instead of recursing and leaves the
// root's parent link as it was.
vesk_type *check_argument_list(vesk_string *name, vesk_type *fun, node_s *arguments, int *counter, int flags);
}
