// The actions of blocks, local declarations and statements: the nodes of
// statements, and the regions of locals that blocks and control statements
// open and end. Nodes handed in are consumed; a position marker is a node
// whose file and line the construct takes and which is released.
#pragma once

#include <cstdint>

struct compiler_state;
struct node_s;
struct vesk_type;

// The type a type node holds (no reference added); mixed for no node.
vesk_type *type_in_node(const node_s *type_node);

// Blocks: '{' block_begin position_marker block_level_begin block_state
// statement_list block_end.
// The module stack's depth (saved in the brace's slot), and its return to
// an earlier depth.
int32_t used_module_count(void);
void pop_modules_to(int32_t saved);
// The current scope's number of locals.
int32_t current_locals(void);
// The block's level: the old last_block_level; the outermost block of a
// function shares the region of its arguments.
int32_t begin_block_level(int32_t locals_at_start);
// The level of a control statement's header: the old last_block_level; the
// header's locals and those of its body count as one block.
int32_t begin_header_level(int32_t locals_at_start);
// Ends a block: closes the class passes a syntax error left open inside it,
// pops the modules imported inside, ends its locals and restores the level.
node_s *end_block(int32_t saved_modules, int32_t saved_locals, node_s *marker, int32_t saved_level,
                  compiler_state *saved_state, node_s *statements);
// The end of the text where '}' was expected; before is the node in front
// of the brace, or null.
void report_unclosed_block(node_s *before);

// The body followed by return 0.
node_s *append_return_zero(node_s *body);
// A cast to void, unless the node is void already.
node_s *cast_to_void(node_s *n);

// sequence(list, statement cast to void).
node_s *append_statement(node_s *list, node_s *statement);
// The loop mark of the current scope's optimiser flags.
void set_loop_mark(void);
void clear_loop_mark(void);
bool loop_mark_set(void);

// A local of the declaration's type (a type node, not consumed) named by
// the name node (consumed): "assign"(value, local), value the integer 0
// without an initialiser. Null when it cannot be declared.
node_s *declare_local(node_s *type_node, node_s *name, node_s *value);

// A local constant: the name stands for the expression's node (consumed
// with the name node); one that is not constant is an error in pass 2.
void declare_local_constant(node_s *name, node_s *expression);

// Statement nodes.
node_s *make_return_statement(node_s *value); // return value;
node_s *make_bare_return_statement(); // return;
node_s *make_if_statement(node_s *marker, node_s *condition, node_s *then_part, node_s *else_part,
                          int32_t locals, int32_t level);
node_s *make_while_statement(node_s *marker, node_s *condition, node_s *body, int32_t locals,
                             int32_t level);
// init and step come cast to void.
node_s *make_for_statement(node_s *marker, node_s *init, node_s *condition, node_s *step,
                           node_s *body, int32_t locals, int32_t level);
// lvalues null: neither index nor value is assigned.
node_s *make_foreach_statement(node_s *marker, node_s *container, node_s *lvalues, node_s *body,
                               int32_t locals, int32_t level);
node_s *make_switch_statement(node_s *marker, node_s *value, node_s *body, int32_t locals,
                              int32_t level);
node_s *make_do_while_statement(node_s *marker, node_s *body, node_s *condition);
// labelled_loop after a loop (the loop mark), labelled_statement otherwise,
// positioned at the label.
node_s *make_labelled_statement(node_s *label, node_s *statement);
// The locals that a foreach target names count as used (unless strict
// types are on).
node_s *foreach_target(node_s *lvalue);
