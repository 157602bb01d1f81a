// The entries through which code is generated for a whole piece of code:
// a function body, an expression evaluated once at compile time, and the
// call of a function of the program being compiled, which may become a
// recursion in the same frame.
#pragma once

#include <cstdint>

struct node_s;

extern "C" {
// The code of the body of the function of the current local_scope: the
// code offset of its entry. A function that may recurse into itself
// without an overload check gets its body twice, the second copy being
// where such recursions jump.
int32_t generate_function_body(node_s *body);
// Code that evaluates the node and returns its value: the offset of its
// entry. May run while a body is half generated; that body's buffer,
// labels, depth and scopes are kept.
int32_t generate_constant_expression_code(node_s *n);
// A call of identifier i of this program with the arguments: 1 (values left).
int emit_local_call(int32_t i, node_s *arguments);
}
