// The optimiser hooks of the operator functions and of sizeof: each looks at
// a call of its function and answers the node that replaces it, or null to
// keep the call.
#pragma once

struct node;
struct node_s;

// string_split_iterator(s, code) in place of the split s / d of a string at
// one character d, or string_split_iterator(s, code, 1) in place of
// (s / d) - ({ "" }) or (s / d) - allocate(1, ""); null for anything else.
node_s *split_iterator_of(node_s *e);

extern "C" {
// `+, `*, `&, `| and `^ of two operands of one kind: a nested call of the
// same operator among the operands becomes one call with all of them. Only
// for ints, strings, arrays, mappings and multisets, where grouping cannot
// change the value: float sums round by magnitude and objects get their
// operands in one call.
node *merge_nested_operator(node *call);
// `<< and `>> of an operand that may be an object have side effects (the
// object's method runs); never replaces the call.
node *flag_shift_side_effects(node *call);
// s[..k] == "text", with s a string and the range from the start: a
// prefix test when k is the text's last position, false (after evaluating
// s) when the range is shorter, a plain comparison with s when the range is
// open or longer.
node *rewrite_equality_call(node *call);
// `! of a constant, of `== or `!= (the other comparison), or of search of
// two strings (a prefix test).
node *rewrite_not_call(node *call);
// sizeof and strlen of a string split at one character (less the empty
// fields) count the fields with a split iterator, building no array.
node *rewrite_sizeof_call(node *call);
}
