#include "compiler/constant_resolution.h"

#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "runtime/interpret.h"

namespace {

compiler_state *state_building(int32_t id) {
    for (compiler_state *c = Vesk_compiler; c; c = c->previous)
        if (c->new_program->id == id) return c;
    return nullptr;
}

// Identifier i of the program a state builds: its constant's value pushed,
// or 0 after an error.
void push_identifier_constant(const compiler_state *state, int i) {
    program *p = state->new_program;
    const identifier *id = ID_FROM_INT(p, i);
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT ||
        (id->identifier_flags & IDENTIFIER_ALIAS)) {
        my_yyerror("Identifier %S is not a constant", id->name);
        push_int(0);
    } else if (id->func.offset < 0) {
        if (Vesk_compiler->compiler_pass == 2) my_yyerror("Constant is not defined yet.");
        push_int(0);
    } else {
        push_svalue(&INHERIT_FROM_INT(p, i)->prog->constants[id->func.offset].sval);
    }
}

} // namespace

extern "C" {

void resolve_constant_node(node_s *n) {
    if (!n) {
        push_int(0);
        return;
    }
    switch (n->kind) {
        case F_UNDEFINED:
            if (Vesk_compiler->compiler_pass == 2) my_yyerror("Expected constant, got undefined identifier.");
            break;
        case F_CONSTANT:
            push_svalue(&n->u.sval);
            return;
        case F_GLOBAL:
            my_yyerror("Expected constant, got global variable.");
            break;
        case F_EXTERNAL:
        case F_GET_SET: {
            if (n->u.integer.b == -1) {
                my_yyerror("Expected constant, got reference to this");
                break;
            }
            compiler_state *state = state_building(n->u.integer.a);
            if (!state) {
                my_yyerror("Failed to resolve external constant.");
                break;
            }
            push_identifier_constant(state, n->u.integer.b);
            return;
        }
        case F_LOCAL:
            my_yyerror("Expected constant, got local variable.");
            break;
        default:
            if (n->tree_info & OPT_NOT_CONSTANT_MASK)
                my_yyerror("Expected constant expression.");
            else
                my_yyerror("Failed to evaluate constant expression.");
            break;
    }
    push_int(0);
}
}
