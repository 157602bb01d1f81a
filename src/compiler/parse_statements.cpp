/*
 * Builds the tree nodes of statements and keeps the bookkeeping of blocks in step with them. A
 * begin function hands out the old block level; the caller passes it back, with the saved local
 * count, to end_block or a statement builder, which ends the locals and restores the level. Loops
 * are all expressed through a few node kinds, and each loop builder leaves a mark in the current
 * scope that decides how a label in front of it is built. Nodes passed in are mostly consumed, so
 * a node needed twice is shared first.
 */
#include "compiler/parse_statements.h"

#include "compiler/compilation.h"
#include "compiler/compiler_internal.h"
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/lexer.h"
#include "compiler/local_scopes.h"
#include "compiler/parse_classes.h"
#include "compiler/parser_actions.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "program/program.h"
#include "program/program_passes.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/type_match.h"
#include "types/vesk_types.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

local_scope *scope() { return current_local_scope(); }

compilation *the_compilation() { return Vesk_compiler ? Vesk_compiler->compilation : nullptr; }

bool strict_types() { return the_compilation() && (the_compilation()->pragmas & PRAGMA_STRICT_TYPES); }

} // namespace

// Does nothing when the stack is already at or below the saved depth, which leaves the caches
// intact. With saved 2 and four modules in use, entries 3 and 2 are freed.
void pop_modules_to(int32_t saved) {
    compilation *c = the_compilation();
    if (!c || c->num_used_modules <= saved) return;
    while (c->num_used_modules > saved) free_svalue(&c->used_modules[--c->num_used_modules]);
    // Both caches may hold lookups answered by a module that has just gone, so they cannot outlive
    // the pop.
    drop_resolve_cache(c);
    if (Vesk_compiler && Vesk_compiler->module_index_cache) {
        free_mapping(Vesk_compiler->module_index_cache);
        Vesk_compiler->module_index_cache = nullptr;
    }
}

namespace {

// Ends a control statement: positioned, its header's locals ended and the
// level restored.
node_s *end_header(node_s *n, node_s *marker, int32_t locals, int32_t level) {
    // This uses up the marker. The node is positioned before the locals are ended, because that
    // step takes it and may return another.
    n = position_at(n, marker);
    n = pop_local_variables_keeping(parser_scopes(), locals, n);
    scope()->last_block_level = level;
    return n;
}

void mark_named_locals_used(node_s *n) {
    if (!n) return;
    if (n->kind == F_LOCAL) {
        local_scope *s = scope();
        // The node's second integer tells how many scopes out the local lives: 0 is the current
        // one, 2 follows previous twice.
        for (int32_t d = n->u.integer.b; s && d > 0; d--) s = s->previous;
        if (s && n->u.integer.a >= 0 && n->u.integer.a < s->current_number_of_locals)
            s->variable[n->u.integer.a].flags |= LOCAL_VARIABLE_USED;
        return;
    }
    // Not every node keeps nodes in its child slots, so each slot is checked before it is
    // followed.
    if (car_holds_node(n)) mark_named_locals_used(CAR(n));
    if (cdr_holds_node(n)) mark_named_locals_used(CDR(n));
}

} // namespace

vesk_type *type_in_node(const node_s *type_node) {
    if (type_node && type_node->kind == F_CONSTANT && type_node->u.sval.type == T_TYPE)
        return type_node->u.sval.u.type;
    return mixed_type_string;
}

int32_t used_module_count(void) { return the_compilation() ? the_compilation()->num_used_modules : 0; }

int32_t current_locals(void) { return scope()->current_number_of_locals; }

int32_t begin_block_level(int32_t locals_at_start) {
    local_scope *s = scope();
    int32_t old = s->last_block_level;
    // An old level of -1 marks the function's outermost block. With two arguments it starts at 0
    // rather than 2, so arguments and locals share a region; a nested block entered with three
    // locals starts at 3.
    s->last_block_level = old == -1 ? 0 : locals_at_start;
    return old;
}

