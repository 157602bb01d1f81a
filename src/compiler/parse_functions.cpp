/*
 * Turns the parsed pieces of functions, global variables and nested functions into identifiers of
 * the program being built. A definition pushes a local scope, adds its arguments as that scope's
 * first locals, registers a prototype whose type is read back from those locals, and has its body
 * compiled before the scope is popped. Both compiler passes run the same steps: the first
 * registers lambdas and local functions under generated names, and the second looks those names up
 * again. The varargs flag, the type stack, the current scope and the current position are shared
 * between the steps, so the steps have to come in that order.
 */
#include "compiler/parse_functions.h"

#include <cstring>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/finish_function.h"
#include "compiler/local_scopes.h"
#include "compiler/parse_statements.h"
#include "compiler/parser_actions.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "strings/format.h"
#include "strings/stralloc.h"

namespace {

// Identifier flags of define_function_identifier.
constexpr int FUNCTION_FLAGS = IDENTIFIER_VESK_FUNCTION;
constexpr int VARARGS_FUNCTION_FLAGS = IDENTIFIER_VESK_FUNCTION | 0x08;
// Modifiers of nested functions: private, protected, local, and inline.
constexpr int NESTED_FUNCTION_MODIFIERS = 0x33;
constexpr int LOCAL_FUNCTION_BODY_MODIFIERS = 0x23;

local_scope *scope() { return current_local_scope(); }
vesk_string *name_of(const node_s *n) { return n->u.sval.u.string; }
bool first_pass() { return Vesk_compiler->compiler_pass == 1; }
program *building() { return Vesk_compiler->new_program; }

// The new reference is taken before the old one is dropped, so setting the type that is already
// there can't free it in between.
void set_return_type(local_scope *s, vesk_type *t) {
    add_type_ref(t);
    if (s->current_return_type) drop_type_ref(s->current_return_type);
    s->current_return_type = t;
}

// The sequence of a and b, or the one that is there.
node_s *sequence(node_s *a, node_s *b) {
    if (!a) return b;
    if (!b) return a;
    return make_node(F_COMMA_EXPR, a, b);
}
node_s *popped(node_s *n) { return cast_to_void(n); }

// The function type of the current scope's first count locals returning
// ret; with varargs the last of them is the "many" part (its array's
// element type).
vesk_type *function_type_of_locals(int32_t count, bool varargs, vesk_type *ret) {
    // The type is built from the inside out: return type, "many" part, then the arguments from
    // last to first. For locals int and string returning void the stack gets void, void, T_MANY,
    // string, T_FUNCTION, int, T_FUNCTION, which leaves int outermost as the first argument. The
    // result is a reference that the caller has to drop or hand on.
    local_scope *s = scope();
    vesk_type *many = void_type_string;
    if (varargs && count > 0) {
        count--;
        vesk_type *array = s->variable[count].type;
        // A last local declared as "int ..." was given an array type by declare_argument, so its
        // element type int is what goes into the signature. A type that is no array gives mixed.
        many = array->kind == T_ARRAY ? array->car.type : mixed_type_string;
    }
    push_type_mark();
    push_existing_type(ret);
    push_existing_type(many);
    push_type(T_MANY);
    for (int32_t i = count - 1; i >= 0; i--) {
        push_existing_type(s->variable[i].type);
        push_type(T_FUNCTION);
    }
    return pop_unfinished_type();
}

// Walks the argument list left to right, so attributes go on the stack in the order written. Nodes
// that are neither lists nor string constants add nothing.
void push_attributes(const node_s *list) {
    if (!list) return;
    if (list->kind == F_ARG_LIST) {
        push_attributes(CAR(list));
        push_attributes(CDR(list));
    } else if (list->kind == F_CONSTANT && list->u.sval.type == T_STRING) {
        push_attribute_type_node(list->u.sval.u.string);
    }
}

// t wrapped in the current attributes, the last outermost; consumes t.
vesk_type *with_attributes(vesk_type *t) {
    if (!Vesk_compiler->current_attributes) return t;
    push_type_mark();
    push_existing_type(t);
    drop_type_ref(t);
    push_attributes(Vesk_compiler->current_attributes);
    return pop_unfinished_type();
}

// The position, moved to a node's while a body is finished.
struct saved_position {
    vesk_string *file;
    int32_t line;
};

// The reference the position held on its file moves into the returned value, and the position gets
// one of its own. Each call therefore needs exactly one restore_position, which frees the
// temporary reference and puts the old one back.
saved_position move_position_to(const node_s *n) {
    node_position at = current_node_position();
    saved_position saved = {*at.file, *at.line};
    // A node without a file leaves the file as it was and changes only the line.
    vesk_string *file = n->current_file ? n->current_file : saved.file;
    *at.file = file ? add_ref(file) : nullptr;
    *at.line = n->line_number;
    return saved;
}

void restore_position(saved_position saved) {
    node_position at = current_node_position();
    if (*at.file) free_string(*at.file);
    *at.file = saved.file;
    *at.line = saved.line;
}

// A negative reference means that no identifier was defined, and is ignored.
void set_identifier_opt_flags(int ref, int32_t opt_flags) {
    if (ref >= 0) ID_FROM_INT(building(), ref)->opt_flags = uint16_t(opt_flags);
}

vesk_string *lambda_name_text() {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, "__lambda_%ld_%ld_line_%d", long(building()->id),
                           long(Vesk_compiler->name_counter++), int(*current_node_position().line));
    return finish_string_builder(&sb);
}

