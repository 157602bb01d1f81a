// The local scopes of the parser, in the chain the parse gives each program
// being built: the program level has a base scope (pushed when it is first
// needed), which holds the declared type of top-level declarations; nested
// functions push their scopes above it.
#pragma once

struct local_scope;
struct local_scope_chain;

extern "C" {
// The chain of Vesk_compiler (null outside a parse).
local_scope_chain *parser_scopes(void);
// Its current scope, the base scope when no function is open.
local_scope *current_local_scope(void);
}
