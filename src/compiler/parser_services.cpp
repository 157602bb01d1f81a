/*
 * Connects the lexer, the local scopes and the type system to the compilation being parsed through
 * tables of callbacks. The callbacks look the compilation up through Vesk_compiler when they are
 * called, so one constant table serves nested compilations too. The attribute callbacks push their
 * arguments, call the method of the same name on the compiler object and take its one result off
 * the value stack. Attaching and detaching scopes, and installing and restoring the handler, are
 * pairs that enclose a parse.
 */
#include "compiler/parser_services.h"

#include <cstdarg>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "types/subtype.h"
#include "types/type_attributes.h"
#include "types/type_reporter.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

compilation *parsing_compilation() { return Vesk_compiler ? Vesk_compiler->compilation : nullptr; }

// A method of the compilation's compiler object, as a function value; false
// when there is none.
bool compiler_method(const char *name, svalue *method) {
    // Each link may be absent: no compiler state, no compilation, no compiler object, or an object
    // that has lost its program.
    compilation *c = parsing_compilation();
    if (!c || !c->self || !c->self->prog) return false;
    vesk_string *s = make_shared_string(name);
    int ref = find_reference_by_name(c->self->prog, s);
    free_string(s);
    if (ref < 0) return false;
    *method = {T_FUNCTION, uint16_t(ref), {.object = c->self}};
    return true;
}

// Calls the method with the args pushed, under error recovery; the result
// is left on the stack (0 when the method is missing or failed).
void call_compiler_method(const char *name, int args) {
    // The function value borrows the compiler object without adding a reference, so it must not be
    // freed here.
    svalue method;
    if (!compiler_method(name, &method)) {
        // The arguments are replaced by a single 0, so callers find exactly one result on either
        // path and can pop it blindly.
        pop_n_elems(args);
        push_int(0);
        return;
    }
    safe_apply_svalue(&method, args, 1);
}

// ---- the lexer's services

void compatibility(INT_TYPE *major, INT_TYPE *minor) {
    const compiler_state *state = Vesk_compiler;
    // A negative major means that no level was set; the answer is then 8.0.
    if (!state || state->compat_major < 0) {
        *major = 8;
        *minor = 0;
        return;
    }
    *major = state->compat_major;
    *minor = state->compat_minor;
}

// The compiler object's change_compiler_compatibility, as a script would
// call it, so that its handler and default module follow.
void change_compiler_compatibility(INT_TYPE major, INT_TYPE minor) {
    push_int(major);
    push_int(minor);
    call_compiler_method("change_compiler_compatibility", 2);
    // The result is of no use here, but it has to come off to keep the stack level.
    pop_stack();
}

// The compilation's position follows the scanner, so that what is
// reported while a token is scanned is placed where the scanner is.
void position_changed(int32_t line, vesk_string *file) {
    compilation *c = parsing_compilation();
    if (!c) return;
    c->current_line = line;
    // A null file moves only the line and keeps the current name.
    if (file && c->current_file != file) {
        free_string(c->current_file);
        c->current_file = add_ref(file);
    }
}

void record_first_file(vesk_string *file) {
    const compiler_state *state = Vesk_compiler;
    // Acts only while the program has no line entries, so later calls change nothing.
    if (state && state->new_program && !state->new_program->num_linenumbers)
        record_line_number(0, file);
}

// ---- the local scopes' services

node_s *append_local_clear(node_s *n, int32_t number) {
    // Builds an assignment of 0 to the local, the value being the first operand. Calls chain:
    // starting from null, locals 3 and 5 give the clear of 3, then a comma expression of both
    // clears in that order.
    node_s *clear = make_node(F_ASSIGN, make_int_node(0), make_local_node(number, 0));
    return n ? make_node(F_COMMA_EXPR, n, clear) : clear;
}

void warning_at(vesk_string *file, int32_t line, const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(REPORT_WARNING, file, line, parser_system_string, 0, fmt, values);
    va_end(values);
}

// ---- the type reporter

void type_report(void *, int severity, vesk_type *expected, vesk_type *got, vesk_string *message) {
    // Without a message the format itself is null, so no null string is ever passed to %S.
    if (message)
        yytype_report(severity, nullptr, 0, expected, nullptr, 0, got, 0, "%S", message);
    else
        yytype_report(severity, nullptr, 0, expected, nullptr, 0, got, 0, nullptr);
}

