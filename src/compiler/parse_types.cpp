// The actions of the type syntax: types are built on the type stack and
// popped into type nodes where a rule needs a value.
#include "base/fatal.h"
#include "compiler/compiler_messages.h"
#include "compiler/constant_resolution.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// The integer a bound's node holds, or the open end.
INT_TYPE range_bound(const node_s *n, INT_TYPE open_end) {
    if (n && n->kind == F_CONSTANT && n->u.sval.type == T_INT) return n->u.sval.u.integer;
    return open_end;
}

void push_object_of_any_program(void) { push_object_type_node(0, 0); }

} // namespace

node_s *pop_type_into_node(void) {
    // The finished type is the top entry. A type of the parser is always
    // built from the parse's own mark, since no type holds a statement or
    // an expression: what lies between is what error recovery abandoned.
    vesk_type *t = peek_type_stack();
    if (!t) Vesk_fatal("pop_type_into_node(): no type\n");
    add_type_ref(t);
    clear_type_stack();
    node_s *n = make_type_node(t);
    drop_type_ref(t);
    return n;
}

void push_attribute_type(node_s *name) {
    push_attribute_type_node(name->u.sval.u.string);
    release_node(name);
}

void push_deprecated_attribute_type(void) {
    vesk_string *name = make_shared_string("deprecated");
    push_attribute_type_node(name);
    free_string(name);
}

void push_bit_width_type(node_s *width) {
    // The width is a shift count of 32 bits: it wraps, so 32 bits give int(0..0).
    uint32_t bits = uint32_t(range_bound(width, 0));
    push_int_range_type(0, INT_TYPE((1u << (bits & 31)) - 1));
    release_node(width);
}

void push_int_range_from_nodes(node_s *min, node_s *max) {
    push_int_range_type(range_bound(min, MIN_INT_TYPE), range_bound(max, MAX_INT_TYPE));
    release_node(min);
    release_node(max);
}

node_s *negate_number_node(node_s *number) {
    if (number->kind != F_CONSTANT || number->u.sval.type != T_INT) return number;
    node_s *negated = make_int_node(INT_TYPE(-int64_t(number->u.sval.u.integer)));
    release_node(number);
    return negated;
}

void push_function_varargs_type(int32_t last_argument_written, int32_t ellipsis) {
    if (!ellipsis) {
        push_type(T_VOID);
    } else if (!last_argument_written) {
        if (Vesk_compiler->compiler_pass == 1) my_yyerror("Missing type before ... .");
        push_type(T_MIXED);
    }
    // Otherwise the last argument's type is the type of the further arguments.
}

void finish_function_type(void) {
    push_reverse_type(T_MANY);
    // The arguments wrap the many part from the last one out.
    for (INT_TYPE entries = pop_type_mark(); entries > 1; entries--) push_reverse_type(T_FUNCTION);
}

void push_resolved_inherit(node_s *specifier) {
    resolve_inherit_node(specifier);
    release_node(specifier);
}

void push_object_type_from_specifier(void) {
    const svalue *name = Vesk_sp() - 2;
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (!p && Vesk_compiler->compiler_pass != 1 && name->type == T_STRING)
        my_yyerror("Not a valid program specifier: %S", name->u.string);
    push_object_type_node(0, p ? p->id : 0);
    if (name->type == T_STRING) push_name_type_node(name->u.string);
    pop_n_elems(2);
}

void push_named_type(node_s *name) {
    compiler_state *state = Vesk_compiler;
    resolve_constant_node(name);
    svalue *value = Vesk_sp() - 1;
    if (value->type == T_OBJECT) {
        // An object stands for its `() method or, failing that, its program.
        object *o = value->u.object;
        svalue replacement = svalue_int_zero;
        if (!o->prog) {
            my_yyerror("Destructed object used as program identifier.");
        } else if (int call = low_find_lfun(o->prog, LFUN_CALL); call >= 0) {
            replacement = {T_FUNCTION, uint16_t(call), {.object = o}};
        } else {
            if (state->compiler_pass == 2) yywarning("Using object as program identifier.");
            replacement = {T_PROGRAM, 0, {.program = o->prog}};
        }
        push_svalue(&replacement);
        free_svalue(value);
        *value = *--Vesk_sp();
    }
    program *named = nullptr;
    if (value->type == T_TYPE) {
        push_existing_type(value->u.type);
    } else if (value->type == T_FUNCTION && (named = program_from_function(value))) {
        push_object_type_node(0, named->id);
    } else if (value->type == T_PROGRAM) {
        push_object_type_node(0, value->u.program->id);
    } else {
        if (state->compiler_pass != 1) my_yyerror("Illegal program identifier: %O.", value);
        push_object_of_any_program();
    }
    if (state->last_identifier) push_name_type_node(state->last_identifier);
    pop_stack();
    release_node(name);
}
