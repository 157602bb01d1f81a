/*
 * Carries out the parser's actions for nested classes, enums and typedefs. A class runs from
 * begin_class, which puts a new compiler state on top, through its create variables and
 * finish_class_body to finish_class, which returns to the enclosing state; both compiler passes
 * take this path, and the second finds the first one's program by the class name. Enums keep their
 * growing type on the type stack between begin_enum and finish_enum. Since Vesk_compiler changes
 * when a class begins or ends, code that spans such a change must read it again.
 */
#include "compiler/parse_classes.h"

#include <cstring>

#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/finish_function.h"
#include "compiler/local_scopes.h"
#include "compiler/parse_statements.h"
#include "compiler/parser_actions.h"
#include "compiler/parser_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/syntax_tree.h"
#include "program/line_numbers.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/type_union.h"
#include "types/value_types.h"
#include "types/vesk_types.h"
#include "strings/format.h"
#include "strings/stralloc.h"

namespace {

// Anonymous classes, and classes and enums of expressions, are private,
// protected and local.
constexpr int32_t ANONYMOUS_CLASS_MODIFIERS = 0x23;
constexpr int32_t PRAGMA_MODIFIER_BITS = 0x7ff;
constexpr int CREATE_MODIFIERS = 0x21;
constexpr int CREATE_BODY_MODIFIERS = 0x1;
constexpr int CREATE_OPT_FLAGS = 4;

// The string still belongs to the node: take a reference before releasing the node if the name is
// needed longer.
vesk_string *name_of(const node_s *n) { return n->u.sval.u.string; }
bool first_pass() { return Vesk_compiler->compiler_pass == 1; }
compilation *the_compilation() { return Vesk_compiler->compilation; }

// Constants of enums and typedefs: the declaration's modifiers less extern
// and local, then local.
int32_t constant_modifiers() { return (Vesk_compiler->current_modifiers & ~(ID_EXTERN | ID_LOCAL)) | ID_LOCAL; }

// The class's state gets its own chain of local scopes.
void attach_class_scopes() {
    auto *chain = static_cast<local_scope_chain *>(debug_xalloc(sizeof(local_scope_chain)));
    attach_local_scopes(Vesk_compiler, chain);
}

// Works on the state on top, so it must run before finish_program_pass brings the enclosing state
// back.
void detach_class_scopes() {
    local_scope_chain *chain = Vesk_compiler->local_scopes;
    detach_local_scopes(Vesk_compiler);
    debug_xfree(chain);
}

// A negative count marks a varargs last variable and holds the complement of its number: -3 stands
// for last number 2, so ~(-3) + 1 gives 3 variables.
int32_t create_variable_count(int32_t num_create_args) {
    return num_create_args >= 0 ? num_create_args : ~num_create_args + 1;
}

// The implicit create: one argument per create variable, stored in it.
void define_implicit_create() {
    compiler_state *state = Vesk_compiler;
    program *p = state->new_program;
    int32_t count = create_variable_count(state->num_create_args);
    bool varargs = state->num_create_args < 0;
    local_scope_chain *chain = parser_scopes();
    local_scope *s = push_local_scope(chain, SCOPE_LOOKS_OUTWARD);
    // Create variable i is identifier reference i, which define_create_variable checks, and its
    // argument is meant to be local i. The stores below use the same i for both.
    for (int32_t i = 0; i < count; i++) {
        identifier *id = ID_FROM_INT(p, i);
        add_type_ref(id->type);
        int32_t local = add_local_name(chain, id->name, id->type, nullptr);
        if (local >= 0) s->variable[local].flags |= LOCAL_VARIABLE_USED;
    }
    // The type is built from its end: the return type, the type of further arguments, then the
    // fixed arguments from last to first. For an int and a string the pushes are void, void,
    // T_MANY, string, T_FUNCTION, int, T_FUNCTION.
    push_type_mark();
    push_existing_type(void_type_string);
    int32_t fixed = count;
    if (varargs && count > 0) {
        // The varargs variable is an array, but callers pass its elements one by one, so the
        // element type is pushed. Decrementing fixed keeps the variable out of the loop over fixed
        // arguments.
        vesk_type *array = s->variable[--fixed].type;
        push_existing_type(array->kind == T_ARRAY ? array->car.type : mixed_type_string);
    } else {
        push_existing_type(void_type_string);
    }
    push_type(T_MANY);
    for (int32_t i = fixed - 1; i >= 0; i--) {
        push_existing_type(s->variable[i].type);
        push_type(T_FUNCTION);
    }
    vesk_type *type = pop_unfinished_type();
    vesk_string *create = make_shared_string("create");
    add_type_ref(type);
    define_function_identifier(create, type, CREATE_MODIFIERS,
                               varargs ? IDENTIFIER_VESK_FUNCTION | 0x08 : IDENTIFIER_VESK_FUNCTION,
                               nullptr, CREATE_OPT_FLAGS);
    // The first pass only declares create; the body is built in the second.
    if (!first_pass()) {
        node_s *body = nullptr;
        bool check_types = runtime_options & RUNTIME_CHECK_TYPES;
        for (int32_t i = 0; i < count; i++) {
            const local_variable &v = s->variable[i];
            if (!v.name->len) {
                my_yyerror("Missing name for argument %d.", int(i));
                continue;
            }
            node_s *value = make_local_node(i, 0);
            // The inner cast makes the value mixed, so that the soft cast goes from mixed to the
            // declared type. A variable that is itself mixed needs neither.
            if (check_types && v.type != mixed_type_string)
                value = make_soft_cast_node(v.type, make_cast_node(mixed_type_string, value));
            node_s *store = cast_to_void(make_node(F_ASSIGN, value, make_identifier_node(i)));
            // The stores nest to the left, so three of them become ((s0, s1), s2) and run in
            // declaration order. The body stays null when there are no variables.
            body = body ? make_node(F_COMMA_EXPR, body, store) : store;
        }
        finish_function_body(create, append_return_zero(body), type, CREATE_BODY_MODIFIERS);
    }
    drop_type_ref(type);
    free_string(create);
    pop_local_scope(chain);
}

bool defines_create_with_body() {
    vesk_string *create = make_shared_string("create");
    int ref = find_identifier_in_compilation(create);
    free_string(create);
    if (ref < 0) return false;
    const identifier *id = ID_FROM_INT(Vesk_compiler->new_program, ref);
    // A create that is merely declared, with no body flag and an offset of -1, does not count, so
    // the implicit one is still defined.
    return (id->identifier_flags & IDENTIFIER_HAS_BODY) || id->func.offset != -1;
}

} // namespace

