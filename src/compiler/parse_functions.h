// The actions of function definitions, global variables and the nested
// functions (lambdas, named local functions, implicit lambdas). Nodes
// handed in are consumed; name nodes are constant nodes holding the name.
// The rules keep the pieces of a definition in their value slots and hand
// them back at its end.
#pragma once

#include <cstdint>

struct local_scope;
struct node_s;

// The declared type (a type node) becomes the current scope's current_type.
void set_declared_type(node_s *type_node);

// Functions, in the order of a definition.
local_scope *begin_function_scope(void);
// The locals of a create with implicit create variables: their number.
int32_t declare_implicit_create_locals(node_s *name);
// One written argument, whose type is on the type stack; name may be null.
void declare_argument(int32_t ellipsis, node_s *name);
// Defines the function (a prototype so far); a type node of its type.
node_s *define_function_prototype(node_s *name, int32_t opt_flags, int32_t implicit_locals);
// body null: a prototype. The arguments are the first implicit_locals +
// written_arguments locals. Pops the function's scope.
void finish_function_definition(node_s *name, int32_t modifiers, int32_t implicit_locals,
                                int32_t written_arguments, node_s *close_paren, node_s *type_node,
                                node_s *body);
// A definition abandoned after its name.
void abandon_function_definition(node_s *name);

// Global variables.
void define_global_variable(node_s *name);
// Defines a variable that has an initialiser: its reference number.
int32_t define_initialized_variable(node_s *name);
// Appends the initialisation to __INIT's code (or drops an initial 0).
void add_variable_initializer(int32_t ref, node_s *value);

// Nested functions.
node_s *make_lambda_name(void); // a string node
local_scope *begin_nested_function_scope(void);
void set_return_type_any(void);
// lambda_prototype: the varargs flag, cleared.
int32_t define_lambda_prototype(node_s *lambda_name);
node_s *finish_lambda(node_s *marker, node_s *lambda_name, int32_t varargs, node_s *body);
// A scope popped after a syntax error, and an integer 0 at the marker.
node_s *abandon_nested_function(node_s *marker);

// Named local functions: the prototype (return type from the type node in
// front) gives the identifier number; the end gives the node of the local.
int32_t define_local_function_prototype(node_s *return_type_node, node_s *name);
node_s *finish_local_function(node_s *name, int32_t ref, node_s *body);

// The implicit lambda after a call: the scope's number of locals.
int32_t begin_implicit_lambda(void);
node_s *finish_implicit_lambda(node_s *brace_marker, int32_t saved_modules, int32_t saved_locals,
                               node_s *statements);
