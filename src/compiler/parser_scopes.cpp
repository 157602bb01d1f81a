#include "compiler/parser_scopes.h"

#include <cstdarg>

#include "base/vesk_memory.h"
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "types/subtype.h"

namespace {

// A block's end clears a reused slot: the statements, then local := 0.
node_s *append_local_clear(node_s *n, int32_t number) {
    node_s *clear = make_node(F_ASSIGN, make_int_node(0), make_local_node(number, 0));
    return n ? make_node(F_COMMA_EXPR, n, clear) : clear;
}

void warning_at(vesk_string *file, int32_t line, const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(REPORT_WARNING, file, line, parser_system_string, 0, fmt, values);
    va_end(values);
}

const local_scope_services parser_scope_services = {
    type_is_subtype, make_local_node, share_node, release_node, append_local_clear, warning_at,
};

} // namespace

extern "C" {

void begin_parser_scopes(void) {
    auto *chain = static_cast<local_scope_chain *>(debug_xalloc(sizeof(local_scope_chain)));
    chain->current = nullptr;
    chain->services = &parser_scope_services;
    Vesk_compiler->local_scopes = chain;
    push_local_scope(chain, 0);
}

void end_parser_scopes(void) {
    local_scope_chain *chain = Vesk_compiler->local_scopes;
    if (!chain) return;
    while (chain->current) pop_local_scope(chain);
    debug_xfree(chain);
    Vesk_compiler->local_scopes = nullptr;
}

local_scope_chain *parser_scopes(void) { return Vesk_compiler ? Vesk_compiler->local_scopes : nullptr; }

local_scope *current_local_scope(void) {
    local_scope_chain *chain = parser_scopes();
    return chain ? chain->current : nullptr;
}
}
