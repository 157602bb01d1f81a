// What the files of the code generator share: the statement scopes that
// break and continue leave, the cleanups a construct registers while it
// keeps values on the stack, the state of the switch being generated, and
// the code of each group of node kinds. Scopes and cleanups live in the
// generator's own call frames.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

struct node_s;
struct vesk_string;
struct vesk_type;

// What a cleanup undoes.
enum cleanup_action : int {
    CLEANUP_POP_VALUES,  // pop its argument's count of values
    CLEANUP_POP_MARK,    // "pop mark"
    CLEANUP_POP_TO_MARK, // "pop to mark"
    CLEANUP_ESCAPE_CATCH, // "escape catch"
};

struct cleanup_entry {
    cleanup_entry *previous;
    cleanup_action action;
    int32_t arg;
    int32_t stack_depth; // at registration
    struct label_scope *scope; // the scope whose list holds it
};

struct label_name {
    label_name *next;
    vesk_string *name; // not counted: the tree holds it
    int32_t line;
};

// Break labels besides real ones.
constexpr int32_t NO_LABEL = -1;
constexpr int32_t TAKEN_OVER_BY_LOOP = -2; // a labelled loop: the loop takes the scope over

struct label_scope {
    label_scope *previous;
    label_name *names;
    int32_t break_label;
    int32_t continue_label;
    int16_t break_label_used;
    int32_t stack_depth;
    cleanup_entry *cleanups;
};

struct switch_state {
    int32_t index; // next free slot of the jump table
    int32_t less_label, greater_label, default_label;
    int32_t value_count;
    int32_t *jump_table; // null outside a switch
    vesk_type *value_type; // not counted
};

extern label_scope *current_label_scope;
extern label_scope root_label_scope;
extern switch_state current_switch;

// A statement scope entered by a construct: its own record, or the scope a
// labelled statement left for the loop directly inside it.
struct entered_scope {
    label_scope own;
    label_scope *scope;
    bool taken_over;
};
void enter_label_scope(entered_scope *e);
void leave_label_scope(entered_scope *e);
void register_cleanup(cleanup_entry *e, cleanup_action action, int32_t arg);
void unlink_cleanup(cleanup_entry *e);
// "mark" with a pop-mark cleanup.
void emit_mark_with_cleanup(cleanup_entry *e);

// Jumps to label when the node's truth equals when_true; the label, which
// is allocated when -1.
int32_t emit_conditional_jump(node_s *n, int32_t label, int when_true, int flags);

// Control flow: the count of values, or -1 when the kind is not one.
int emit_control_code(node_s *n, int flags);
// Values, variables, assignments and calls: the same.
int emit_value_code(node_s *n, int flags);

// Whether the node's type has values in common with the type (a node
// without a type is mixed).
bool node_may_be(const node_s *n, vesk_type *t);
// Whether it may be an array, string, object, multiset or mapping.
bool node_may_be_container(const node_s *n);
// Whether the node is a constant of integer value (and the value).
bool integer_constant(const node_s *n, int32_t *value);
