#include "compiler/constant_resolution.h"

#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_relations.h"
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

void replace_top(const svalue *by) {
    svalue *top = Vesk_sp() - 1;
    push_svalue(by);
    free_svalue(top);
    *top = *--Vesk_sp();
}

void illegal_program_identifier() {
    if (Vesk_compiler->compiler_pass == 2) my_yyerror("Illegal program identifier");
    replace_top(&svalue_int_zero);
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

void resolve_program_node(node_s *n) {
    resolve_constant_node(n);
    svalue *top = Vesk_sp() - 1;
    if (top->type == T_OBJECT) {
        object *o = top->u.object;
        svalue p = o->prog ? svalue{T_PROGRAM, 0, {.program = o->prog}} : svalue_int_zero;
        replace_top(&p);
    } else if (top->type != T_FUNCTION && top->type != T_PROGRAM) {
        illegal_program_identifier();
    }
}

void resolve_inherit_node(node_s *n) {
    resolve_program_node(n);
    svalue *top = Vesk_sp() - 1;
    if (top->type == T_FUNCTION) {
        if (program *p = program_from_function(top)) {
            svalue made = {T_PROGRAM, 0, {.program = p}};
            replace_top(&made);
        } else {
            illegal_program_identifier();
        }
    } else if (top->type != T_PROGRAM && !(top->type == T_INT && top->u.integer == 0)) {
        illegal_program_identifier();
    }
}
}
