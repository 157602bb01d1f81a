#include "compiler/function_bodies.h"

#include "base/fatal.h"
#include "codegen/assembler.h"
#include "codegen/code_generator_internal.h"
#include "compiler/compiler_messages.h"
#include "codegen/instruction_buffer.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "program/builtin_constants.h"
#include "program/program.h"
#include "program/program_interning.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// Identifier flag of a function that collects its extra arguments in an array.
constexpr uint8_t IDENTIFIER_VARARGS = 0x08;
// Identifier flags that keep a call of the function being compiled a full call.
constexpr uint8_t NO_SELF_CALL_FLAGS = 0x48;

// Entry, argument handling and frame set-up of a function; entry (when not
// -1) is placed past the handling of the arguments.
void emit_prologue(local_scope *scope, const identifier *id, int32_t entry) {
    emit_code(F_ENTRY);
    emit_code(F_START_FUNCTION);
    int32_t args = scope->num_args;
    if (args) emit_code_with_2_args(F_FILL_STACK, args, 1);
    emit_code_with_arg(F_MARK_AT, args);
    int32_t count = args;
    if (id && (id->identifier_flags & IDENTIFIER_VARARGS)) {
        vesk_string *name = find_shared_cstring("aggregate");
        svalue key = {T_STRING, 0, {.string = name}};
        const svalue *aggregate = name ? low_mapping_lookup(get_builtin_constants(), &key) : nullptr;
        if (!aggregate) {
            yyerror("predef::aggregate() is missing.\n");
            Vesk_fatal("No aggregate!\n");
        }
        emit_code_with_arg(F_CALL_BUILTIN, intern_program_constant(aggregate, 1));
        count++;
    } else {
        emit_code(F_POP_TO_MARK);
        if (entry >= 0) emit_label(entry);
    }
    if (scope->max_number_of_locals != count) emit_code_with_2_args(F_FILL_STACK, scope->max_number_of_locals, 0);
    emit_code_with_2_args(F_INIT_FRAME, count, scope->max_number_of_locals);
    if (scope->lexical_scope & SCOPE_LOCAL_USED_INSIDE) emit_code_with_arg(F_PROTECT_STACK, scope->max_number_of_locals);
}

// Code that may hold more values above its locals than a call checks room
// for gets, at position (the end of its prologue), a check for them all:
// "fill_stack" pushes them, raising the value stack's overflow error when
// they do not fit, and "pop_n_elems" drops them again. Other code is left
// as it is.
void check_value_stack_room(int32_t position, int32_t locals, int32_t room_used_by_locals) {
    int32_t values = deepest_stack_depth;
    if (values == 0 || values + room_used_by_locals < CALL_STACK_ROOM) return;
    const instruction_fields check[] = {{F_FILL_STACK, locals + values, 0}, {F_POP_N_ELEMS, values, 0}};
    insert_instructions(position, check, 2);
}

int32_t records_emitted() { return int32_t(instruction_buffer.length / sizeof(code_instruction)); }

void emit_discarded_body(node_s *body) { emit_pop_values(emit_node_code(body, GEN_NO_COPY | GEN_DISCARD)); }

int32_t recursion_label(local_scope *scope) {
    if (scope->recur_label == -1) scope->recur_label = alloc_label();
    return scope->recur_label;
}

// The label past the recursion copy's handling of the arguments, made with
// the copy on first use; -1 when the function collects extra arguments.
int32_t copy_entry_label(local_scope *scope, const identifier *id) {
    if (id->identifier_flags & IDENTIFIER_VARARGS) return -1;
    recursion_label(scope);
    if (scope->entry_label < 0) scope->entry_label = alloc_label();
    return scope->entry_label;
}
} // namespace

