// The actions of the expressions that need more than one node constructor:
// casts from type nodes, safe indexing, catch, gauge, typeof, assignments to lvalue lists,
// locals declared in lvalue lists, and sscanf.
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "compiler/type_check.h"
#include "program/program.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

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

typedef node_s *access_builder(node_s *on, node_s *operand);

node_s *index_on(node_s *on, node_s *index) { return make_node(F_INDEX, on, index); }
node_s *range_on(node_s *on, node_s *bounds) { return make_node(F_RANGE, on, bounds); }
node_s *arrow_on(node_s *on, node_s *name) { return make_node(F_ARROW, on, name); }

// The access guarded by the truth of the value: a local is tested and used
// as it is; another value is type-checked and assigned to a hidden local of
// its type first (in the second pass: the first types no expressions).
// A value of unknown type is "Indexing unexpected value.": the plain
// access, guarded for a range as the range needs the value twice.
node_s *guarded_access(node_s *value, node_s *marker, node_s *operand, access_builder *build,
                       bool guard_unknown) {
    node_s *result;
    local_scope_chain *chain = Vesk_compiler->local_scopes;
    if (value && value->kind != F_LOCAL) check_node_types(value);
    if (value && value->kind == F_LOCAL) {
        result = make_node(F_LAND, share_node(value), build(value, operand));
    } else if (!value || (!value->type && Vesk_compiler->compiler_pass == 2) || !chain || !chain->current) {
        my_yyerror("Indexing unexpected value.");
        result = guard_unknown ? make_node(F_LAND, share_node(value), build(value, operand))
                               : build(value, operand);
    } else {
        vesk_string *empty = make_shared_string("");
        // The first pass types no expressions: its hidden local is mixed.
        vesk_type *type = value->type ? value->type : mixed_type_string;
        add_type_ref(type);
        int32_t number = add_local_name(chain, empty, type, nullptr);
        free_string(empty);
        if (number < 0) {
            result = build(value, operand);
        } else {
            chain->current->variable[number].flags |= LOCAL_VARIABLE_USED;
            node_s *hold = make_node(F_ASSIGN, value, make_local_node(number, 0));
            result = make_node(F_LAND, hold, build(make_local_node(number, 0), operand));
        }
    }
    return position_at(result, marker);
}

} // namespace

node_s *make_safe_index(node_s *value, node_s *marker, node_s *index) {
    return guarded_access(value, marker, index, index_on, false);
}

node_s *make_safe_range(node_s *value, node_s *marker, node_s *low, node_s *high) {
    return guarded_access(value, marker, make_node(F_COLON, low, high), range_on, true);
}

node_s *make_safe_arrow(node_s *value, node_s *marker, node_s *name) {
    return guarded_access(value, marker, name, arrow_on, false);
}

void begin_catch(void) { Vesk_compiler->catch_depth++; }

node_s *end_catch(node_s *body) {
    Vesk_compiler->catch_depth--;
    return make_node(F_CATCH, body, nullptr);
}

node_s *make_gauge_node(node_s *body) {
    node_s *before = make_efun_call_node("gethrvtime", make_int_node(1));
    node_s *after = make_node(F_COMMA_EXPR, make_cast_node(void_type_string, body),
                              make_efun_call_node("gethrvtime", make_int_node(1)));
    node_s *elapsed = make_operator_call_node("`-", make_operator_call_node("`-", before, after), nullptr);
    return make_operator_call_node("`/", elapsed, make_float_node(FLOAT_TYPE(1e9)));
}

node_s *make_typeof_node(node_s *expression) {
    check_node_types(expression);
    vesk_type *type = expression && expression->type ? expression->type : mixed_type_string;
    node_s *n = make_type_node(type);
    release_node(expression);
    return n;
}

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
