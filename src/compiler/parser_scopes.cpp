/*
 * Finds the scope chain through Vesk_compiler and pushes a base scope when it is empty; without a
 * chain both functions return null.
 */
#include "compiler/parser_scopes.h"

#include "compiler/local_scopes.h"
#include "program/program.h"

extern "C" {

local_scope_chain *parser_scopes(void) { return Vesk_compiler ? Vesk_compiler->local_scopes : nullptr; }

local_scope *current_local_scope(void) {
    local_scope_chain *chain = parser_scopes();
    if (!chain) return nullptr;
    if (!chain->current) push_local_scope(chain, 0);
    return chain->current;
}
}
