// Finishing a function body the parser has read: its code is generated and
// the function's identifier is defined in the program being built.
#pragma once

#include <cstdint>

struct node_s;
struct vesk_string;
struct vesk_type;
struct svalue;

extern "C" {
// Defines the function of the current local_scope: the identifier number.
// Consumes the body; in pass 1 no code is generated, and when the
// compilation has errors the function is defined without code. A body that
// only passes its arguments on to a native built-in defines the function
// as that built-in.
int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers);
// The type the body returns (a new reference), or null when it returns
// nothing.
vesk_type *find_return_type(node_s *body);
// Whether the subtree holds nothing but pops and argument lists of such.
int node_is_empty(node_s *n);
// The next local after the arguments of a call that are exactly the locals
// first, first + 1, ... of the function itself in order; with flags an
// argument list ending with a splice of the next local gives 0xFFFF. -1
// when the arguments are anything else.
int count_leading_argument_locals(node_s *n, int first, int flags);
// The value of the function a body only forwards its arguments to, or null.
const svalue *find_forwarded_function(int identifier_flags, node_s *wrapper, int arguments, vesk_type *type);
// 1 when no local of the current function can hold an object or a function
// (releasing one cannot run code), else 0.
int locals_hold_no_objects(void);
}