int32_t begin_header_level(int32_t locals_at_start) {
    local_scope *s = scope();
    int32_t old = s->last_block_level;
    s->last_block_level = locals_at_start;
    return old;
}

node_s *end_block(int32_t saved_modules, int32_t saved_locals, node_s *marker, int32_t saved_level,
                  compiler_state *saved_state, node_s *statements) {
    while (Vesk_compiler && Vesk_compiler != saved_state) close_open_class();
    pop_modules_to(saved_modules);
    node_s *n = pop_local_variables_keeping(parser_scopes(), saved_locals, statements);
    scope()->last_block_level = saved_level;
    return position_at(n, marker);
}

void report_unclosed_block(node_s *before) {
    my_yyerror("Missing '}'.");
    // The node's position shows where the brace stood; without one the second message falls at the
    // current position. The node is only read, not released.
    if (before)
        low_yyreport(REPORT_ERROR, before->current_file, before->line_number, parser_system_string, 0,
                     "Opening '{' was here.");
    else
        my_yyerror("Opening '{' was here.");
    my_yyerror("Unexpected end of file.");
}

node_s *append_return_zero(node_s *body) {
    return make_node(F_COMMA_EXPR, body, make_node(F_RETURN, make_int_node(0), nullptr));
}

node_s *cast_to_void(node_s *n) {
    // Types are compared by pointer here, so only a node carrying the shared void type itself
    // skips the cast.
    if (n && n->type == void_type_string) return n;
    return make_cast_node(void_type_string, n);
}

node_s *append_statement(node_s *list, node_s *statement) {
    return make_node(F_COMMA_EXPR, list, cast_to_void(statement));
}

// Loop builders set this mark as their last step and make_labelled_statement reads it. None of
// them clears it, so clear_loop_mark has to be called before a statement that is not a loop, or
// its label would be built as a loop's.
void set_loop_mark(void) { scope()->opt_flags |= OPT_FLAG_LOOP_STATEMENT; }
void clear_loop_mark(void) { scope()->opt_flags &= ~OPT_FLAG_LOOP_STATEMENT; }
bool loop_mark_set(void) { return scope()->opt_flags & OPT_FLAG_LOOP_STATEMENT; }

node_s *declare_local(node_s *type_node, node_s *name, node_s *value) {
    vesk_type *type = type_in_node(type_node);
    // type_in_node lends the type without a reference, so one is added before it is handed on.
    add_type_ref(type);
    int32_t number = add_local_name(parser_scopes(), name->u.sval.u.string, type, nullptr);
    release_node(name);
    // A negative number means that no local was made, so the initialiser has no place to go and is
    // released.
    if (number < 0) {
        release_node(value);
        return nullptr;
    }
    if (!value) return make_node(F_ASSIGN, make_int_node(0), make_local_node(number, 0));
    // Outside strict types an initialised local counts as used from the start; one without an
    // initialiser does not.
    if (!strict_types()) scope()->variable[number].flags |= LOCAL_VARIABLE_USED;
    return make_node(F_ASSIGN, value, make_local_node(number, 0));
}

void declare_local_constant(node_s *name, node_s *expression) {
    if (!expression) {
        release_node(name);
        return;
    }
    if (!node_is_constant(expression)) {
        // Pass 1 stays silent, and the name is declared with the expression as it is.
        if (Vesk_compiler->compiler_pass != 1) my_yyerror("Constant definition is not constant.");
    } else if (expression->kind != F_CONSTANT && !Vesk_compiler->num_parse_error) {
        int count = evaluate_constant_node(expression, 1);
        if (count == 0) my_yyerror("Error in constant definition.");
        // The first result replaces the expression. If evaluation gave nothing, the original node
        // is kept, so the name is declared after an error too.
        if (count > 0) {
            pop_n_elems(count - 1);
            node_s *value = make_node_from_value(Vesk_sp() - 1);
            pop_stack();
            release_node(expression);
            expression = value;
        }
    }
    // Read only now, since the expression may just have been replaced by its value.
    vesk_type *type = expression->type ? expression->type : mixed_type_string;
    add_type_ref(type);
    low_add_local_name(parser_scopes(), scope(), name->u.sval.u.string, type, expression);
    release_node(name);
}