// The return type a nested function's body gives: mixed in pass 1.
vesk_type *nested_return_type(node_s *body, const char *failure) {
    // The result is a reference for the caller to drop, on this path and on the fallback alike.
    // The first pass doesn't look at the body at all.
    if (first_pass()) {
        add_type_ref(mixed_type_string);
        return mixed_type_string;
    }
    if (vesk_type *t = find_return_type(body)) return t;
    yywarning("%s", failure);
    add_type_ref(zero_type_string);
    return zero_type_string;
}

// The node of nested function ref: called through the enclosing frame when
// it reaches locals there.
node_s *nested_function_node(int ref) {
    // Reads the nested function's own scope, so it has to run before that scope is popped. The
    // trampoline is made for s->previous, the frame whose locals are reached.
    local_scope *s = scope();
    if (s->lexical_scope & SCOPE_USES_OUTER_LOCAL) return make_trampoline_node(ref, s->previous);
    return make_identifier_node(ref);
}

} // namespace

void set_declared_type(node_s *type_node) {
    local_scope *s = scope();
    // The type is borrowed from the node, so a reference is taken before the node is released at
    // the end.
    vesk_type *t = type_in_node(type_node);
    add_type_ref(t);
    if (s->current_type) drop_type_ref(s->current_type);
    s->current_type = t;
    release_node(type_node);
}

local_scope *begin_function_scope(void) {
    // The declared return type sits in the outer scope, and has to be read before the push makes
    // the new scope the current one.
    local_scope *outer = scope();
    vesk_type *t = outer ? outer->current_type : nullptr;
    if (!t) {
        my_yyerror("Internal compiler error (push_compiler_frame0).");
        t = mixed_type_string;
    }
    add_type_ref(t);
    local_scope *s = push_local_scope(parser_scopes(), SCOPE_LOOKS_OUTWARD);
    s->current_type = t;
    return s;
}

int32_t declare_implicit_create_locals(node_s *name) {
    compiler_state *state = Vesk_compiler;
    // Applies only to an 8-bit name that is exactly "create", in a class with implicit create
    // arguments. Any other name gives 0 implicit locals.
    if (!state->num_create_args || !name || name_of(name)->len != 6 ||
        memcmp(name_of(name)->str, "create", 6) != 0 || name_of(name)->size_shift)
        return 0;
    if (compat_below(state, 7, 7))
        yywarning("Having both an implicit and an explicit create() was not supported in Vesk 7.6 and before.");
    int32_t count = state->num_create_args;
    // A negative count marks a variable number of arguments and holds the number negated: -2
    // becomes ~(-2) + 1 = 2, with the varargs flag set.
    if (count < 0) {
        count = ~count + 1;
        state->varargs = 1;
    }
    vesk_string *empty = make_shared_string("");
    // Identifiers 0 to count - 1 are the create variables, and local i has to line up with
    // identifier i, because finish_function_definition stores the one in the other by number.
    // These locals must therefore be added before any written argument.
    for (int32_t i = 0; i < count; i++) {
        vesk_type *t = ID_FROM_INT(building(), i)->type;
        add_type_ref(t);
        int32_t local = add_local_name(parser_scopes(), empty, t, nullptr);
        if (local >= 0) scope()->variable[local].flags |= LOCAL_VARIABLE_USED;
    }
    free_string(empty);
    return count;
}