int32_t set_expression_class_modifiers(void) {
    compiler_state *state = Vesk_compiler;
    compilation *c = the_compilation();
    int32_t modifiers = c ? c->pragmas & PRAGMA_MODIFIER_BITS : 0;
    if (!compat_below(state, 7, 7)) modifiers |= ANONYMOUS_CLASS_MODIFIERS;
    state->current_modifiers = modifiers;
    return modifiers;
}

int32_t begin_class(node_s *name, const node_s *marker) {
    compiler_state *outer = Vesk_compiler;
    vesk_string *class_name;
    if (name) {
        // The reference is taken first, because releasing the node may free the name.
        class_name = add_ref(name_of(name));
        release_node(name);
    } else {
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_sprintf(&sb, "__class_%ld_%ld_line_%d", long(outer->new_program->id),
                               long(outer->name_counter++), int(marker->line_number));
        class_name = finish_string_builder(&sb);
        outer->current_modifiers |= ANONYMOUS_CLASS_MODIFIERS;
    }
    int modifiers = outer->current_modifiers;
    int ref = -1;
    if (first_pass()) {
        if (modifiers & ID_EXTERN) yywarning("Extern declared class definition.");
        drop_type_ref(begin_program_pass(nullptr, 1, class_name, modifiers, &ref));
        record_line_number(marker->line_number, marker->current_file);
    } else {
        program *previous = nullptr;
        // The lookup has to come before begin_program_pass, while the enclosing program is still
        // the one being compiled.
        int found = find_identifier_in_compilation(class_name);
        if (found < 0) {
            my_yyerror("Pass 2: program not defined!");
        } else {
            const identifier *id = ID_FROM_INT(outer->new_program, found);
            const svalue *value = (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_CONSTANT &&
                                          id->func.offset >= 0
                                      ? &INHERIT_FROM_INT(outer->new_program, found)->prog->constants[id->func.offset].sval
                                      : nullptr;
            if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT)
                my_yyerror("Pass 2: class constant no longer constant!");
            else if (value && value->type == T_PROGRAM)
                previous = value->u.program;
            else
                my_yyerror("Pass 2: constant redefined!");
        }
        // The second pass continues the program the first one left in the constant, and the
        // reference found above is the one returned.
        if (previous) {
            drop_type_ref(begin_program_pass(previous, 2, class_name, modifiers, &ref));
            ref = found;
        } else {
            // After an error a nameless program is begun all the same, so that the body can be
            // parsed and finish_class has a pass to end.
            drop_type_ref(begin_program_pass(nullptr, 2, nullptr, modifiers, &ref));
        }
    }
    free_string(class_name);
    // Set on the new state, not on outer: finish_class tests it to tell a class's pass from the
    // file's own.
    Vesk_compiler->state_flags |= COMPILER_STATE_CLASS_OF_FILE;
    attach_class_scopes();
    return ref;
}

