/*
 * Turns a parsed function body into a registered function. In the second compiler pass the body is
 * optimised and then either compiled or, when it only hands its arguments on to a built-in,
 * replaced by that built-in's C function; in other passes the function is registered without
 * generated code. The flags and argument counts come from the function type and the current local
 * scope, so that scope must still be open. The remaining functions answer questions about a tree
 * or scope, such as the type its returns give.
 */
#include "compiler/finish_function.h"

#include <cstring>

#include "base/fatal.h"
#include "compiler/assignment_rules.h"
#include "codegen/code_generator.h"
#include "compiler/function_bodies.h"
#include "compiler/local_scopes.h"
#include "compiler/optimiser_walk.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "program/callable.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/type_match.h"
#include "types/type_queries.h"
#include "types/type_union.h"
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
    // Two fixed arguments and a repeating one give ~2, which is -3; a lone repeating one gives ~0,
    // which is -1. The result is therefore negative exactly when the last argument repeats, and a
    // second complement recovers the fixed count.
    if (t && t->kind == T_MANY && t->car.type && t->car.type->kind != T_VOID) return ~n;
    return n;
}

// The fewest arguments a function type takes.
int minimum_argument_count(vesk_type *t) {
    // Counting stops at the first argument whose type can match void, since a caller may leave
    // that one out.
    int n = 0;
    while (t && t->kind == T_FUNCTION && !types_match(t->car.type, void_type_string)) {
        n++;
        t = t->cdr.type;
    }
    return n;
}

bool variadic(const vesk_type *t) { return maximum_argument_count(t) < 0; }

// Built-ins that act on their caller's frame and so cannot stand for it.
bool acts_on_caller(const callable *c) {
    static const char *const names[] = {"destruct", "this_object", "backtrace"};
    for (const char *name : names)
        if (c->name && c->name->size_shift == 0 && size_t(c->name->len) == strlen(name) &&
            !memcmp(c->name->str, name, c->name->len))
            return true;
    return false;
}
} // namespace

extern "C" {

// The body is used up: its tree is released on both ways out, so the caller must not touch it
// afterwards.
int finish_function_body(vesk_string *name, node_s *body, vesk_type *type, int modifiers) {
    compiler_state *c = Vesk_compiler;
    local_scope *scope = current_local_scope();
    if (!scope) Vesk_fatal("A function body was finished outside any function.\n");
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
        // The optimiser returns no new root here, so the body hangs below a list node that keeps
        // the tree reachable when the body itself is replaced.
        tree = make_node(F_ARG_LIST, rewrite_compound_assignments(body), nullptr);
        optimize_tree(tree);
        const svalue *target = find_forwarded_function(flags, tree, n, type);
        if (target && target->type == T_FUNCTION && target->subtype == SUBTYPE_CALLABLE &&
            !acts_on_caller(target->u.efun)) {
            callable *builtin = target->u.efun;
            func.c_fun = builtin->function;
            add_type_ref(type);
            int ref = define_function_identifier(name, type, modifiers,
                                                 flags | IDENTIFIER_C_FUNCTION | IDENTIFIER_HAS_BODY, &func,
                                                 int16_t(builtin->flags));
            release_node(tree);
            return ref;
        }
        scope->num_args = n;
        if (c->num_parse_error)
            with_code = false;
        else
            func.offset = generate_function_body(tree);
    }
    // Outside the second pass the offset is still -1 here, while parse errors in the second pass
    // register the function with a null func.
    add_type_ref(type);
    int ref = define_function_identifier(name, type, modifiers, flags | COMPILED_FUNCTION, with_code ? &func : nullptr,
                                         scope->opt_flags);
    release_node(tree);
    return ref;
}

