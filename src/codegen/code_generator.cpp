// The walk over the tree, the lists, labels, statement scopes and cleanups,
// and the calls of built-ins by name.
#include "codegen/code_generator.h"

#include "base/fatal.h"
#include "codegen/code_generator_internal.h"
#include "compiler/compiler_messages.h"
#include "codegen/instruction_buffer.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/program_interning.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "compiler/local_scopes.h"
#include "types/literal_types.h"
#include "types/type_match.h"

int32_t stack_depth;
int32_t deepest_stack_depth;
int32_t label_counter;

// The root has no previous scope, which is where walks outward end; reset_code_generator makes it
// current again and empties its cleanup chain.
label_scope root_label_scope = {nullptr, nullptr, NO_LABEL, NO_LABEL, 0, -1, nullptr};
label_scope *current_label_scope = &root_label_scope;
switch_state current_switch = {0, -1, -1, -1, 0, nullptr, nullptr};

namespace {
// Where each label was last placed (label % LABEL_POSITION_SLOTS); never
// cleared: a stale entry is told by the record it points at.
int32_t label_positions[LABEL_POSITION_SLOTS];

// Bodies of at most this many records are repeated before a backward branch.
constexpr int32_t SHORT_LOOP_RECORDS = 100;
// Native-stack bytes the walk keeps in reserve above the interpreter's
// margin, which the report of too deep a recursion (a call of the master)
// needs in full.
constexpr ptrdiff_t COMPILER_STACK_RESERVE = 32772;

// Call this again after emitting: the buffer may move as it grows, so an earlier pointer can
// dangle.
code_instruction *records() { return reinterpret_cast<code_instruction *>(instruction_buffer.data); }
int32_t records_held() { return int32_t(instruction_buffer.length / sizeof(code_instruction)); }

// Lists pass this test because only their last element has to be an lvalue; that element is tested
// in its own turn.
bool lvalue_kind(int kind) {
    switch (kind) {
    case F_GLOBAL: case F_EXTERNAL: case F_LOCAL: case F_ARRAY_LVALUE: case F_ARROW: case F_INDEX:
    case F_GET_SET: case F_ARG_LIST: case F_COMMA_EXPR: case F_LVALUE_LIST: case F_AUTO_MAP_MARKER:
        return true;
    }
    return false;
}

bool list_kind(const node_s *n) { return n && (n->kind == F_ARG_LIST || n->kind == F_COMMA_EXPR); }

// The elements of a list from the left, without recursion on the left
// spine (parent fields serve as the way back up); the rightmost element
// gets last_flags, the others the flags less GEN_LVALUE and GEN_INDIRECT.
int emit_list_code(node_s *top, int flags, int last_flags) {
    int element_flags = flags & ~(GEN_LVALUE | GEN_INDIRECT);
    node_s *saved_parent = top->parent;
    node_s *n = top;
    // For (((a, b), c), d) this stops at (a, b); a is emitted below, then the climb through the
    // parent fields emits b, c and d.
    while (list_kind(CAR(n))) {
        CAR(n)->parent = n;
        n = CAR(n);
    }
    int values = emit_node_code(CAR(n), element_flags);
    for (;;) {
        node_s *right = CDR(n);
        // Only the right side of top is the last element of the whole list: in ((a, b), c) asked
        // for as an lvalue, a and b are emitted as plain values.
        int right_flags = n == top ? last_flags : element_flags;
        // A list on the right is entered directly, not through emit_node_code; stack_depth still
        // comes out right because each element adds its own count.
        if (list_kind(right))
            values += emit_list_code(right, flags, right_flags);
        else
            values += emit_node_code(right, right_flags);
        if (n == top) break;
        n = n->parent;
    }
    top->parent = saved_parent;
    return values;
}

// Stands in for a node that could not be compiled: one zero, or two for an lvalue, so the count
// returned matches the values pushed and the walk can go on after the error.
int placeholder(int flags) {
    emit_code_with_arg(F_NUMBER, 0);
    if (!(flags & GEN_LVALUE)) return 1;
    emit_code_with_arg(F_NUMBER, 0);
    return 2;
}

int low_emit_node_code(node_s *n, int flags) {
    if (!n) return 0;
    if ((flags & GEN_LVALUE) && !lvalue_kind(n->kind)) {
        yyerror("Illegal lvalue.");
        return placeholder(GEN_LVALUE);
    }
    // Moves the request down one level: the node called with GEN_INDIRECT_BELOW sees GEN_INDIRECT,
    // and a GEN_INDIRECT that arrives without it is dropped.
    if (flags & GEN_INDIRECT_BELOW)
        flags = (flags & ~GEN_INDIRECT_BELOW) | GEN_INDIRECT;
    else
        flags &= ~GEN_INDIRECT;
    // The address of this local tells how far the native stack has come; the distance to
    // c_stack_limit shrinks as the recursion deepens. A null limit turns the test off.
    char here;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (state->c_stack_limit && &here - state->c_stack_limit < state->c_stack_margin + COMPILER_STACK_RESERVE) {
        yyerror("Too deep recursion in compiler. (please report this)");
        return placeholder(flags);
    }
    // F_COLON is emitted as a list but is not a list_kind, so one nested inside another list goes
    // through emit_node_code as an element of its own.
    if (list_kind(n) || n->kind == F_COLON) return emit_list_code(n, flags, flags);
    // A negative result means the kind is not handled there. Zero is a real answer, a node that
    // leaves nothing, hence the test for >= 0.
    int values = emit_control_code(n, flags);
    if (values >= 0) return values;
    values = emit_value_code(n, flags);
    if (values >= 0) return values;
    Vesk_fatal("Infernal compiler error (unknown parse-tree-token %d).\n", int(n->kind));
}

int32_t emit_record(int32_t opcode, int32_t arg, int32_t arg_2) {
    compiler_state *c = Vesk_compiler;
    return emit_instruction2(opcode, arg, arg_2, c->current_line, c->current_file);
}

// The value of a built-in constant of the name, or null; the name is looked
// up without making a string.
const svalue *builtin_constant_named(const char *name) {
    // No shared string of this name means no key of the constants can equal it, so the lookup can
    // stop here.
    vesk_string *s = find_shared_cstring(name);
    if (!s) return nullptr;
    svalue key = {T_STRING, 0, {.string = s}};
    return low_mapping_lookup(get_builtin_constants(), &key);
}
} // namespace

