// The actions of nested classes, enums and typedefs. A class body is
// parsed while a pass over the class's own program is on top (a new
// compiler_state with its own local scopes); the finished program is a
// constant of the enclosing program. Enums and typedefs are constants whose
// values are types. Nodes handed in are consumed.
#pragma once

#include <cstdint>

struct node_s;

// The modifiers of a class or enum written inside an expression: those of
// the pragmas, and private, protected and local from compatibility 7.7 on.
int32_t set_expression_class_modifiers(void);
// Classes, in the order of a definition. name may be null (anonymous);
// marker is the position of the class keyword (not consumed). The class
// constant's reference number in the enclosing program.
int32_t begin_class(node_s *name, const node_s *marker);
// The pragmas before the body; the modifier bits are cleared inside it.
int32_t begin_class_pragmas(void);
// One variable of the parenthesised create arguments; its type is the
// declared type, an array of it with an ellipsis.
void define_create_variable(int32_t ellipsis, node_s *name);
// The end of the body: the implicit create when create arguments were given
// and the class defines no create of its own.
void finish_class_body(int32_t has_create_arguments);
// Ends the class's pass: an identifier node of the class constant.
node_s *finish_class(int32_t class_ref, int32_t saved_pragmas);
// Ends the pass of a class that a syntax error, or a parse given up, left
// open (its program is dropped; a class that failed fails its file too).
void close_open_class(void);

// Enums: the type so far is on the type stack; the running value is a
// constant node.
void begin_enum(void);
// Defines name (null: none) with the initialiser's value, or the running
// value plus one without one: the new running value.
node_s *define_enum_value(node_s *running, node_s *name, node_s *initializer);
// A type node of the enum's type, defined as a constant when named.
node_s *finish_enum(node_s *name);

// The type on the type stack becomes the constant name (null: none).
void define_typedef(node_s *name);