// The caller owns the reference in the result, which is null when the tree holds no return.
vesk_type *find_return_type(node_s *n) {
    if (!n) return nullptr;
    if (n->kind == F_RETURN) {
        vesk_type *t = !CAR(n) ? zero_type_string : CAR(n)->type ? CAR(n)->type : mixed_type_string;
        add_type_ref(t);
        return t;
    }
    // Kinds that hold no nodes must be turned away before CAR and CDR are followed.
    if (!(n->tree_info & OPT_RETURN) || kind_holds_no_nodes(n->kind)) return nullptr;
    vesk_type *a = find_return_type(CAR(n));
    vesk_type *b = find_return_type(CDR(n));
    if (!a || !b) return a ? a : b;
    // Each half brought its own reference, so with one and the same type one of the two is
    // surplus.
    if (a == b) {
        drop_type_ref(b);
        return a;
    }
    vesk_type *u = or_types(a, b, UNION_ABSORBS_ZERO);
    drop_type_ref(a);
    drop_type_ref(b);
    return u;
}

int node_is_empty(node_s *n) {
    node_walk walk;
    node_walk_init(&walk);
    node_walk_push(&walk, n);
    int empty = 1;
    while (node_s *at = node_walk_pop(&walk)) {
        if (at->kind == F_POP_VALUE) {
            node_walk_push(&walk, CAR(at));
            continue;
        }
        if (at->kind != F_ARG_LIST) {
            empty = 0;
            break;
        }
        node_walk_push(&walk, CDR(at));
        node_walk_push(&walk, CAR(at));
    }
    node_walk_free(&walk);
    return empty;
}

// Locals 0 and 1 in that order, from first 0, give 2; starting with local 1 gives -1. A closing
// splice gives 0xFFFF instead of a count.
int count_leading_argument_locals(node_s *n, int first, int flags) {
    node_arguments a;
    node_arguments_start(&a, &n);
    int count = first;
    while (node_s **slot = node_arguments_next(&a)) {
        node_s *argument = *slot;
        if (count == 0xFFFF) {
            count = -1; // a splice must come last
        } else if (argument->kind == F_LOCAL) {
            count = argument->u.integer.b == 0 && argument->u.integer.a == count ? count + 1 : -1;
        } else if (argument->kind == F_PUSH_ARRAY) {
            // The spliced value must itself be the next local: after locals 0 and 1, only a splice
            // of local 2 makes the inner call return 3.
            count = flags && count_leading_argument_locals(CAR(argument), count, flags) == count + 1 ? 0xFFFF : -1;
        } else {
            count = -1;
        }
        if (count < 0) break;
    }
    node_arguments_end(&a);
    return count;
}

const svalue *find_forwarded_function(int identifier_flags, node_s *wrapper, int arguments, vesk_type *type) {
    node_s *n = wrapper;
    for (;;) {
        if (!n) return nullptr;
        // Only the first part that is not empty matters: unless it leads to a return, nothing is
        // forwarded.
        if (n->kind == F_ARG_LIST)
            n = node_is_empty(CAR(n)) ? CDR(n) : CAR(n);
        else if (n->kind == F_POP_VALUE)
            n = CAR(n);
        else
            break;
    }
    if (n->kind != F_RETURN || !CAR(n) || CAR(n)->kind != F_APPLY) return nullptr;
    node_s *call = CAR(n);
    int count = count_leading_argument_locals(CDR(call), 0, identifier_flags);
    if (identifier_flags ? count != 0xFFFF : count != arguments) return nullptr;
    node_s *f = CAR(call);
    if (!f || f->kind != F_CONSTANT || !f->type) return nullptr;
    if (variadic(f->type) != bool(identifier_flags)) return nullptr;
    // A wrapper that can be called with one argument cannot give way to a function that needs two.
    if (minimum_argument_count(f->type) > minimum_argument_count(type)) return nullptr;
    // The value still lies in the constant node, so it must be used before the tree is released.
    return &f->u.sval;
}

int locals_hold_no_objects(void) {
    local_scope *scope = current_local_scope();
    if (!scope || (scope->lexical_scope & SCOPE_LOCAL_USED_INSIDE) || (debug_options & DEBUG_NO_TAIL_RECURSION))
        return 0;
    // A slot without a known type counts as one that may hold an object.
    for (int32_t i = 0; i < scope->max_number_of_locals; i++)
        if (!scope->variable[i].type || !type_excludes_objects(scope->variable[i].type)) return 0;
    return 1;
}
}