extern "C" {

int emit_node_code(node_s *n, int flags) {
    if (!n) return 0;
    compiler_state *c = Vesk_compiler;
    int32_t saved_line = c->current_line;
    vesk_string *saved_file = c->current_file; // the state's reference stays with it
    // The depth at exit is computed from this, not from what happened inside: entered at 3 with a
    // node leaving 1, it ends at 4 whatever pops and adjustments were made on the way.
    int32_t depth = stack_depth;
    c->current_line = n->line_number;
    if (n->current_file) c->current_file = n->current_file;
    int values = low_emit_node_code(n, flags);
    // Restored so that records the parent emits after this child carry the parent's line and file
    // again.
    c->current_line = saved_line;
    c->current_file = saved_file;
    stack_depth = depth + values;
    if (stack_depth > deepest_stack_depth) deepest_stack_depth = stack_depth;
    return values;
}

// The change lasts only until the enclosing emit_node_code returns, and it counts towards
// deepest_stack_depth only once a node has been emitted on top of it.
void adjust_stack_depth(int n) { stack_depth += n; }

int code_single_value(node_s *n, int flags, const char *what) {
    // The value is needed here, so a GEN_DISCARD from the caller must not reach the node. After
    // the void error the result is still 0.
    int values = emit_node_code(n, flags & ~GEN_DISCARD);
    if (values == 0) my_yyerror("Void expression for %s", what);
    if (values == 2) {
        compiler_state *c = Vesk_compiler;
        Vesk_fatal("Internal compiler error (%s), line %ld, file %s\n", what, long(c->current_line),
                   c->current_file ? c->current_file->str : "-");
    }
    return values;
}

void emit_pop_values(int n) {
    if (n <= 0) return;
    if (n == 1)
        emit_code(F_POP_VALUE);
    else
        emit_code_with_arg(F_POP_N_ELEMS, n);
    stack_depth -= n;
}

int32_t emit_code(int32_t opcode) { return emit_record(opcode, 0, 0); }
int32_t emit_code_with_arg(int32_t opcode, int32_t arg) { return emit_record(opcode, arg, 0); }
int32_t emit_code_with_2_args(int32_t opcode, int32_t arg, int32_t arg_2) {
    return emit_record(opcode, arg, arg_2);
}

// The counter is 1 after a reset, so the first label handed out in a body is 2.
int32_t alloc_label(void) { return ++label_counter; }

void emit_label(int32_t label) {
    // Taken before the emit, so it is the index the label record is about to get: with 40 records
    // held, the label is record 40.
    label_positions[label % LABEL_POSITION_SLOTS] = records_held();
    emit_code_with_arg(F_LABEL, label);
}

int32_t emit_new_label(int32_t label) {
    if (label == -1) label = alloc_label();
    emit_label(label);
    return label;
}

// A caller passing -1 must keep the result and place that label later with emit_label or
// emit_new_label.
int32_t emit_jump_to_label(int32_t opcode, int32_t label) {
    if (label == -1) label = alloc_label();
    emit_code_with_arg(opcode, label);
    return label;
}

int32_t emit_branch_to_label(int32_t label) {
    // A label not yet allocated has no body behind it to repeat, and -1 would index outside
    // label_positions.
    if (label == -1) return emit_jump_to_label(F_BRANCH, label);
    int32_t at = label_positions[label % LABEL_POSITION_SLOTS];
    int32_t end = records_held();
    // Labels 4711 apart share a slot (5 and 4716), and a slot may date from an earlier body, so
    // the record itself must be this label. The bounds come first, as they guard the read. The
    // distance counts the label record too.
    if (at >= 0 && at < end && end - at < SHORT_LOOP_RECORDS && records()[at].opcode == F_LABEL &&
        records()[at].arg == label) {
        // The end was fixed before the loop, so the copies being appended are not copied in turn.
        for (int32_t i = at; i < end; i++) {
            code_instruction r = records()[i]; // a copy: the buffer may move
            // A label must stay placed once; jumps inside the copy therefore go to the labels of
            // the original body.
            if (r.opcode == F_LABEL) continue;
            // Uses the line and file of the copied record, where emit_record would stamp the
            // position of the branch.
            emit_instruction2(r.opcode, r.arg, r.arg_2, r.line, r.file);
        }
    }
    return emit_jump_to_label(F_BRANCH, label);
}

void emit_builtin_call_by_name(const char *name) {
    const svalue *value = builtin_constant_named(name);
    if (!value) {
        my_yyerror("docode: Failed to make call to %s", name);
        return;
    }
    int32_t k = intern_program_constant(value, 1);
    // Other values, including functions of another subtype, go through F_APPLY.
    bool native = value->type == T_FUNCTION && value->subtype == SUBTYPE_CALLABLE;
    emit_code_with_arg(native ? F_CALL_BUILTIN : F_APPLY, k);
}

void emit_builtin_constant(const char *name) {
    const svalue *value = builtin_constant_named(name);
    if (!value) {
        my_yyerror("docode: Failed to make svalue for builtin %s", name);
        return;
    }
    emit_code_with_arg(F_CONSTANT, intern_program_constant(value, value->type != T_TYPE));
}

// Scopes entered earlier live in storage of their callers, so the chain is dropped by pointing
// back at the static root rather than by unwinding.
void reset_code_generator(void) {
    stack_depth = 0;
    deepest_stack_depth = 0;
    label_counter = 1;
    root_label_scope.cleanups = nullptr;
    current_label_scope = &root_label_scope;
    current_switch = {0, -1, -1, -1, 0, nullptr, nullptr};
}

}

