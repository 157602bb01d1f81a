// The actions of the expressions that need more than one node constructor:
// casts from type nodes, assignments to lvalue lists, locals declared in
// lvalue lists, and sscanf.
#include "compiler/compilation.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "types/vesk_types.h"

namespace {

// Unless strict types are on, the locals an lvalue list names count as used.
void mark_lvalue_locals_used(const node_s *n) {
    if (!n) return;
    if (n->kind == F_LOCAL) {
        local_scope_chain *chain = Vesk_compiler->local_scopes;
        local_scope *scope = chain ? chain->current : nullptr;
        for (int32_t depth = n->u.integer.b; scope && depth > 0; depth--) scope = scope->previous;
        if (scope) scope->variable[n->u.integer.a].flags |= LOCAL_VARIABLE_USED;
        return;
    }
    if (kind_holds_no_nodes(n->kind)) return;
    mark_lvalue_locals_used(CAR(n));
    mark_lvalue_locals_used(CDR(n));
}

void mark_unless_strict(const node_s *lvalues) {
    if (!(Vesk_compiler->compilation->pragmas & PRAGMA_STRICT_TYPES)) mark_lvalue_locals_used(lvalues);
}

} // namespace

node_s *make_cast_from_type_node(node_s *type, node_s *value) {
    node_s *cast = make_cast_node(type->u.sval.u.type, value);
    release_node(type);
    return cast;
}

node_s *make_soft_cast_from_type_node(node_s *type, node_s *value) {
    node_s *cast = make_soft_cast_node(type->u.sval.u.type, value);
    release_node(type);
    return cast;
}

node_s *assign_to_lvalue_list(node_s *marker, node_s *lvalues, node_s *value) {
    mark_unless_strict(lvalues);
    return position_at(make_node(F_ASSIGN, value, make_node(F_ARRAY_LVALUE, lvalues, nullptr)), marker);
}

node_s *declare_lvalue_local(node_s *name) {
    vesk_type *type = pop_unfinished_type();
    push_type_mark();
    local_scope_chain *chain = Vesk_compiler->local_scopes;
    node_s *local = nullptr;
    if (chain && chain->current) {
        int32_t number = add_local_name(chain, name->u.sval.u.string, type, nullptr);
        type = nullptr; // the local took it
        if (number >= 0) local = make_local_node(number, -1);
    }
    if (type) drop_type_ref(type);
    release_node(name);
    return local ? local : make_int_node(0);
}

node_s *make_sscanf_node(node_s *input, node_s *format, node_s *lvalues) {
    mark_unless_strict(lvalues);
    int old_style = compat_below(Vesk_compiler, 7, 7);
    node_s *arguments = make_node(F_ARG_LIST, input, format);
    return make_node(F_SSCANF, make_node(F_COLON, make_int_node(old_style), arguments), lvalues);
}

node_s *abandon_sscanf(node_s *input, node_s *format) {
    release_node(input);
    release_node(format);
    return nullptr;
}