void declare_argument(int32_t ellipsis, node_s *name) {
    // The type is taken off the stack and a fresh mark is left for whatever type is parsed next.
    vesk_type *t = pop_unfinished_type();
    push_type_mark();
    // Tested before this argument's own ellipsis sets the flag, so only an argument after the
    // variable one is reported.
    if (Vesk_compiler->varargs) my_yyerror("Can't define more arguments after ...");
    // The local holds the collected values, so "int ... x" declares x as an array of int.
    // function_type_of_locals takes the array off again for the signature.
    if (ellipsis) {
        push_type_mark();
        push_existing_type(t);
        drop_type_ref(t);
        push_type(T_ARRAY);
        t = pop_unfinished_type();
        Vesk_compiler->varargs = 1;
    }
    vesk_string *n = name ? add_ref(name_of(name)) : make_shared_string("");
    release_node(name);
    // Unnamed arguments all have the empty name and are left out of this test. A duplicate is
    // still added as a local after the error, which keeps the argument numbers in step with the
    // locals.
    if (n->len && find_local_name(parser_scopes(), n) >= 0)
        my_yyerror("Variable %S appears twice in argument list.", n);
    int32_t local = add_local_name(parser_scopes(), n, t, nullptr);
    if (local >= 0) scope()->variable[local].flags |= LOCAL_VARIABLE_USED;
    free_string(n);
}

node_s *define_function_prototype(node_s *name, int32_t opt_flags, int32_t implicit_locals) {
    compiler_state *state = Vesk_compiler;
    local_scope *s = scope();
    s->opt_flags = opt_flags;
    set_return_type(s, s->current_type);
    // When the varargs flag comes from a negative num_create_args, the last local is kept as an
    // ordinary argument of the signature, although the identifier is still defined with the
    // varargs flags.
    bool many = state->varargs && !(implicit_locals && state->num_create_args < 0);
    vesk_type *type = with_attributes(function_type_of_locals(s->current_number_of_locals, many,
                                                              s->current_type));
    // The first pass should have defined every function, so a name that is unknown in the second
    // pass is an error.
    if (!first_pass() && find_identifier_in_compilation(name_of(name)) < 0)
        my_yyerror("Identifier %S lost after first pass.", name_of(name));
    // One reference goes along with the definition; the other keeps the type alive until the type
    // node has been made from it.
    add_type_ref(type);
    int ref = define_function_identifier(name_of(name), type, state->current_modifiers & ~ID_EXTERN,
                                         state->varargs ? VARARGS_FUNCTION_FLAGS : FUNCTION_FLAGS,
                                         nullptr, opt_flags);
    s->current_function_number = ref;
    // Cleared before the body is parsed, so that a nested function in it starts without the flag.
    state->varargs = 0;
    node_s *n = make_type_node(type);
    drop_type_ref(type);
    return n;
}

