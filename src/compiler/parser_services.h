// The service tables through which the lexer, the local scopes and the type
// system reach the compilation they serve: its nodes, its compatibility
// level, its program's line numbers, its diagnostics and the attribute
// methods of its compiler object.
#pragma once

#include "compiler/lexer.h"
#include "compiler/local_scopes.h"

struct compiler_state;
struct type_reporter;

extern const lexer_services compiler_lexer_services;
extern const local_scope_services compiler_local_scope_services;

// Gives the state the chain (made empty, with the compiler's services) for
// the functions its parse declares; the end pops the scopes a failed parse
// left open and takes the chain away again.
void attach_local_scopes(compiler_state *state, local_scope_chain *chain);
void detach_local_scopes(compiler_state *state);

// Type diagnostics as compile diagnostics of the system "type_check" at the
// compilation's position; strict types as the compilation's pragmas say.
type_reporter compiler_type_reporter(void);

// While a compilation parses, attributed types are judged by its compiler
// object's pop_type_attribute, push_type_attribute, apply_type_attribute and
// apply_attribute_constant. Returns the handler that was installed before.
struct type_attribute_handler *install_compiler_attribute_handler(void);
void restore_attribute_handler(struct type_attribute_handler *previous);
