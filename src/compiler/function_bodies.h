// The entry through which the parser hands over a finished function body:
// optimised, compiled and defined under the name, type and modifiers; and
// the type a body returns. The current local_scope is the function's.
#pragma once

struct node_s;
struct vesk_string;
struct vesk_type;

extern "C" {
// Consumes body; the type keeps its references. The identifier number.
int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers);
// The union of the types its returns give (zero for a return without a
// value), counted; null when the body returns nothing.
vesk_type *find_return_type(node_s *body);
}
