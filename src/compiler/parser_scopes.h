// The local scopes of the parser: each program being built keeps a chain of
// scopes in its compiler_state, starting with a base scope for the program
// level, which holds the declared type of top-level declarations. Nested
// functions push their scopes on the chain of the program they belong to.
#pragma once

#include <cstdint>

struct local_scope;
struct local_scope_chain;

extern "C" {
// Gives Vesk_compiler its chain with the base scope (at the start of a pass
// over a program), and takes them away again (before the pass ends).
void begin_parser_scopes(void);
void end_parser_scopes(void);
// The chain of Vesk_compiler and its current scope (null without a chain).
local_scope_chain *parser_scopes(void);
local_scope *current_local_scope(void);
}
