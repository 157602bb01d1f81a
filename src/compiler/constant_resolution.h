// The values that names and constant expressions stand for at compile time,
// for the parser: a constant's value, the module an import names, the type
// or program a named type names. Failures are compile errors; nothing here
// raises.
#pragma once

struct node_s;
struct svalue;
struct vesk_string;

extern "C" {
// Pushes exactly one value on the interpreter's value stack: the value the
// node (which may be null) stands for, or 0 after an error. A constant tree
// that is no single constant or identifier is evaluated; of several values
// it leaves, the first is kept (with an error).
void resolve_constant_node(node_s *n);
// Pushes one value: the program the node names (an object stands for its
// program, a destructed one for 0), a function or a program; 0 otherwise,
// which is "Illegal program identifier" in the second pass.
void resolve_program_node(node_s *n);
// As resolve_program_node, and a function value stands for the program
// that made it.
void resolve_inherit_node(node_s *n);
// What a module value (a mapping, object or program) holds under the id,
// in *to (a new reference; UNDEFINED when absent). Raises as indexing does.
void index_module_value(svalue *to, const svalue *module, vesk_string *id);
// A node for what the module the node names holds under the identifier;
// module_name (may be null) names the module in messages. A module that is
// not constant is indexed at run time. In the first pass, what is not there
// yet, or comes from a program still in its first pass, is the placeholder
// object.
node_s *index_module_node(node_s *module, const char *module_name, vesk_string *id);
}