// Makes a scope inside the caller's entered_scope current, so that object must stay in place until
// leave_label_scope. When the current scope is marked TAKEN_OVER_BY_LOOP it is reused, with its
// depth brought up to date, and nothing is pushed.
void enter_label_scope(entered_scope *e) {
    label_scope *cur = current_label_scope;
    e->taken_over = cur->break_label == TAKEN_OVER_BY_LOOP;
    if (e->taken_over) {
        cur->stack_depth = stack_depth;
        e->scope = cur;
        return;
    }
    e->own = {cur, nullptr, NO_LABEL, NO_LABEL, 0, stack_depth, nullptr};
    e->scope = current_label_scope = &e->own;
}

// Scopes must be left in the reverse order of entry, since this simply returns to the one that was
// current before.
void leave_label_scope(entered_scope *e) {
    if (!e->taken_over) current_label_scope = e->own.previous;
}

// Links the caller's entry at the head of the chain, newest first, with the stack depth of this
// moment. In a scope waiting to be taken over by a loop, the entry goes to the enclosing scope
// instead.
void register_cleanup(cleanup_entry *e, cleanup_action action, int32_t arg) {
    label_scope *s = current_label_scope;
    if (s->break_label == TAKEN_OVER_BY_LOOP && s->previous) s = s->previous;
    *e = {s->cleanups, action, arg, stack_depth, s};
    s->cleanups = e;
}

// Searches the scope recorded in the entry, which need not be the current one. The entry may sit
// anywhere in the chain, and one no longer linked changes nothing.
void unlink_cleanup(cleanup_entry *e) {
    cleanup_entry **link = &e->scope->cleanups;
    while (*link && *link != e) link = &(*link)->previous;
    if (*link) *link = e->previous;
}

// The mark is emitted before the entry is linked, so the cleanup covers only code that runs with
// the mark in place.
void emit_mark_with_cleanup(cleanup_entry *e) {
    emit_code(F_MARK);
    register_cleanup(e, CLEANUP_POP_MARK, 0);
}

// A node without a type could be anything, so the answer is true; only a known type that fails to
// match rules t out.
bool node_may_be(const node_s *n, vesk_type *t) { return !n->type || types_match(n->type, t); }

bool node_may_be_container(const node_s *n) {
    return node_may_be(n, array_type_string) || node_may_be(n, string_type_string) ||
           node_may_be(n, object_type_string) || node_may_be(n, multiset_type_string) ||
           node_may_be(n, mapping_type_string);
}

// Writes *value only when it returns true; a null node or a constant of another type leaves it
// untouched.
bool integer_constant(const node_s *n, int32_t *value) {
    if (!n || n->kind != F_CONSTANT || n->u.sval.type != T_INT) return false;
    *value = n->u.sval.u.integer;
    return true;
}