int32_t begin_class_pragmas(void) {
    compilation *c = the_compilation();
    if (!c) return 0;
    // The caller keeps this value and hands it to finish_class, which puts it back.
    int32_t saved = c->pragmas;
    c->pragmas &= ~PRAGMA_MODIFIER_BITS;
    return saved;
}

void define_create_variable(int32_t ellipsis, node_s *name) {
    compiler_state *state = Vesk_compiler;
    if (state->num_create_args < 0) my_yyerror("Can't define more variables after ...");
    local_scope *s = current_local_scope();
    vesk_type *type = s->current_type ? s->current_type : mixed_type_string;
    add_type_ref(type);
    // With an ellipsis the variable holds all remaining arguments, so a declared int becomes an
    // array of int.
    if (ellipsis) {
        push_type_mark();
        push_existing_type(type);
        drop_type_ref(type);
        push_type(T_ARRAY);
        type = pop_unfinished_type();
    }
    int ref = define_variable(name_of(name), type, state->current_modifiers & 0xffff);
    // Create variables must be the first identifiers of the class, numbered without gaps: the
    // third one has to get reference 2.
    int32_t expected = state->num_create_args;
    // After a varargs variable the error above has said what is wrong.
    if (expected >= 0 && ref != expected)
        my_yyerror("Multiple definitions of create variable %S (%d != %d).", name_of(name), int(expected),
                   int(ref));
    // The complement keeps the varargs mark even for a first variable: reference 0 gives -1, where
    // a plain negation would give 0.
    state->num_create_args = ellipsis ? ~ref : ref + 1;
    release_node(name);
}

// Must run before finish_class, while the class's own state and scopes are on top.
void finish_class_body(int32_t has_create_arguments) {
    if (has_create_arguments && !defines_create_with_body()) define_implicit_create();
}

node_s *finish_class(int32_t class_ref, int32_t saved_pragmas) {
    // Error recovery may have closed the class, and the ones around it,
    // already: the file's own pass is never ended here.
    if (!(Vesk_compiler->state_flags & COMPILER_STATE_CLASS_OF_FILE)) {
        if (compilation *c = the_compilation()) c->pragmas = saved_pragmas;
        return make_int_node(0);
    }
    // Read while the class's state is still on top, since finish_program_pass replaces it.
    int pass = Vesk_compiler->compiler_pass;
    detach_class_scopes();
    program *p = finish_program_pass(pass == 1 ? FINISH_PASS_1 : FINISH_PROGRAM);
    compiler_state *outer = Vesk_compiler;
    // A reference made in another state than the one this class closed into.
    if (class_ref >= outer->new_program->num_identifier_references) class_ref = -1;
    if (p) {
        if (class_ref >= 0) {
            // The value only borrows the program to work out its type. The reference that
            // finish_program_pass returned is released below.
            svalue value = {T_PROGRAM, 0, {.program = p}};
            identifier *id = ID_FROM_INT(outer->new_program, class_ref);
            drop_type_ref(id->type);
            id->type = type_of_svalue(&value);
        }
        do_free_program(p);
    } else if (!outer->num_parse_error) {
        // A class that yields no program makes the enclosing one fail too; a count that is already
        // above zero stays as it is.
        outer->num_parse_error = 1;
    }
    if (compilation *c = the_compilation()) c->pragmas = saved_pragmas;
    return class_ref >= 0 ? make_identifier_node(class_ref) : make_int_node(0);
}

