// The parts of tree type checking, by kind of node. Each computes the type
// of a node whose operands have their types already, reports what it finds
// and returns the node's type as a new reference (never null). The types
// of operands read as mixed when they have none.
#pragma once

#include "compiler/syntax_tree.h"

struct vesk_type;

vesk_type *type_of_node(const node_s *n);   // no reference; mixed for none
bool node_is_void(const node_s *n);         // missing, or of type void
bool strict_types_on();
vesk_type *new_type_ref(vesk_type *t);


vesk_type *assignment_type(node_s *n);      // assign, update_assign
vesk_type *return_type(node_s *n);          // return
vesk_type *foreach_type(node_s *n);         // foreach
vesk_type *case_type(node_s *n);            // case
vesk_type *ranged_case_type(node_s *n);     // ranged_case
vesk_type *apply_type(node_s *n);           // apply, mapped_apply
vesk_type *sscanf_type(node_s *n);          // sscanf
