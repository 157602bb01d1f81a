// The values that names and constant expressions stand for at compile time,
// for the parser: a constant's value, the module an import names, the type
// or program a named type names. Failures are compile errors; nothing here
// raises.
#pragma once

struct node_s;

extern "C" {
// Pushes exactly one value on the interpreter's value stack: the value the
// node (which may be null) stands for, or 0 after an error. A tree that is
// no single constant or identifier would need evaluating, which the
// compiler cannot do yet: it is "Failed to evaluate constant expression.".
void resolve_constant_node(node_s *n);
}
