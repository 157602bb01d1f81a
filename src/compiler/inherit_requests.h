// The parser's inherit statements: inheriting what an expression names (a
// class of a program being built is inherited with its parent level) and
// inheriting by name through the compiler's handle_inherit.
#pragma once

struct node_s;
struct vesk_string;

extern "C" {
// Inherits the program the node stands for under the name (may be null);
// a null node is "Unable to inherit". Under strict types a node whose type
// is not inheritable draws the warning "Program required for inherit.\n".
// The node stays the caller's.
void inherit_from_node(node_s *n, int flags, vesk_string *name);
// Asks the compiler object's handle_inherit for the program of the name:
// 1 with the result left on the stack, or 0 after the compile error "Error
// finding program" or "Couldn't find program %S".
int call_handle_inherit(vesk_string *name);
// Inherits what handle_inherit gives for the name, under the alias (or the
// name).
void inherit_by_name(vesk_string *name, int flags, vesk_string *alias);
}