void finish_function_definition(node_s *name, int32_t modifiers, int32_t implicit_locals,
                                int32_t written_arguments, node_s *close_paren, node_s *type_node,
                                node_s *body) {
    local_scope *s = scope();
    // The implicit locals come first and the written ones follow. With 2 implicit and 3 written,
    // locals 0 to 4 are the arguments.
    int32_t arguments = implicit_locals + written_arguments;
    if (body) {
        // Messages and nodes made from here on get the position of the function's name instead of
        // the end of its body.
        saved_position saved = move_position_to(name);
        if (first_pass() && (modifiers & ID_EXTERN)) yywarning("Extern declared function definition.");
        node_s *checks = nullptr;
        bool check_types = !first_pass() && (runtime_options & RUNTIME_CHECK_TYPES);
        for (int32_t j = 0; j < arguments; j++) {
            const local_variable &v = s->variable[j];
            // Implicit locals are unnamed by design and skip this error. The number reported
            // counts the written arguments from 0: local 3 after 2 implicit ones is argument 1.
            if (j >= implicit_locals && !v.name->len) {
                my_yyerror("Missing name for argument %d.", int(j - implicit_locals));
            } else if (check_types && v.type != mixed_type_string) {
                // The value is cast to mixed first so that the soft cast to the declared type
                // starts from an unknown type and not from the one being checked.
                node_s *as_mixed = make_cast_node(mixed_type_string, make_local_node(j, 0));
                checks = sequence(checks, popped(make_soft_cast_node(v.type, as_mixed)));
            }
        }
        // Copies each implicit argument into the class variable of the same number, as set up by
        // declare_implicit_create_locals.
        node_s *stores = nullptr;
        for (int32_t i = 0; i < implicit_locals; i++)
            stores = sequence(stores, popped(make_node(F_ASSIGN, make_local_node(i, 0), make_identifier_node(i))));
        // The order at run time is argument checks, then the stores into the create variables,
        // then the written body, so the body already sees the variables set.
        body = sequence(checks, sequence(stores, body));
        int ref = finish_function_body(name_of(name), body, type_in_node(type_node), modifiers & ~ID_EXTERN);
        set_identifier_opt_flags(ref, s->opt_flags);
        restore_position(saved);
    } else {
        // A prototype has no body that could use its arguments, so they are all marked as used.
        for (int32_t j = 0; j < s->current_number_of_locals; j++) s->variable[j].flags |= LOCAL_VARIABLE_USED;
    }
    pop_local_scope(parser_scopes());
    release_node(name);
    release_node(close_paren);
    release_node(type_node);
}

void abandon_function_definition(node_s *name) {
    pop_local_scope(parser_scopes());
    release_node(name);
}

void define_global_variable(node_s *name) {
    vesk_type *t = scope()->current_type ? scope()->current_type : mixed_type_string;
    // with_attributes consumes a reference, while the scope keeps its own for further variables in
    // the same declaration.
    add_type_ref(t);
    define_variable(name_of(name), with_attributes(t), Vesk_compiler->current_modifiers & 0xffff);
    release_node(name);
}

int32_t define_initialized_variable(node_s *name) {
    compiler_state *state = Vesk_compiler;
    if (first_pass() && (state->current_modifiers & ID_EXTERN))
        yywarning("Extern declared variable has initializer.");
    vesk_type *t = scope()->current_type ? scope()->current_type : mixed_type_string;
    add_type_ref(t);
    // A variable with an initialiser is defined here, so the extern modifier is taken off;
    // define_global_variable leaves it on.
    return define_variable(name_of(name), with_attributes(t), state->current_modifiers & 0xffff & ~ID_EXTERN);
}

void add_variable_initializer(int32_t ref, node_s *value) {
    compiler_state *state = Vesk_compiler;
    if (ref < 0 || !value) {
        release_node(value);
        return;
    }
    // Only a true number 0 counts; an integer constant of another subtype, such as undefined, is
    // still assigned.
    bool plain_zero = value->kind == F_CONSTANT && value->u.sval.type == T_INT &&
                      value->u.sval.subtype == SUBTYPE_NUMBER && value->u.sval.u.integer == 0;
    // In the second pass "int x = 0;" adds no code from compatibility 7.9 on. The assignment is
    // kept for older compatibility, after parse errors, and for aliases.
    if (!first_pass() && !compat_below(state, 7, 9) && plain_zero && !state->num_parse_error &&
        !(ID_FROM_INT(building(), ref)->identifier_flags & IDENTIFIER_ALIAS)) {
        release_node(value);
        return;
    }
    // Each assignment goes to the right of the code so far, so initialisers run in the order of
    // the text: x = 1 then y = 2 gives ((init, x = 1), y = 2).
    state->init_node = make_node(F_COMMA_EXPR, state->init_node,
                                 popped(make_node(F_ASSIGN, value, make_identifier_node(ref))));
}

