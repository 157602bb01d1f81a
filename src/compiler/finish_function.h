// Finishing a function body the parser has read: its code is generated and
// the function's identifier is defined in the program being built.
#pragma once

#include <cstdint>

struct node_s;
struct vesk_string;
struct vesk_type;

extern "C" {
// Defines the function of the current local_scope: the identifier number.
// Consumes the body; in pass 1 no code is generated, and when the
// compilation has errors the function is defined without code.
int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers);
// 1 when no local of the current function can hold an object or a function
// (releasing one cannot run code), else 0.
int locals_hold_no_objects(void);
}
