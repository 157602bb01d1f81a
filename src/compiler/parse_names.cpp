// The actions of names and string constants: plain and global names, the
// joining of string pieces and __func__.
#include "compiler/compiler_messages.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "compiler/local_scopes.h"
#include "program/name_resolution.h"
#include "program/program.h"
#include "values/string_ops.h"
#include "values/stralloc.h"

namespace {

void set_last_identifier(vesk_string *name) {
    compiler_state *state = Vesk_compiler;
    if (state->last_identifier) free_string(state->last_identifier);
    state->last_identifier = add_ref(name);
}

node_s *string_node(vesk_string *s) {
    node_s *n = make_string_node(s);
    free_string(s);
    return n;
}

} // namespace

node_s *resolve_plain_identifier(node_s *name) {
    compiler_state *state = Vesk_compiler;
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    node_s *found = state->local_scopes ? find_lexical_local(state->local_scopes, text) : nullptr;
    if (!found) found = lookup_compiler_identifier(text, 1);
    if (!found) found = make_magic_identifier_node(state, 0, -1, text, 0);
    if (!found) {
        if (state->compiler_pass == 1 && !(state->compiler_flags & COMPILER_FORCE_RESOLVE)) {
            // It may be defined further down the text.
            found = make_node(F_UNDEFINED, nullptr, nullptr);
            found->name = add_ref(text);
        } else {
            my_yyerror("Undefined identifier %S.", text);
        }
    }
    release_node(name);
    return found;
}

node_s *resolve_global_name(node_s *name) {
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    node_s *found = resolve_via_handler(text);
    release_node(name);
    return found;
}

node_s *make_text_node(const char *text) { return string_node(make_shared_string(text)); }

node_s *join_string_nodes(node_s *left, node_s *right) {
    node_s *joined = string_node(add_shared_strings(left->u.sval.u.string, right->u.sval.u.string));
    release_node(left);
    release_node(right);
    return joined;
}

node_s *current_function_name_node(void) { return make_text_node("__INIT"); }
