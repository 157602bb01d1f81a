// Type checking of syntax trees: every node gets its type from its operands
// and its kind, and the type errors its kind can show are reported
// (conditions that are void, calls with bad arguments, assignments of the
// wrong type, bad foreach loops, wrong return types, case labels of the
// wrong type, casts that cannot succeed). Under -rt, soft casts are inserted
// where a value only may have the type its use needs, so that the code
// checks it when it runs. Checking happens in the second pass only, where
// code is generated; the first pass leaves trees untyped.
#pragma once

struct node_s;

extern "C" {
// Types n and, bottom-up, every operand below it that has no type or is
// marked OPT_TYPE_NOT_FIXED; a node that has a type and is not so marked
// is left as it is (with its subtree). A node whose type changes marks its
// parent OPT_TYPE_NOT_FIXED. Does nothing for an empty node.
void check_node_types(node_s *n);
}