node_s *make_lambda_name(void) {
    vesk_string *s = lambda_name_text();
    node_s *n = make_string_node(s);
    free_string(s);
    return n;
}

local_scope *begin_nested_function_scope(void) { return push_local_scope(parser_scopes(), SCOPE_LOOKS_OUTWARD); }

void set_return_type_any(void) { set_return_type(scope(), any_type_string); }

int32_t define_lambda_prototype(node_s *lambda_name) {
    compiler_state *state = Vesk_compiler;
    local_scope *s = scope();
    int32_t varargs = state->varargs;
    // The flag is handed back to the caller for finish_lambda and cleared here, so that functions
    // inside the body don't inherit it.
    state->varargs = 0;
    int ref;
    if (first_pass()) {
        // The return type is mixed for now; finish_lambda builds the type again once the body is
        // known.
        vesk_type *type = function_type_of_locals(s->current_number_of_locals, varargs, mixed_type_string);
        ref = define_function_identifier(name_of(lambda_name), type, NESTED_FUNCTION_MODIFIERS,
                                         FUNCTION_FLAGS, nullptr, s->opt_flags);
    } else {
        ref = find_identifier_in_compilation(name_of(lambda_name));
    }
    s->current_function_number = ref;
    return varargs;
}

node_s *finish_lambda(node_s *marker, node_s *lambda_name, int32_t varargs, node_s *body) {
    saved_position saved = move_position_to(marker);
    local_scope *s = scope();
    // The return is appended first, so the return type found next also covers a body that runs off
    // its end.
    body = append_return_zero(body);
    vesk_type *ret = nested_return_type(body, "Failed to determine return type for lambda.");
    // Counts all locals the scope has now, so the locals of the body's blocks must already be
    // popped and only the arguments left.
    vesk_type *type = function_type_of_locals(s->current_number_of_locals, varargs, ret);
    drop_type_ref(ret);
    int ref = finish_function_body(name_of(lambda_name), body, type, NESTED_FUNCTION_MODIFIERS);
    drop_type_ref(type);
    node_s *n = nested_function_node(ref);
    restore_position(saved);
    pop_local_scope(parser_scopes());
    release_node(lambda_name);
    release_node(marker);
    return n;
}

node_s *abandon_nested_function(node_s *marker) {
    pop_local_scope(parser_scopes());
    return position_at(make_int_node(0), marker);
}

int32_t define_local_function_prototype(node_s *return_type_node, node_s *name) {
    compiler_state *state = Vesk_compiler;
    local_scope *s = scope();
    set_return_type(s, type_in_node(return_type_node));
    int32_t varargs = state->varargs;
    // The function would be entered as a local of the enclosing scope, so without one there is
    // nowhere to put it. The -1 makes finish_local_function drop the body.
    if (!s->previous) {
        // Met where an expression stands outside any function, after a
        // syntax error: there is no frame to define it in.
        my_yyerror("Local function %S defined outside a function.", name_of(name));
        state->varargs = 0;
        return -1;
    }
    vesk_type *type = function_type_of_locals(s->current_number_of_locals, varargs, s->current_return_type);
    // The identifier's name is the written name, a NUL and a generated part, such as "foo", NUL,
    // "__lambda_5_3_line_12". Two local functions called foo thus stay apart, and
    // current_function_name_node can still cut out the written name.
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_shared_strcat(&sb, name_of(name));
    string_builder_putchar(&sb, 0);
    vesk_string *lambda = lambda_name_text();
    string_builder_shared_strcat(&sb, lambda);
    free_string(lambda);
    vesk_string *internal = finish_string_builder(&sb);
    int ref;
    if (first_pass()) {
        // In the first pass the type is used twice, for the identifier and for the local, so it
        // needs a second reference.
        add_type_ref(type);
        ref = define_function_identifier(internal, type, NESTED_FUNCTION_MODIFIERS,
                                         varargs ? VARARGS_FUNCTION_FLAGS : FUNCTION_FLAGS, nullptr,
                                         INITIAL_SCOPE_OPT_FLAGS);
    } else {
        ref = find_identifier_in_compilation(internal);
    }
    free_string(internal);
    state->varargs = 0;
    s->current_function_number = ref;
    node_s *def = nullptr;
    if (!first_pass() && ref >= 0)
        def = (ID_FROM_INT(building(), ref)->identifier_flags & IDENTIFIER_SCOPED)
                  ? make_trampoline_node(ref, s->previous)
                  : make_identifier_node(ref);
    // The name goes into the enclosing scope before the body is parsed, so the body can call the
    // function itself. In the first pass the local has no def node yet.
    low_add_local_name(parser_scopes(), s->previous, name_of(name), type, def);
    return ref;
}

