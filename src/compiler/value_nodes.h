// Syntax-tree nodes that produce given values: a constant node where the
// value can be shared, else calls that rebuild the container (so that a
// container holding values the compiler must not share, such as objects
// being compiled, is built anew at run time).
#pragma once

struct array;
struct mapping;
struct multiset;
struct node_s;
struct svalue;

extern "C" {
// A node that produces the value: containers by their builders below; the
// fake object of a compilation in progress (this one or an enclosing one)
// as calls that reach the object being built, and a function of it as an
// identifier of that program; anything else as a constant node.
node_s *make_node_from_value(const svalue *value);
// Empty: a call of aggregate with no arguments; one element: aggregate of
// its node; all zeros, or one kind with every element equal to the first:
// a call of allocate; constant elements: the array itself as a constant;
// else aggregate of every element's node.
node_s *make_node_from_array(array *a);
// Constant: a call of aggregate_mapping when empty, else the mapping as a
// constant; otherwise mkmapping of the nodes of its keys and its values.
node_s *make_node_from_mapping(mapping *m);
// Constant: a call of aggregate_multiset when empty, else the multiset as
// a constant; otherwise mkmultiset of the node of its elements.
node_s *make_node_from_multiset(multiset *m);
}
