// Type checking of syntax trees: whether a node's value may be used where a
// type is expected, with the soft casts that -rt inserts so that the
// generated code checks the value when it runs.
#pragma once

struct node_s;
struct vesk_type;

extern "C" {
// Checks the type of n (as type checking gave it; none reads as mixed)
// against the expected type: 1 when n may be used, 0 when no value of its
// type can be one of the expected type (an error with the message and the
// two types). A type that only may fit is a warning under strict types and,
// with -rt, gets n's slot in its parent replaced by a soft cast of n to the
// expected type ("Failed to find place to insert soft cast." when n is in
// neither slot of its parent).
int check_soft_cast_needed(const char *message, vesk_type *expected, node_s *n);
}