void close_open_class(void) {
    int pass = Vesk_compiler->compiler_pass;
    detach_class_scopes();
    program *p = finish_program_pass(pass == 1 ? FINISH_PASS_1 : FINISH_PROGRAM);
    if (p)
        do_free_program(p);
    else if (!Vesk_compiler->num_parse_error)
        Vesk_compiler->num_parse_error = 1; // the class's errors fail its file
}

void begin_enum(void) {
    if (first_pass() && (Vesk_compiler->current_modifiers & ID_EXTERN)) yywarning("Extern declared enum.");
    push_type_mark();
    // The enum's type starts as the zero type, and each value widens it. The mark is matched by
    // the pop in finish_enum.
    push_existing_type(zero_type_string);
}

node_s *define_enum_value(node_s *running, node_s *name, node_s *initializer) {
    // Zero stays the value after a failure, so the name is still defined and later values can
    // count on from it.
    svalue value = svalue_int_zero;
    if (initializer) {
        if (!node_is_constant(initializer)) {
            // Silent in the first pass, where an identifier may not be resolved yet.
            if (!first_pass()) my_yyerror("Enum definition is not constant.");
        } else if (initializer->kind == F_CONSTANT) {
            value = initializer->u.sval;
        } else if (!Vesk_compiler->num_parse_error) {
            int count = evaluate_constant_node(initializer, 1);
            if (count > 0) {
                // The first value, kept by the constant node made from it.
                pop_n_elems(count - 1);
                // The node is made before the stack entry is popped, and it replaces the
                // initialiser so that the value lives until the end.
                node_s *folded = make_constant_node(Vesk_sp() - 1);
                pop_stack();
                release_node(initializer);
                initializer = folded;
                value = folded->u.sval;
            } else if (count == 0) {
                my_yyerror("Error in enum definition.");
            }
        }
    } else if (running && running->kind == F_CONSTANT && running->u.sval.type == T_INT &&
               running->u.sval.u.integer < MAX_INT_TYPE) {
        // A running value of 4 gives 5. The test against MAX_INT_TYPE keeps the addition from
        // overflowing; at that limit, or with a running value that is no integer, the error below
        // is reported.
        value.u.integer = running->u.sval.u.integer + 1;
    } else {
        my_yyerror("Bad implicit enum value (failed to add 1).");
    }
    node_s *next = make_constant_node(&value);
    if (name) add_constant(name_of(name), &value, constant_modifiers());
    vesk_type *exact = type_of_svalue(&value);
    // The type so far is taken off the stack, joined with this value's type and pushed back,
    // leaving one entry for the next value.
    vesk_type *so_far = pop_type_entry();
    push_or_of_types(exact, so_far, UNION_KEEPS_ZERO);
    drop_type_ref(exact);
    drop_type_ref(so_far);
    // Released last, because value may still borrow its contents from the initialiser.
    release_node(initializer);
    release_node(running);
    release_node(name);
    return next;
}

node_s *finish_enum(node_s *name) {
    vesk_type *type = pop_unfinished_type();
    if (name) {
        svalue value = {T_TYPE, 0, {.type = type}};
        add_constant(name_of(name), &value, constant_modifiers());
        release_node(name);
    }
    node_s *n = make_type_node(type);
    drop_type_ref(type);
    return n;
}

void define_typedef(node_s *name) {
    // The type is popped even when there is no name, which keeps the type stack balanced. The node
    // owns the value that the constant is made from, so it is released at the end.
    node_s *type_node = pop_type_into_node();
    if (first_pass() && (Vesk_compiler->current_modifiers & ID_EXTERN)) yywarning("Extern declared typedef.");
    if (name) {
        add_constant(name_of(name), &type_node->u.sval, constant_modifiers());
        release_node(name);
    }
    release_node(type_node);
}