node_s *make_return_statement(node_s *value) {
    // An expression without a node has had its error reported: it returns
    // the integer 0 without a second error about the missing value.
    return make_node(F_RETURN, value ? value : make_int_node(0), nullptr);
}

node_s *make_bare_return_statement() {
    vesk_type *expected = scope()->current_return_type;
    // Without a known return type there is nothing to check. The statement returns the integer 0
    // in either case.
    if (expected && !types_match(expected, void_type_string))
        yytype_error("Must return a value for a non-void function.", expected, void_type_string, 0);
    return make_node(F_RETURN, make_int_node(0), nullptr);
}

node_s *make_if_statement(node_s *marker, node_s *condition, node_s *then_part, node_s *else_part,
                          int32_t locals, int32_t level) {
    node_s *alternatives = make_node(F_COLON, cast_to_void(then_part), cast_to_void(else_part));
    // The marker is needed twice, here and in end_header, and position_at releases it each time;
    // hence the shared reference.
    node_s *n = position_at(make_node(F_QUESTION, condition, alternatives), share_node(marker));
    return end_header(cast_to_void(n), marker, locals, level);
}

node_s *make_while_statement(node_s *marker, node_s *condition, node_s *body, int32_t locals,
                             int32_t level) {
    // A while loop is a for loop whose step is null.
    node_s *n = make_node(F_FOR, condition, make_node(F_COLON, body, nullptr));
    n = end_header(n, marker, locals, level);
    set_loop_mark();
    return n;
}

node_s *make_for_statement(node_s *marker, node_s *init, node_s *condition, node_s *step,
                           node_s *body, int32_t locals, int32_t level) {
    node_s *loop = make_node(F_FOR, condition, make_node(F_COLON, body, step));
    // The init part sits inside the node given to end_header, so locals it declares last through
    // condition, step and body.
    node_s *n = end_header(make_node(F_COMMA_EXPR, init, loop), marker, locals, level);
    set_loop_mark();
    return n;
}

node_s *make_foreach_statement(node_s *marker, node_s *container, node_s *lvalues, node_s *body,
                               int32_t locals, int32_t level) {
    // Without variables the loop still runs once per element: it walks the
    // container with an iterator whose index and value go nowhere.
    if (!lvalues) lvalues = make_node(F_COLON, nullptr, nullptr);
    node_s *n = make_node(F_FOREACH, make_node(F_VAL_LVAL, container, lvalues), body);
    n = end_header(n, marker, locals, level);
    set_loop_mark();
    return n;
}

node_s *make_switch_statement(node_s *marker, node_s *value, node_s *body, int32_t locals,
                              int32_t level) {
    return end_header(make_node(F_SWITCH, value, body), marker, locals, level);
}

node_s *make_do_while_statement(node_s *marker, node_s *body, node_s *condition) {
    // There is no header with locals to end, so positioning the node, which releases the marker,
    // is enough.
    node_s *n = position_at(make_node(F_DO, body, condition), marker);
    set_loop_mark();
    return n;
}

node_s *make_labelled_statement(node_s *label, node_s *statement) {
    int kind = loop_mark_set() ? F_CUSTOM_STMT_LABEL : F_NORMAL_STMT_LABEL;
    // The label is both a child of the node and its position marker. position_at releases one
    // reference, so the child gets its own.
    node_s *n = make_node(kind, share_node(label), statement);
    return position_at(n, label);
}

node_s *foreach_target(node_s *lvalue) {
    // Has to run while the target's scope is still open, since the locals are looked up from the
    // current scope outwards.
    if (!strict_types()) mark_named_locals_used(lvalue);
    return lvalue;
}
