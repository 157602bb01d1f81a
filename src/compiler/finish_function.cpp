#include "compiler/finish_function.h"

#include "compiler/code_generator.h"
#include "compiler/function_bodies.h"
#include "compiler/local_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/type_queries.h"
#include "types/vesk_types.h"

namespace {

// Identifier flags a function gets besides its modifiers.
constexpr int IDENTIFIER_VARARGS = 0x08;
constexpr int USES_OUTER_FRAMES = 0x20;  // needs the frames of enclosing functions
constexpr int FRAME_USED_INSIDE = 0x40;  // nested functions use its frame
constexpr int COMPILED_FUNCTION = IDENTIFIER_VESK_FUNCTION | IDENTIFIER_HAS_BODY;

// The most arguments a function type takes; its bitwise complement when
// the last argument repeats.
int maximum_argument_count(const vesk_type *t) {
    int n = 0;
    while (t && t->kind == T_FUNCTION) {
        n++;
        t = t->cdr.type;
    }
    if (t && t->kind == T_MANY && t->car.type && t->car.type->kind != T_VOID) return ~n;
    return n;
}
} // namespace

extern "C" {

int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers) {
    compiler_state *c = Vesk_compiler;
    local_scope *scope = current_local_scope();
    int n = maximum_argument_count(type);
    int flags = 0;
    if (n < 0) {
        n = ~n;
        flags |= IDENTIFIER_VARARGS;
    }
    if (scope->lexical_scope & SCOPE_USES_OUTER_LOCAL) flags |= USES_OUTER_FRAMES;
    if (scope->lexical_scope & SCOPE_LOCAL_USED_INSIDE) flags |= FRAME_USED_INSIDE;
    identifier_func func;
    func.offset = -1;
    bool with_code = true;
    node_s *tree = body;
    if (c->compiler_pass == 2) {
        tree = make_node(F_ARG_LIST, body, nullptr);
        scope->num_args = n;
        if (c->num_parse_error)
            with_code = false;
        else
            func.offset = generate_function_body(tree);
    }
    add_type_ref(type);
    int ref = define_function_identifier(name, type, modifiers, flags | COMPILED_FUNCTION, with_code ? &func : nullptr,
                                         scope->opt_flags);
    release_node(tree);
    return ref;
}

int locals_hold_no_objects(void) {
    local_scope *scope = current_local_scope();
    if (!scope || (scope->lexical_scope & SCOPE_LOCAL_USED_INSIDE) || (debug_options & DEBUG_NO_TAIL_RECURSION))
        return 0;
    for (int32_t i = 0; i < scope->max_number_of_locals; i++)
        if (!scope->variable[i].type || !type_excludes_objects(scope->variable[i].type)) return 0;
    return 1;
}
}