void line_report(void *, int severity, vesk_string *file, INT_TYPE line, vesk_string *message) {
    low_yyreport(severity, file, line, type_check_system_string, 0, "%S", message);
}

void type_warning(void *, vesk_string *message) { yywarning("%S", message); }

// ---- the attribute handler

void push_type_value(vesk_type *t) {
    svalue v = {T_TYPE, 0, {.type = t}};
    push_svalue(&v);
}

// Anything except the integer 0 counts as true, even an empty string. A missing method therefore
// answers false.
int popped_truth() {
    svalue *result = Vesk_sp() - 1;
    int truth = !(result->type == T_INT && result->u.integer == 0);
    pop_stack();
    return truth;
}

int pop_type_attribute(vesk_string *name, vesk_type *t, vesk_type *b) {
    // The pushed name gets a reference of its own, so the caller's stays valid after the call has
    // consumed its arguments.
    push_string(add_ref(name));
    push_type_value(t);
    push_type_value(b);
    call_compiler_method("pop_type_attribute", 3);
    return popped_truth();
}

int push_type_attribute(vesk_string *name, vesk_type *a, vesk_type *t) {
    push_string(add_ref(name));
    push_type_value(a);
    push_type_value(t);
    call_compiler_method("push_type_attribute", 3);
    return popped_truth();
}

int apply_type_attribute(vesk_string *name, vesk_type *t, vesk_type *argument) {
    push_string(add_ref(name));
    push_type_value(t);
    // The method sees two arguments when the attribute is applied without a call argument, three
    // otherwise; the count must match what was pushed.
    int args = 2;
    if (argument) {
        push_type_value(argument);
        args = 3;
    }
    call_compiler_method("apply_type_attribute", args);
    return popped_truth();
}

vesk_type *apply_attribute_constant(vesk_string *name, const svalue *value, vesk_type *t,
                                    vesk_type *remainder) {
    const compiler_state *state = Vesk_compiler;
    // Outside pass 2 the method isn't called at all, and the null result means no narrowed type.
    if (!state || state->compiler_pass != 2) return nullptr;
    push_string(add_ref(name));
    push_svalue(value);
    push_type_value(t);
    push_type_value(remainder);
    call_compiler_method("apply_attribute_constant", 4);
    svalue *result = Vesk_sp() - 1;
    vesk_type *narrowed = nullptr;
    if (result->type == T_TYPE) {
        narrowed = result->u.type;
        // The reference is taken before pop_stack drops the stack's own; the caller owns the
        // returned type. A result that is not a type, such as the 0 of a missing method, gives
        // null.
        add_type_ref(narrowed);
    }
    pop_stack();
    return narrowed;
}

// The entries are matched by position, so their order must follow the fields of
// type_attribute_handler.
type_attribute_handler compiler_attribute_handler = {
    pop_type_attribute, push_type_attribute, apply_type_attribute, apply_attribute_constant,
};

} // namespace

const lexer_services compiler_lexer_services = {
    make_string_node, make_node_from_value, make_version_node,
    compatibility,    change_compiler_compatibility, record_first_file, position_changed,
};

const local_scope_services compiler_local_scope_services = {
    type_is_subtype, make_local_node, share_node, release_node, append_local_clear, warning_at,
};

void attach_local_scopes(compiler_state *state, local_scope_chain *chain) {
    // The chain starts empty; current_local_scope pushes the base scope on first use.
    chain->current = nullptr;
    chain->services = &compiler_local_scope_services;
    state->local_scopes = chain;
}

void detach_local_scopes(compiler_state *state) {
    local_scope_chain *chain = state->local_scopes;
    // A state without a chain is left alone, so a second detach does nothing.
    if (!chain) return;
    while (chain->current) pop_local_scope(chain);
    state->local_scopes = nullptr;
}

type_reporter compiler_type_reporter(void) {
    compilation *c = parsing_compilation();
    int strict = c && (c->pragmas & PRAGMA_STRICT_TYPES);
    return type_reporter{nullptr, type_report, line_report, type_warning, strict};
}

// The caller keeps the returned handler and passes it to restore_attribute_handler, so a nested
// parse hands back the outer one's.
type_attribute_handler *install_compiler_attribute_handler(void) {
    type_attribute_handler *previous = current_type_attribute_handler;
    current_type_attribute_handler = &compiler_attribute_handler;
    return previous;
}

void restore_attribute_handler(type_attribute_handler *previous) {
    current_type_attribute_handler = previous;
}