node_s *finish_local_function(node_s *name, int32_t ref, node_s *body) {
    saved_position saved = move_position_to(name);
    local_scope *s = scope();
    body = append_return_zero(body);
    if (ref >= 0) {
        identifier *id = ID_FROM_INT(building(), ref);
        // Name and type belong to the identifier that finish_function_body is about to redefine,
        // so both are held by references of their own across the call.
        vesk_string *internal = add_ref(id->name);
        vesk_type *type = id->type;
        add_type_ref(type);
        int done = finish_function_body(internal, body, type, LOCAL_FUNCTION_BODY_MODIFIERS);
        set_identifier_opt_flags(done, s->opt_flags);
        free_string(internal);
        drop_type_ref(type);
    } else {
        release_node(body);
    }
    pop_local_scope(parser_scopes());
    restore_position(saved);
    local_scope *outer = scope();
    if (!outer) {
        release_node(name);
        return make_int_node(0);
    }
    node_s *def = nullptr;
    // Runs from the newest local down, so the latest declaration of the name wins. Names are
    // shared strings and compare by pointer, which is why the name node is released only after the
    // loop.
    for (int32_t i = outer->current_number_of_locals - 1; i >= 0; i--)
        if (outer->variable[i].name == name_of(name)) {
            def = outer->variable[i].def;
            break;
        }
    release_node(name);
    // The def node made before the body marked the function used; defining
    // the body reset its reference's flags.
    if (def && ref >= 0) PTR_FROM_INT(building(), ref)->id_flags |= ID_USED;
    if (def) return share_node(def);
    if (ref < 0) return make_int_node(0);
    // Reached when the local has no def node, as in the first pass. The enclosing scope's flags
    // then decide whether the function needs that frame.
    if (outer->lexical_scope & (SCOPE_USES_OUTER_LOCAL | SCOPE_LOCAL_USED_INSIDE))
        return make_trampoline_node(ref, outer);
    return make_identifier_node(ref);
}

int32_t begin_implicit_lambda(void) {
    set_return_type_any();
    // The number of locals before the block, to be given back as saved_locals so that only the
    // block's own locals are popped.
    return scope()->current_number_of_locals;
}

node_s *finish_implicit_lambda(node_s *brace_marker, int32_t saved_modules, int32_t saved_locals,
                               node_s *statements) {
    saved_position saved = move_position_to(brace_marker);
    pop_modules_to(saved_modules);
    // The block's modules and locals are popped while the function's scope stays, since
    // nested_function_node still reads its flags.
    node_s *body = append_return_zero(pop_local_variables_keeping(parser_scopes(), saved_locals, statements));
    vesk_type *ret = nested_return_type(body, "Failed to determine return type for implicit lambda.");
    // An implicit lambda takes no arguments, so no locals go into its type.
    vesk_type *type = function_type_of_locals(0, false, ret);
    drop_type_ref(ret);
    // No prototype was made for this function, so it is named only now, at the line of the brace.
    // Lambdas inside it have already taken their counter values.
    vesk_string *name = lambda_name_text();
    int ref = finish_function_body(name, body, type, NESTED_FUNCTION_MODIFIERS);
    free_string(name);
    drop_type_ref(type);
    node_s *n = nested_function_node(ref);
    restore_position(saved);
    pop_local_scope(parser_scopes());
    release_node(brace_marker);
    return n;
}