extern "C" {

int32_t generate_function_body(node_s *body) {
    local_scope *scope = current_local_scope();
    program *p = Vesk_compiler->new_program;
    identifier_reference *ref = nullptr;
    identifier *id = nullptr;
    if (scope->current_function_number >= 0) {
        ref = PTR_FROM_INT(p, scope->current_function_number);
        id = ID_FROM_INT(p, scope->current_function_number);
    }
    reset_instruction_buffer();
    reset_code_generator();
    // Calls of the function by itself at exactly its argument count enter
    // the prologue they go to past its handling of the arguments, which
    // would change nothing: the start's for a private or local function, the
    // recursion copy's for any other (see copy_entry_label). A label no call
    // uses is dropped.
    bool fixed_arguments = !id || !(id->identifier_flags & IDENTIFIER_VARARGS);
    bool private_entry = ref && (ref->id_flags & (ID_PRIVATE | ID_LOCAL));
    if (fixed_arguments && private_entry) scope->entry_label = alloc_label();
    emit_label(0);
    emit_prologue(scope, id, private_entry ? scope->entry_label : -1);
    int32_t body_start = records_emitted();
    if (ref && (ref->id_flags & ID_LOCAL)) {
        scope->recur_label = 0;
        scope->recur_copy = 1;
    }
    emit_discarded_body(body);
    int32_t copy_start = -1;
    if (scope->recur_label > 0) {
        scope->recur_copy = 1;
        emit_label(scope->recur_label);
        if (fixed_arguments && scope->entry_label < 0) scope->entry_label = alloc_label();
        emit_prologue(scope, id, private_entry ? -1 : scope->entry_label);
        copy_start = records_emitted();
        emit_discarded_body(body);
    }
    scope->entry_label = -1;
    int32_t locals = scope->max_number_of_locals;
    int32_t room_used_by_locals = locals - scope->num_args;
    if (copy_start >= 0) check_value_stack_room(copy_start, locals, room_used_by_locals);
    check_value_stack_room(body_start, locals, room_used_by_locals);
    return assemble_instructions(1);
}

int32_t generate_constant_expression_code(node_s *n) {
    dynamic_buffer saved_buffer = instruction_buffer;
    int32_t saved_count = instruction_count;
    int32_t saved_depth = stack_depth;
    int32_t saved_deepest = deepest_stack_depth;
    int32_t saved_labels = label_counter;
    label_scope *saved_scope = current_label_scope;
    cleanup_entry *saved_cleanups = root_label_scope.cleanups;
    switch_state saved_switch = current_switch;

    reset_instruction_buffer();
    reset_code_generator();
    compiler_state *c = Vesk_compiler;
    emit_instruction0(F_ENTRY, n ? n->line_number : c->current_line, n && n->current_file ? n->current_file : c->current_file);
    emit_node_code(n, 0);
    emit_code(F_DUMB_RETURN);
    check_value_stack_room(1, 0, 0);
    int32_t entry = assemble_instructions(0);

    instruction_buffer = saved_buffer;
    instruction_count = saved_count;
    stack_depth = saved_depth;
    deepest_stack_depth = saved_deepest;
    label_counter = saved_labels;
    current_label_scope = saved_scope;
    root_label_scope.cleanups = saved_cleanups;
    current_switch = saved_switch;
    return entry;
}

int emit_local_call(int32_t i, node_s *arguments) {
    local_scope *scope = current_local_scope();
    int32_t f = scope ? scope->current_function_number : -1;
    program *p = Vesk_compiler->new_program;
    cleanup_entry mark;
    bool plain = f < 0 || (scope->lexical_scope & SCOPE_LOCAL_USED_INSIDE) ||
                 (ID_FROM_INT(p, i)->identifier_flags & NO_SELF_CALL_FLAGS);
    if (!plain && i != f) {
        const identifier_reference *a = PTR_FROM_INT(p, i), *b = PTR_FROM_INT(p, f);
        plain = a->inherit_offset != 0 || a->identifier_offset != b->identifier_offset;
    }
    // A call of the function by itself that no subclass can redirect goes
    // to the start or to the recursion copy; one that a subclass can goes
    // there only while not overridden. One that surely passes exactly the
    // function's arguments pushes no mark and enters past the prologue's
    // handling of them; should the count come out otherwise, the mark goes
    // below the values.
    bool recurs = !plain && (scope->recur_copy || (PTR_FROM_INT(p, i)->id_flags & (ID_PRIVATE | ID_LOCAL)));
    int32_t entry = -1;
    if (!plain && count_node_values(arguments) == scope->num_args)
        entry = recurs ? scope->entry_label : copy_entry_label(scope, ID_FROM_INT(p, f));
    // Any other call whose arguments are a fixed number of values pushes no
    // mark either.
    if (plain && count_node_values(arguments) >= 0) {
        int pushed = emit_node_code(arguments, 0);
        emit_code_with_2_args(F_CALL_LFUN_N, i, pushed);
        return 1;
    }
    bool fixed = entry >= 0;
    if (fixed) {
        int pushed = emit_node_code(arguments, 0);
        if (pushed == scope->num_args) {
            if (recurs)
                emit_code_with_arg(F_RECUR_N, pushed);
            else
                emit_code_with_2_args(F_COND_RECUR_N, pushed, i);
            emit_code_with_arg(F_POINTER, entry);
            return 1;
        }
        emit_code_with_arg(F_MARK_X, pushed);
    } else {
        emit_mark_with_cleanup(&mark);
        emit_node_code(arguments, 0);
    }
    if (plain) {
        emit_code_with_arg(F_CALL_LFUN, i);
    } else if (!recurs) {
        emit_code_with_arg(F_COND_RECUR, i);
        emit_code_with_arg(F_POINTER, recursion_label(scope));
    } else {
        emit_code_with_arg(F_RECUR, scope->recur_copy ? recursion_label(scope) : 0);
    }
    if (!fixed) unlink_cleanup(&mark);
    return 1;
}
}
