// Until the code generator is built, a finished body is defined as it is in
// the first pass: a function with a body but without code.
#include "compiler/function_bodies.h"

#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "types/vesk_types.h"

extern "C" {

int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers) {
    release_node(body);
    local_scope *scope = current_local_scope();
    int flags = IDENTIFIER_VESK_FUNCTION | IDENTIFIER_HAS_BODY;
    if (scope && (scope->lexical_scope & SCOPE_USES_OUTER_LOCAL)) flags |= IDENTIFIER_SCOPED;
    identifier_func no_code;
    no_code.offset = -1;
    add_type_ref(type);
    return define_function_identifier(name, type, modifiers, flags, &no_code,
                                      scope ? scope->opt_flags & 0xffff : 0);
}

vesk_type *find_return_type(node_s *) { return nullptr; }
}
