// The hand-over of finished bodies. Until the code generator is built, a
// body is defined without code: in the first pass with code offset -1, as
// always, and later at the current end of the code, as when a compilation
// with errors generates no code.
#include "compiler/function_bodies.h"

#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "types/literal_types.h"
#include "types/type_union.h"
#include "types/vesk_types.h"

extern "C" {

int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers) {
    release_node(body);
    local_scope *scope = current_local_scope();
    int flags = IDENTIFIER_VESK_FUNCTION | IDENTIFIER_HAS_BODY;
    if (scope && (scope->lexical_scope & SCOPE_USES_OUTER_LOCAL)) flags |= IDENTIFIER_SCOPED;
    identifier_func no_code;
    no_code.offset = Vesk_compiler->compiler_pass == 1 ? -1 : int32_t(Vesk_compiler->new_program->num_program);
    add_type_ref(type);
    return define_function_identifier(name, type, modifiers, flags, &no_code,
                                      scope ? scope->opt_flags & 0xffff : 0);
}

vesk_type *find_return_type(node_s *body) {
    if (!body) return nullptr;
    if (body->kind == F_RETURN) {
        node_s *value = CAR(body);
        vesk_type *t = !value ? zero_type_string : value->type ? value->type : mixed_type_string;
        add_type_ref(t);
        return t;
    }
    if (!(body->tree_info & OPT_RETURN)) return nullptr;
    vesk_type *a = car_holds_node(body) ? find_return_type(CAR(body)) : nullptr;
    vesk_type *b = cdr_holds_node(body) ? find_return_type(CDR(body)) : nullptr;
    if (!a || !b) return a ? a : b;
    if (a == b) {
        drop_type_ref(b);
        return a;
    }
    vesk_type *both = or_types(a, b, UNION_ABSORBS_ZERO);
    drop_type_ref(a);
    drop_type_ref(b);
    return both;
}
}
