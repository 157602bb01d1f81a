// The actions of the grammar (compiler/grammar.y), by concern: the program
// level (parse_program.cpp), type syntax (parse_types.cpp), expressions
// (parse_expressions.cpp) and names and string constants (parse_names.cpp).
// Node arguments are references the action consumes; node results are new
// references.
#pragma once

#include <cstdint>

#include "base/global.h"

struct node_s;
struct vesk_string;

// ---- program level
// A modifier block: the value is the pragmas before it; the block's bits
// are ORed into the pragmas, and its end restores them.
int32_t begin_modifier_block(int32_t block_modifiers);
void end_modifier_block(int32_t saved_pragmas);
// current_modifiers := the low 11 pragma bits and the list's; the value.
int32_t set_current_modifiers(int32_t modifier_list);
// The deprecated modifiers, with their warnings.
int32_t modifier_nomask(void);
int32_t modifier_static(void);
// "%s is a reserved word." with the spelling; the value 0.
int32_t reserved_word(const char *spelling);
// "Unknown reserved symbol %s." with the name; releases it; the value 0.
int32_t unknown_reserved_symbol(node_s *name);

// current_attributes starts as the compilation's attributes; each
// attribute's name (a string node, or null) is appended.
void begin_attribute_list(void);
void add_attribute(node_s *name);
node_s *deprecated_attribute(void);

// Inherits: the specifier leaves the inherit's name on the value stack
// until the declaration ends or is abandoned.
int32_t begin_force_resolve(void);
node_s *end_force_resolve(int32_t saved_flags, node_s *specifier);
node_s *inherit_by_string(node_s *name);
node_s *inherit_by_identifier(node_s *identifier);
void declare_inherit(int32_t modifiers, node_s *source, node_s *explicit_name);
void abandon_inherit(node_s *source);

// The module handle_import finds for the name, as a constant node; null
// after its diagnostics.
node_s *find_import_module(vesk_string *name);
void import_by_identifier(node_s *module);
void import_by_string(node_s *name);

extern "C" {
// Defines the constant `name` from the expression's tree.
void define_constant_from_tree(node_s *name, node_s *value);
}

// A constant integer 0 node at the scanner's position, and a node moved to
// a marker's position (the marker is released).
node_s *make_position_marker(void);
node_s *position_at(node_s *n, node_s *marker);

// An abandoned declaration leaves no half-built type behind.
void clear_type_stack(void);
void top_level_error_at_end(void);
void top_level_error_at_semicolon(void);
void top_level_error_at_brace(void);
// "Missing ';'." and "Unexpected end of file.".
void missing_semicolon_at_end(void);
// The message of an unclosed bracket, and "Unexpected end of file.".
void missing_close_at_end(const char *message);

// ---- type syntax
// Pops the finished type, the top entry, into a type node; the stack goes
// back to the parse's own mark, dropping what error recovery abandoned.
node_s *pop_type_into_node(void);
// The top type with the attribute named by the string node (released).
void push_attribute_type(node_s *name);
void push_deprecated_attribute_type(void);
// int(0 .. 2^N - 1) for the bit width's node (released).
void push_bit_width_type(node_s *width);
// int(min .. max) from the bounds' nodes (released).
void push_int_range_from_nodes(node_s *min, node_s *max);
node_s *negate_number_node(node_s *number);
// object(specifier): the specifier leaves its name on the value stack, and
// the program it names is pushed above it; the type takes both off.
void push_resolved_inherit(node_s *specifier);
void push_object_type_from_specifier(void);
// function(args ... : return): the varargs type after the written
// arguments (whether the last one was written without a trailing comma,
// whether ... followed), and the type built from the arguments above the
// mark, the varargs type and the return type.
void push_function_varargs_type(int32_t last_argument_written, int32_t ellipsis);
void finish_function_type(void);
// The type a name in a type position stands for (the node is released).
void push_named_type(node_s *name);

// ---- expressions
// The cast of the value to the type of the type node (released).
node_s *make_cast_from_type_node(node_s *type, node_s *value);
node_s *make_soft_cast_from_type_node(node_s *type, node_s *value);
// [a, b] = value, positioned at the bracket's marker; unless strict types
// are on, the locals of the list count as used.
node_s *assign_to_lvalue_list(node_s *marker, node_s *lvalues, node_s *value);
// A local declared in an lvalue list with the type on the type stack (the
// integer 0 node outside functions).
node_s *declare_lvalue_local(node_s *name);
// a[?i], a[?i..j] and a->?b, positioned at the marker: the access happens
// only when a is true, and a is computed once (a hidden local holds it).
node_s *make_safe_index(node_s *value, node_s *marker, node_s *index);
node_s *make_safe_range(node_s *value, node_s *marker, node_s *low, node_s *high);
node_s *make_safe_arrow(node_s *value, node_s *marker, node_s *name);
// catch: the body runs one catch level deeper; the catch node of it.
void begin_catch(void);
node_s *end_catch(node_s *body);
// gauge: the processor time the body takes, in seconds.
node_s *make_gauge_node(node_s *body);
// typeof: a type node of the expression's type (mixed when it has none);
// the expression is not computed.
node_s *make_typeof_node(node_s *expression);
node_s *make_sscanf_node(node_s *input, node_s *format, node_s *lvalues);
// Releases what an abandoned sscanf parsed; none.
node_s *abandon_sscanf(node_s *input, node_s *format);

// ---- names and string constants
// What a plain name refers to (the name's node is released).
node_s *resolve_plain_identifier(node_s *name);
// a.b: the module a names, indexed with b at compile time.
node_s *index_dotted_name(node_s *module, node_s *name);
// expression.b, positioned at the marker.
node_s *index_module_at(node_s *module, node_s *marker, node_s *name);
// predef::name: the name in the compilation's default module.
node_s *resolve_predef_name(node_s *name);
// .name: the name in the module of the current directory (the integer 0
// node when there is none).
node_s *resolve_current_directory_name(node_s *name);
// 7.8::name: the name as the default module and the resolver of that
// compatibility level give it.
node_s *resolve_versioned_name(node_s *version, node_s *name);
// local::name: the program's own definition of the name, through a local
// reference (never a variable).
node_s *resolve_local_name(node_s *name);
// scope:: forms: the inherit number (-1 for a class itself) of the scope in
// the class found, which is remembered with how many classes out it is.
int32_t find_scope_by_name(node_s *name);
int32_t find_outermost_scope(void);
int32_t find_nested_inherit(int32_t outer, node_s *name);
// scope::name: the name in the inherit or class the scope found.
node_s *resolve_inherited_name(int32_t inherit_number, node_s *name);
// ::name: the name in the direct inherits (an array of all when several
// define it), else a magic name after ::.
node_s *resolve_direct_inherits_name(node_s *name);
// global.name: what the compilation's resolver gives for the name.
node_s *resolve_global_name(node_s *name);
// A string node of static text.
node_s *make_text_node(const char *text);
// Adjacent string pieces as one string node.
node_s *join_string_nodes(node_s *left, node_s *right);
// __func__: the name of the function being compiled.
node_s *current_function_name_node(void);
