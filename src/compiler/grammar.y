/* The grammar of the language: an LALR(1) grammar turned into the parser
   at build time. Sections in order: the program level (inherits, imports,
   constants, modifiers, attributes), functions, variables and lambdas, type
   syntax, blocks and statements, expressions, names and string constants,
   classes, enums and typedefs. The actions call the functions of the
   parse_*.cpp files; each symbol's value is one word (parser_value). */

%define api.pure full
%define api.token.prefix {TOK_}
%define api.value.type {union parser_value}
%define parse.error simple
%param {parse_context *context}
%expect 0

%code requires {
#include "compiler/parser_value.h"
struct parse_context;
}

%code {
#include "compiler/parser_engine.h"
#include "compiler/compiler_messages.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"

/* Stacks of 200 entries at the start of a parse, doubled when full, never
   beyond 1000 entries; the stacks come from the heap. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 1000
#define YYMALLOC parser_stack_alloc
#define YYFREE parser_stack_free
#define YYSTACK_USE_ALLOCA 0

/* The token source sees the recovery state so that it can end a parse that
   recovery would otherwise keep on dropping the repeated end of text. */
#define yylex(value, ctx) next_parser_token(value, ctx, yyerrstatus)
#define yyerror(ctx, message) report_parser_engine_error(ctx, message)
}

/* Tokens: the scanner's numbering (compiler/tokens.h) is translated to this
   grammar's in one table (parse_engine.cpp). */
%token <n> STRING_LITERAL NUMBER_LITERAL IDENTIFIER RESERVED_NAME VERSION_PREFIX BIT_WIDTH
%token <fnum> FLOAT_LITERAL
%token END_OF_INPUT
%token SYM_ARROW SYM_SAFE_ARROW SYM_SAFE_BRACKET SYM_SCOPE SYM_RANGE SYM_ELLIPSIS
%token SYM_INCREMENT SYM_DECREMENT SYM_NOT
%token SYM_EQUAL SYM_NOT_EQUAL SYM_GREATER_EQUAL SYM_LESS_EQUAL
%token SYM_SHIFT_LEFT SYM_SHIFT_RIGHT SYM_LOGICAL_AND SYM_LOGICAL_OR
%token SYM_MULTISET_OPEN SYM_MULTISET_CLOSE
%token SYM_ADD_ASSIGN SYM_AND_ASSIGN SYM_DIVIDE_ASSIGN SYM_MODULO_ASSIGN SYM_MULTIPLY_ASSIGN
%token SYM_OR_ASSIGN SYM_SHIFT_LEFT_ASSIGN SYM_SHIFT_RIGHT_ASSIGN SYM_SUBTRACT_ASSIGN
%token SYM_XOR_ASSIGN
%token KW_ARRAY KW_ATTRIBUTE KW_BREAK KW_CASE KW_CATCH KW_CLASS KW_CONSTANT KW_CONTINUE
%token KW_DEFAULT KW_DEPRECATED KW_DO KW_ELSE KW_ENUM KW_EXTERN KW_FINAL KW_FLOAT KW_FOR
%token KW_FOREACH KW_FUNCTION KW_FUNC_NAME KW_GAUGE KW_GLOBAL KW_IF KW_IMPORT KW_INHERIT
%token KW_INLINE KW_INT KW_LAMBDA KW_LOCAL KW_MAPPING KW_MIXED KW_MULTISET KW_NOMASK
%token KW_OBJECT KW_OPTIONAL KW_PREDEF KW_PRIVATE KW_PROGRAM KW_PROTECTED KW_PUBLIC
%token KW_RETURN KW_SSCANF KW_STATIC KW_STRING KW_SWITCH KW_TYPEDEF KW_TYPEOF KW_VARIANT
%token KW_VOID KW_WHILE

/* Operator precedence, lowest first; assignments and ?: are right-recursive
   rules. */
%left SYM_LOGICAL_OR
%left SYM_LOGICAL_AND
%left '|'
%left '^'
%left '&'
%left SYM_EQUAL SYM_NOT_EQUAL
%left '>' SYM_GREATER_EQUAL '<' SYM_LESS_EQUAL
%left SYM_SHIFT_LEFT SYM_SHIFT_RIGHT
%left '+' '-'
%left '*' '%' '/'
/* A dotted name keeps its dots: a.b is one name, not a module index of a. */
%precedence WHOLE_DOTTED_NAME
%precedence '.'

/* ---- declarations: program level ---- */
%type <number> modifier_block_begin modifiers modifier_list modifier
%type <number> statement_keyword_name reserved_word_name force_resolve_begin optional_comma
%type <n> attribute inherit_source inherit_specifier optional_inherit_name inherit_name
%type <n> initializer_expression open_paren close_paren open_bracket position_marker

/* ---- declarations: type syntax ---- */
%type <n> full_type basic_type_union_node named_type_node cast_prefix soft_cast_prefix
%type <n> range_min range_max
%type <number> function_type_arguments

/* ---- declarations: functions, variables and lambdas ---- */
%code {
#include "compiler/local_scopes.h"
#include "compiler/parse_functions.h"
#include "compiler/parse_statements.h"
#include "compiler/syntax_tree.h"
#include "program/program.h"
#include "types/literal_types.h"
}
%type <n> function_body function_body_block optional_identifier lambda_expression local_function
%type <n> typed_local_function optional_implicit_lambda function_prototype lambda_name
%type <n> name_prefix
%type <number> optional_constant formal_argument_list arguments optional_ellipsis
%type <number> parenthesized_arguments implicit_create_locals variable_before_initializer
%type <number> lambda_prototype local_function_prototype typed_local_function_prototype
%type <number> implicit_lambda_begin discard_function_types lambda_return_any declared_type
%type <scope> function_scope_begin nested_function_scope_begin
/* ---- end ---- */

/* ---- declarations: blocks and statements ---- */
%type <n> block statement_list statement simple_statement expression_statement
%type <n> expression_statement_value comma_expression comma_expression_or_declaration comma_list
%type <n> local_declarator_list named_type_local_declarator_list repeat_declared_type
%type <n> local_declarator named_type_local_declarator local_constant_declaration
%type <n> statement_with_label break_statement continue_statement optional_label
%type <n> default_case_label case_label return_statement if_statement optional_else
%type <n> foreach_statement foreach_lvalues optional_foreach_lvalue foreach_lvalue
%type <n> do_while_statement for_statement optional_condition optional_comma_expression
%type <n> while_statement switch_statement optional_expression
%type <number> block_begin block_level_begin label_begin
%type <number> if_locals foreach_locals for_locals while_locals switch_locals
%type <number> if_block_level foreach_block_level for_block_level while_block_level switch_block_level
%type <state> block_state
/* else binds to the nearest if */
%precedence LOWER_THAN_ELSE
%precedence KW_ELSE
/* ---- end ---- */

/* ---- declarations: classes, enums and typedefs ---- */
%code {
#include "compiler/parse_classes.h"
}
%type <n> class_definition class_body enum_definition optional_enum_initializer defined_name
%type <number> class_begin class_pragmas_begin optional_create_arguments
%type <number> create_argument_list create_arguments expression_class_modifiers
/* class_body_end and enum_values_end stand in front of block_end, which
   reads the node in front of it. */
%type <n> enum_counter_start enum_counter_copy enum_values_end class_body_end
/* ---- end ---- */

/* ---- declarations: expressions ---- */
%type <n> expression conditional_expression binary_expression unary_expression
%type <n> postfix_expression primary_expression call_expression spliceable_expression
%type <n> expression_list_opt expression_list mapping_pairs_opt mapping_pairs mapping_pair
%type <n> range_bound sscanf_expression lvalue lvalue_list more_lvalues
%type <n> typeof_expression catch_expression catch_body gauge_expression
%type <number> assignment_operator

/* ---- declarations: names and string constants ---- */
%type <n> identifier_expression dotted_identifier scoped_name scope_name member_name
%type <number> inherit_scope
%type <n> string_constant string_piece string_expression string_literal_sum
%type <text> keyword_word modifier_word type_word statement_word

%start all_input

%%

/* ---- rules: program level ---- */

all_input:
    declaration_list { YYACCEPT; }
  | declaration_list END_OF_INPUT { YYACCEPT; }
  ;

declaration_list:
    %empty
  | declaration_list declaration
  | declaration_list ';'
  ;

declaration:
    modifiers '{' modifier_block_begin declaration_list close_brace_or_end
      { end_modifier_block($3); }
  | error END_OF_INPUT { top_level_error_at_end(); }
  | error ';' { top_level_error_at_semicolon(); yyerrok; }
  | error '}' { top_level_error_at_brace(); }
  ;

modifier_block_begin:
    %empty { $$ = begin_modifier_block($<number>-1); }
  ;

modifiers:
    modifier_list { $$ = set_current_modifiers($1); }
  ;

modifier_list:
    %empty { $$ = 0; }
  | modifier_list modifier { $$ = $1 | $2; }
  ;

modifier:
    KW_NOMASK { $$ = modifier_nomask(); }
  | KW_FINAL { $$ = 0x24; }
  | KW_STATIC { $$ = modifier_static(); }
  | KW_EXTERN { $$ = 0x300; }
  | KW_OPTIONAL { $$ = 0x100; }
  | KW_PRIVATE { $$ = 0x23; }
  | KW_LOCAL { $$ = 0x20; }
  | KW_INLINE { $$ = 0x20; }
  | KW_PUBLIC { $$ = 0x8; }
  | KW_PROTECTED { $$ = 0x1; }
  | KW_VARIANT { $$ = 0x400; }
  ;

declaration:
    inherit_declaration
  | import_declaration
  | constant_declaration
  ;

attribute_list:
    %empty { begin_attribute_list(); }
  | attribute_list attribute { add_attribute($2); }
  ;

attribute:
    KW_ATTRIBUTE '(' string_expression optional_comma ')' { $$ = $3; }
  | KW_DEPRECATED '(' ')' { $$ = deprecated_attribute(); }
  | KW_DEPRECATED { $$ = deprecated_attribute(); }
  ;

inherit_declaration:
    modifiers KW_INHERIT inherit_source optional_inherit_name ';'
      { declare_inherit($1, $3, $4); }
  | modifiers KW_INHERIT inherit_source error ';' { abandon_inherit($3); yyerrok; }
  | modifiers KW_INHERIT inherit_source error END_OF_INPUT
      { abandon_inherit($3); missing_semicolon_at_end(); }
  | modifiers KW_INHERIT inherit_source error '}' { abandon_inherit($3); my_yyerror("Missing ';'."); }
  | modifiers KW_INHERIT error ';' { yyerrok; }
  | modifiers KW_INHERIT error END_OF_INPUT { missing_semicolon_at_end(); }
  | modifiers KW_INHERIT error '}' { my_yyerror("Missing ';'."); }
  ;

inherit_source:
    force_resolve_begin inherit_specifier { $$ = end_force_resolve($1, $2); }
  ;

force_resolve_begin:
    %empty { $$ = begin_force_resolve(); }
  ;

inherit_specifier:
    string_expression { $$ = inherit_by_string($1); }
  | dotted_identifier { $$ = inherit_by_identifier($1); }
  ;

optional_inherit_name:
    ':' inherit_name { $$ = $2; }
  | ':' reserved_word_name { $$ = nullptr; }
  | ':' error { $$ = nullptr; }
  | %empty { $$ = nullptr; }
  ;

inherit_name:
    IDENTIFIER
  | string_literal_sum
  ;

import_declaration:
    KW_IMPORT dotted_identifier ';' { import_by_identifier($2); }
  | KW_IMPORT string_constant ';' { import_by_string($2); }
  | KW_IMPORT error ';' { yyerrok; }
  | KW_IMPORT error END_OF_INPUT { missing_semicolon_at_end(); }
  | KW_IMPORT error '}' { my_yyerror("Missing ';'."); }
  ;

constant_declaration:
    modifiers KW_CONSTANT constant_list ';'
  | modifiers KW_CONSTANT error ';' { yyerrok; }
  | modifiers KW_CONSTANT error END_OF_INPUT { missing_semicolon_at_end(); }
  | modifiers KW_CONSTANT error '}' { my_yyerror("Missing ';'."); }
  ;

constant_list:
    constant_definition
  | constant_list ',' constant_definition
  ;

constant_definition:
    IDENTIFIER '=' initializer_expression { define_constant_from_tree($1, $3); }
  | reserved_word_name '=' initializer_expression { release_node($3); }
  | error '=' initializer_expression { release_node($3); }
  ;

initializer_expression:
    expression
  | END_OF_INPUT { my_yyerror("Unexpected end of file."); $$ = nullptr; }
  | error { $$ = nullptr; }
  ;

open_paren:
    '(' { $$ = make_position_marker(); }
  ;

close_paren:
    ')' { $$ = make_position_marker(); }
  | %empty { my_yyerror("Missing ')'."); $$ = make_position_marker(); }
  ;

open_bracket:
    '[' { $$ = make_position_marker(); }
  ;

position_marker:
    %empty { $$ = make_position_marker(); }
  ;

close_bracket:
    ']'
  | %empty { my_yyerror("Missing ']'."); }
  ;

close_brace_or_missing:
    '}'
  | %empty { my_yyerror("Missing '}'."); }
  ;

close_brace_or_end:
    '}'
  | END_OF_INPUT { my_yyerror("Missing '}'."); }
  ;

semicolon:
    ';'
  | END_OF_INPUT { missing_semicolon_at_end(); }
  ;

colon:
    ':'
  | ';' { my_yyerror("Missing ':'."); }
  | '}' { my_yyerror("Missing ':'."); }
  | END_OF_INPUT { my_yyerror("Missing ':'."); my_yyerror("Unexpected end of file."); }
  ;

optional_comma:
    %empty { $$ = 0; }
  | ',' { $$ = 1; }
  ;

statement_keyword_name:
    KW_INLINE { $$ = reserved_word("inline"); }
  | KW_LOCAL { $$ = reserved_word("local"); }
  | KW_NOMASK { $$ = reserved_word("nomask"); }
  | KW_PREDEF { $$ = reserved_word("predef"); }
  | KW_PRIVATE { $$ = reserved_word("private"); }
  | KW_PROTECTED { $$ = reserved_word("protected"); }
  | KW_PUBLIC { $$ = reserved_word("public"); }
  | KW_OPTIONAL { $$ = reserved_word("optional"); }
  | KW_VARIANT { $$ = reserved_word("variant"); }
  | KW_STATIC { $$ = reserved_word("static"); }
  | KW_EXTERN { $$ = reserved_word("extern"); }
  | KW_FINAL { $$ = reserved_word("final"); }
  | KW_DO { $$ = reserved_word("do"); }
  | KW_ELSE { my_yyerror("else without if."); $$ = 0; }
  | KW_RETURN { $$ = reserved_word("return"); }
  | KW_IMPORT { $$ = reserved_word("import"); }
  | KW_INHERIT { $$ = reserved_word("inherit"); }
  | KW_CATCH { $$ = reserved_word("catch"); }
  | KW_GAUGE { $$ = reserved_word("gauge"); }
  | KW_LAMBDA { $$ = reserved_word("lambda"); }
  | KW_SSCANF { $$ = reserved_word("sscanf"); }
  | KW_SWITCH { $$ = reserved_word("switch"); }
  | KW_TYPEOF { $$ = reserved_word("typeof"); }
  | KW_BREAK { $$ = reserved_word("break"); }
  | KW_CASE { $$ = reserved_word("case"); }
  | KW_CONTINUE { $$ = reserved_word("continue"); }
  | KW_DEFAULT { $$ = reserved_word("default"); }
  | KW_FOR { $$ = reserved_word("for"); }
  | KW_FOREACH { $$ = reserved_word("foreach"); }
  | KW_IF { $$ = reserved_word("if"); }
  ;

reserved_word_name:
    statement_keyword_name
  | KW_ARRAY { $$ = reserved_word("array"); }
  | KW_ATTRIBUTE { $$ = reserved_word("__attribute__"); }
  | KW_CLASS { $$ = reserved_word("class"); }
  | KW_DEPRECATED { $$ = reserved_word("__deprecated__"); }
  | KW_ENUM { $$ = reserved_word("enum"); }
  | KW_FLOAT { $$ = reserved_word("float"); }
  | KW_FUNCTION { $$ = reserved_word("function"); }
  | KW_FUNC_NAME { $$ = reserved_word("__FUNCTION__"); }
  | KW_INT { $$ = reserved_word("int"); }
  | KW_MAPPING { $$ = reserved_word("mapping"); }
  | KW_MIXED { $$ = reserved_word("mixed"); }
  | KW_MULTISET { $$ = reserved_word("multiset"); }
  | KW_OBJECT { $$ = reserved_word("object"); }
  | KW_PROGRAM { $$ = reserved_word("program"); }
  | KW_STRING { $$ = reserved_word("string"); }
  | KW_TYPEDEF { $$ = reserved_word("typedef"); }
  | KW_VOID { $$ = reserved_word("void"); }
  | RESERVED_NAME { $$ = unknown_reserved_symbol($1); }
  ;

/* ---- rules: functions, variables and lambdas ---- */
declaration:
    modifiers attribute_list declared_type optional_constant name_prefix IDENTIFIER
      function_scope_begin '(' implicit_create_locals formal_argument_list close_paren
      function_prototype function_body
      { finish_function_definition($6, $1, $9, $10, $11, $12, $13); }
  | modifiers attribute_list declared_type optional_constant name_prefix IDENTIFIER
      function_scope_begin error
      { abandon_function_definition($6); }
  | modifiers attribute_list declared_type optional_constant name_prefix reserved_word_name
      discard_function_types '(' formal_argument_list ')' function_body
      { release_node($11); }
  | modifiers attribute_list declared_type optional_constant variable_list ';'
  ;

/* The variable rules come before the function rules: where a name may
   begin either, the variable's reduction is the default, so that a
   declaration cut short at the end of the text is reported as one. */
variable_list:
    variable_definition
  | variable_list ',' variable_definition
  ;

variable_definition:
    name_prefix IDENTIFIER { define_global_variable($2); }
  | name_prefix reserved_word_name
  | name_prefix IDENTIFIER '=' variable_before_initializer expression
      { add_variable_initializer($4, $5); release_node($2); }
  | name_prefix IDENTIFIER '=' error { release_node($2); }
  | name_prefix IDENTIFIER '=' END_OF_INPUT
      { my_yyerror("Unexpected end of file in variable definition."); release_node($2); }
  | name_prefix reserved_word_name '=' expression { release_node($4); }
  ;

variable_before_initializer:
    %empty { $$ = define_initialized_variable($<n>-1); }
  ;

declared_type:
    full_type { set_declared_type($1); $$ = 0; }
  ;

optional_constant:
    %empty { $$ = INITIAL_SCOPE_OPT_FLAGS; }
  | KW_CONSTANT { $$ = 0; }
  ;

name_prefix:
    %empty { $$ = nullptr; }
  ;

function_scope_begin:
    %empty { $$ = begin_function_scope(); }
  ;

implicit_create_locals:
    %empty { $$ = declare_implicit_create_locals($<n>-2); }
  ;

function_prototype:
    %empty { $$ = define_function_prototype($<n>-5, $<number>-7, $<number>-2); }
  ;

discard_function_types:
    %empty { clear_type_stack(); $$ = 0; }
  ;

function_body:
    block { $$ = append_return_zero($1); }
  | ';' { $$ = nullptr; }
  | END_OF_INPUT { my_yyerror("Expected ';'."); $$ = nullptr; }
  | error { $$ = nullptr; }
  ;

function_body_block:
    block
  | error { $$ = nullptr; }
  | END_OF_INPUT { my_yyerror("Unexpected end of file."); $$ = nullptr; }
  ;

formal_argument_list:
    optional_comma { $$ = 0; }
  | arguments optional_comma { $$ = $1; }
  ;

arguments:
    argument { $$ = 1; }
  | arguments ',' argument { $$ = $1 + 1; }
  | arguments ':' argument { my_yyerror("Unexpected ':' in argument list."); $$ = $1 + 1; }
  ;

argument:
    type optional_ellipsis optional_identifier { declare_argument($2, $3); }
  ;

optional_ellipsis:
    SYM_ELLIPSIS { $$ = 1; }
  | SYM_RANGE { my_yyerror("Range indicator ('..') where elipsis ('...') expected."); $$ = 1; }
  | %empty { $$ = 0; }
  ;

optional_identifier:
    IDENTIFIER
  | reserved_word_name { $$ = nullptr; }
  | %empty { $$ = nullptr; }
  ;

parenthesized_arguments:
    '(' formal_argument_list close_paren { release_node($3); $$ = $2; }
  ;

lambda_expression:
    KW_LAMBDA position_marker lambda_name nested_function_scope_begin lambda_return_any
      parenthesized_arguments lambda_prototype function_body_block
      { $$ = finish_lambda($2, $3, $7, $8); }
  | KW_LAMBDA position_marker lambda_name nested_function_scope_begin error
      { release_node($3); $$ = abandon_nested_function($2); }
  ;

lambda_name:
    %empty { $$ = make_lambda_name(); }
  ;

nested_function_scope_begin:
    %empty { $$ = begin_nested_function_scope(); }
  ;

lambda_return_any:
    %empty { set_return_type_any(); $$ = 0; }
  ;

lambda_prototype:
    %empty { $$ = define_lambda_prototype($<n>-3); }
  ;

local_function:
    IDENTIFIER nested_function_scope_begin parenthesized_arguments local_function_prototype
      function_body_block
      { $$ = finish_local_function($1, $4, $5); }
  | IDENTIFIER nested_function_scope_begin error
      { release_node($1); $$ = abandon_nested_function(nullptr); }
  ;

local_function_prototype:
    %empty { $$ = define_local_function_prototype($<n>-3, $<n>-2); }
  ;

typed_local_function:
    name_prefix IDENTIFIER nested_function_scope_begin parenthesized_arguments
      typed_local_function_prototype function_body_block
      { $$ = finish_local_function($2, $5, $6); }
  | name_prefix IDENTIFIER nested_function_scope_begin error
      { release_node($2); $$ = abandon_nested_function(nullptr); }
  ;

typed_local_function_prototype:
    %empty { $$ = define_local_function_prototype($<n>-4, $<n>-2); }
  ;

optional_implicit_lambda:
    %empty { $$ = nullptr; }
  | '{' position_marker nested_function_scope_begin implicit_lambda_begin statement_list block_end
      { $$ = finish_implicit_lambda($2, $<number>1, $4, $5); }
  ;

implicit_lambda_begin:
    %empty { $<number>-2 = used_module_count(); $$ = begin_implicit_lambda(); }
  ;

primary_expression:
    lambda_expression
  ;
/* ---- end ---- */

/* ---- rules: type syntax ---- */

full_type:
    type { $$ = pop_type_into_node(); }
  ;

basic_type_union_node:
    basic_type_union { $$ = pop_type_into_node(); }
  ;

named_type_node:
    named_type { $$ = pop_type_into_node(); }
  ;

cast_prefix:
    open_paren basic_type_union ')' { $$ = position_at(pop_type_into_node(), $1); }
  ;

soft_cast_prefix:
    open_bracket basic_type_union ']' { $$ = position_at(pop_type_into_node(), $1); }
  ;

lvalue_type:
    basic_type_union
  | named_type
  ;

type:
    type '|' type_term { push_type(T_OR); }
  | type_term
  ;

basic_type_union:
    basic_type_union '|' type_term { push_type(T_OR); }
  | basic_type
  ;

type_term:
    basic_type
  | named_type
  ;

basic_type:
    KW_FLOAT { push_type(T_FLOAT); }
  | KW_VOID { push_type(T_VOID); }
  | KW_MIXED { push_type(T_MIXED); }
  | KW_STRING string_range_spec { push_type(T_STRING); }
  | KW_INT int_range_spec
  | KW_MAPPING mapping_spec
  | KW_FUNCTION function_spec
  | KW_OBJECT object_spec
  | KW_PROGRAM program_spec { push_type(T_PROGRAM); }
  | KW_ARRAY element_type_spec { push_type(T_ARRAY); }
  | KW_MULTISET element_type_spec { push_type(T_MULTISET); }
  | KW_ATTRIBUTE '(' string_expression ',' type ')' { push_attribute_type($3); }
  | KW_ATTRIBUTE '(' string_expression error ')' { push_type(T_MIXED); push_attribute_type($3); }
  | KW_ATTRIBUTE error { push_type(T_MIXED); }
  | KW_DEPRECATED '(' type ')' { push_deprecated_attribute_type(); }
  | KW_DEPRECATED '(' error ')' { push_type(T_MIXED); push_deprecated_attribute_type(); }
  ;

named_type:
    dotted_identifier { push_named_type($1); }
  ;

int_range_spec:
    %empty { push_int_range_type(MIN_INT_TYPE, MAX_INT_TYPE); }
  | '(' BIT_WIDTH ')' { push_bit_width_type($2); }
  | '(' range_min range_dots range_max ')' { push_int_range_from_nodes($2, $4); }
  | '(' error ')'
      { push_int_range_type(MIN_INT_TYPE, MAX_INT_TYPE); my_yyerror("Expected integer range."); }
  ;

range_min:
    %empty { $$ = make_int_node(MIN_INT_TYPE); }
  | NUMBER_LITERAL
  | '-' NUMBER_LITERAL { $$ = negate_number_node($2); }
  ;

range_max:
    %empty { $$ = make_int_node(MAX_INT_TYPE); }
  | NUMBER_LITERAL
  | '-' NUMBER_LITERAL { $$ = negate_number_node($2); }
  ;

range_dots:
    SYM_RANGE
  | SYM_ELLIPSIS { my_yyerror("Elipsis ('...') where range indicator ('..') expected."); }
  ;

string_range_spec:
    int_range_spec
  ;

object_spec:
    %empty { push_object_type_node(0, 0); }
  | object_spec_begin '(' program_specifier ')' { push_object_type_from_specifier(); }
  ;

object_spec_begin:
    %empty
  ;

program_spec:
    %empty { push_object_type_node(0, 0); }
  | '(' type ')'
  | '(' error ')' { push_object_type_node(0, 0); my_yyerror("Invalid program subtype."); }
  ;

function_spec:
    %empty { push_existing_type(function_type_string); }
  | '(' function_type_begin function_type_arguments optional_ellipsis ':' function_type_varargs type ')'
      { finish_function_type(); }
  ;

function_type_begin:
    %empty { push_type_mark(); }
  ;

function_type_arguments:
    optional_comma { $$ = 0; }
  | function_type_argument_list optional_comma { $$ = !$2; }
  ;

function_type_argument_list:
    type
  | function_type_argument_list ',' function_type_separator type
  ;

function_type_separator:
    %empty
  ;

/* Reads the argument count's and the ellipsis' slots to its left. */
function_type_varargs:
    %empty { push_function_varargs_type($<number>-2, $<number>-1); }
  ;

element_type_spec:
    '(' type ')'
  | %empty { push_type(T_MIXED); }
  ;

mapping_spec:
    '(' mapping_spec_mark1 type ':' mapping_spec_mark2 type mapping_spec_mark3 ')'
  | %empty { push_existing_type(mapping_type_string); }
  ;

mapping_spec_mark1:
    %empty
  ;

mapping_spec_mark2:
    %empty
  ;

mapping_spec_mark3:
    %empty { push_reverse_type(T_MAPPING); }
  ;

program_specifier:
    inherit_specifier { push_resolved_inherit($1); }
  ;

/* ---- rules: blocks and statements ---- */
block:
    '{' block_begin position_marker block_level_begin block_state statement_list block_end
      { $$ = end_block($<number>1, $2, $3, $4, $5, $6); }
  ;

block_begin:
    %empty { $<number>0 = used_module_count(); $$ = current_locals(); }
  ;

block_level_begin:
    %empty { $$ = begin_block_level($<number>-1); }
  ;

block_state:
    %empty { $$ = Vesk_compiler; }
  ;

block_end:
    '}'
  | END_OF_INPUT { report_unclosed_block($<n>0); }
  ;

statement_list:
    %empty { $$ = nullptr; }
  | statement_list statement { $$ = append_statement($1, $2); }
  ;

statement:
    simple_statement { clear_loop_mark(); $$ = $1; }
  | while_statement
  | do_while_statement
  | for_statement
  | foreach_statement
  | switch_statement
  | case_label
  | default_case_label
  | statement_with_label
  ;

simple_statement:
    expression_statement
  | import_declaration { $$ = nullptr; }
  | if_statement
  | return_statement
  | local_constant_declaration
  | block
  | break_statement semicolon
  | continue_statement semicolon
  | ';' { $$ = nullptr; }
  | error ';' { clear_type_stack(); $$ = nullptr; yyerrok; }
  | error END_OF_INPUT
      { clear_type_stack(); my_yyerror("Missing ';'."); my_yyerror("Unexpected end of file."); $$ = nullptr; }
  | error '}' { clear_type_stack(); my_yyerror("Missing ';'."); $$ = nullptr; }
  ;

expression_statement:
    expression_statement_value semicolon
  ;

expression_statement_value:
    comma_expression_or_declaration { $$ = cast_to_void($1); }
  ;

comma_expression:
    comma_expression_or_declaration
  | error { $$ = nullptr; }
  ;

comma_expression_or_declaration:
    comma_list
  | basic_type_union_node local_declarator_list { $$ = $2; release_node($1); }
  | named_type_node named_type_local_declarator_list { $$ = $2; release_node($1); }
  | named_type_node local_function { $$ = $2; release_node($1); }
  | basic_type_union_node typed_local_function { $$ = $2; release_node($1); }
  ;

comma_list:
    expression
  | comma_list ',' expression { $$ = make_node(F_COMMA_EXPR, cast_to_void($1), $3); }
  ;

local_declarator_list:
    local_declarator
  | local_declarator_list ',' repeat_declared_type local_declarator
      { $$ = make_node(F_COMMA_EXPR, cast_to_void($1), $4); release_node($3); }
  ;

named_type_local_declarator_list:
    named_type_local_declarator
  | named_type_local_declarator_list ',' repeat_declared_type local_declarator
      { $$ = make_node(F_COMMA_EXPR, cast_to_void($1), $4); release_node($3); }
  ;

repeat_declared_type:
    %empty { $$ = share_node($<n>-2); }
  ;

local_declarator:
    name_prefix IDENTIFIER { $$ = declare_local($<n>0, $2, nullptr); }
  | name_prefix reserved_word_name { $$ = nullptr; }
  | name_prefix IDENTIFIER '=' expression { $$ = declare_local($<n>0, $2, $4); }
  | name_prefix reserved_word_name '=' expression { release_node($4); $$ = nullptr; }
  | name_prefix IDENTIFIER '=' error { release_node($2); $$ = nullptr; }
  | name_prefix IDENTIFIER '=' END_OF_INPUT
      { my_yyerror("Unexpected end of file in local variable definition."); release_node($2); $$ = nullptr; }
  ;

named_type_local_declarator:
    IDENTIFIER { $$ = declare_local($<n>0, $1, nullptr); }
  | IDENTIFIER '=' initializer_expression { $$ = declare_local($<n>0, $1, $3); }
  | reserved_word_name { $$ = nullptr; }
  | reserved_word_name '=' initializer_expression { $$ = $3; }
  ;

local_constant_declaration:
    KW_CONSTANT local_constant_list ';' { $$ = nullptr; }
  | KW_CONSTANT error ';' { $$ = nullptr; yyerrok; }
  | KW_CONSTANT error END_OF_INPUT
      { my_yyerror("Missing ';'."); my_yyerror("Unexpected end of file."); $$ = nullptr; }
  | KW_CONSTANT error '}' { my_yyerror("Missing ';'."); $$ = nullptr; }
  ;

local_constant_list:
    local_constant_definition
  | local_constant_list ',' local_constant_definition
  ;

local_constant_definition:
    IDENTIFIER '=' initializer_expression { declare_local_constant($1, $3); }
  | reserved_word_name '=' initializer_expression { release_node($3); }
  | error '=' initializer_expression { release_node($3); }
  ;

statement_with_label:
    IDENTIFIER label_begin ':' statement { $$ = make_labelled_statement($1, $4); }
  ;

label_begin:
    %empty { clear_loop_mark(); $$ = 0; }
  ;

break_statement:
    KW_BREAK optional_label { $$ = make_node(F_BREAK, $2, nullptr); }
  ;

continue_statement:
    KW_CONTINUE optional_label { $$ = make_node(F_CONTINUE, $2, nullptr); }
  ;

optional_label:
    IDENTIFIER
  | %empty { $$ = nullptr; }
  ;

default_case_label:
    KW_DEFAULT ':' { $$ = make_node(F_DEFAULT, nullptr, nullptr); }
  | KW_DEFAULT { my_yyerror("Expected ':' after default."); $$ = make_node(F_DEFAULT, nullptr, nullptr); }
  ;

case_label:
    KW_CASE comma_expression colon { $$ = make_node(F_CASE, $2, nullptr); }
  | KW_CASE comma_expression range_dots optional_expression colon
      { $$ = make_node(F_CASE_RANGE, $2, $4); }
  | KW_CASE range_dots comma_expression colon { $$ = make_node(F_CASE_RANGE, nullptr, $3); }
  ;

return_statement:
    KW_RETURN semicolon { $$ = make_bare_return_statement(); }
  | KW_RETURN comma_expression semicolon { $$ = make_return_statement($2); }
  ;

if_statement:
    KW_IF if_locals position_marker if_block_level '(' comma_expression close_paren_before_statement
      statement optional_else
      { $$ = make_if_statement($3, $6, $8, $9, $2, $4); }
  ;

if_locals:
    %empty { $$ = current_locals(); }
  ;

if_block_level:
    %empty { $$ = begin_header_level($<number>-1); }
  ;

optional_else:
    %empty %prec LOWER_THAN_ELSE { $$ = nullptr; }
  | KW_ELSE statement { $$ = $2; }
  ;

close_paren_before_statement:
    ')'
  | '}' { my_yyerror("Missing ')'."); }
  | END_OF_INPUT { my_yyerror("Missing ')'."); my_yyerror("Unexpected end of file."); }
  ;

foreach_statement:
    KW_FOREACH foreach_locals position_marker foreach_block_level '(' expression foreach_lvalues
      close_paren_before_statement statement
      { $$ = make_foreach_statement($3, $6, $7, $9, $2, $4); }
  ;

foreach_locals:
    %empty { $$ = current_locals(); }
  ;

foreach_block_level:
    %empty { $$ = begin_header_level($<number>-1); }
  ;

foreach_lvalues:
    ',' foreach_lvalue { $$ = $2; }
  | ';' optional_foreach_lvalue ';' optional_foreach_lvalue
      { $$ = $2 || $4 ? make_node(F_COLON, $2, $4) : nullptr; }
  ;

optional_foreach_lvalue:
    %empty { $$ = nullptr; }
  | foreach_lvalue
  ;

foreach_lvalue:
    lvalue { $$ = foreach_target($1); }
  | error { $$ = nullptr; }
  ;

do_while_statement:
    KW_DO position_marker statement KW_WHILE '(' comma_expression close_paren_before_statement
      semicolon
      { $$ = make_do_while_statement($2, $3, $6); }
  | KW_DO position_marker statement KW_WHILE END_OF_INPUT
      { my_yyerror("Missing '(' in do-while loop."); my_yyerror("Unexpected end of file.");
        release_node($2); release_node($3); $$ = nullptr; }
  | KW_DO position_marker statement END_OF_INPUT
      { my_yyerror("Missing 'while' in do-while loop."); my_yyerror("Unexpected end of file.");
        release_node($2); release_node($3); $$ = nullptr; }
  ;

for_statement:
    KW_FOR for_locals position_marker for_block_level '(' optional_comma_expression semicolon
      optional_condition semicolon optional_comma_expression close_paren_before_statement statement
      { $$ = make_for_statement($3, $6, $8, $10, $12, $2, $4); }
  ;

for_locals:
    %empty { $$ = current_locals(); }
  ;

for_block_level:
    %empty { $$ = begin_header_level($<number>-1); }
  ;

optional_condition:
    %empty { $$ = make_int_node(1); }
  | comma_expression
  ;

optional_comma_expression:
    %empty { $$ = nullptr; }
  | comma_expression { $$ = cast_to_void($1); }
  ;

while_statement:
    KW_WHILE while_locals position_marker while_block_level '(' comma_expression
      close_paren_before_statement statement
      { $$ = make_while_statement($3, $6, $8, $2, $4); }
  ;

while_locals:
    %empty { $$ = current_locals(); }
  ;

while_block_level:
    %empty { $$ = begin_header_level($<number>-1); }
  ;

switch_statement:
    KW_SWITCH switch_locals position_marker switch_block_level '(' comma_expression
      close_paren_before_statement statement
      { $$ = make_switch_statement($3, $6, $8, $2, $4); }
  ;

switch_locals:
    %empty { $$ = current_locals(); }
  ;

switch_block_level:
    %empty { $$ = begin_header_level($<number>-1); }
  ;

optional_expression:
    %empty { $$ = nullptr; }
  | comma_expression
  ;
/* ---- end ---- */

/* ---- rules: expressions ---- */

expression:
    conditional_expression
  | primary_expression '=' expression { $$ = make_node(F_ASSIGN, $3, $1); }
  | primary_expression '=' error { $$ = $1; clear_type_stack(); yyerrok; }
  | primary_expression assignment_operator error { $$ = $1; clear_type_stack(); yyerrok; }
  | statement_keyword_name '=' expression { $$ = $3; }
  | statement_keyword_name assignment_operator expression { $$ = $3; }
  | open_bracket lvalue_list ']' '=' expression { $$ = assign_to_lvalue_list($1, $2, $5); }
  | primary_expression assignment_operator expression { $$ = make_node($2, $1, $3); }
  | open_bracket lvalue_list ']' assignment_operator expression
      { $$ = position_at(make_node($4, make_node(F_ARRAY_LVALUE, $2, nullptr), $5), $1); }
  | open_bracket lvalue_list ']' error { release_node($1); $$ = $2; clear_type_stack(); yyerrok; }
  ;

assignment_operator:
    SYM_AND_ASSIGN { $$ = F_AND_EQ; }
  | SYM_OR_ASSIGN { $$ = F_OR_EQ; }
  | SYM_XOR_ASSIGN { $$ = F_XOR_EQ; }
  | SYM_SHIFT_LEFT_ASSIGN { $$ = F_LSH_EQ; }
  | SYM_SHIFT_RIGHT_ASSIGN { $$ = F_RSH_EQ; }
  | SYM_ADD_ASSIGN { $$ = F_ADD_EQ; }
  | SYM_SUBTRACT_ASSIGN { $$ = F_SUB_EQ; }
  | SYM_MULTIPLY_ASSIGN { $$ = F_MULT_EQ; }
  | SYM_MODULO_ASSIGN { $$ = F_MOD_EQ; }
  | SYM_DIVIDE_ASSIGN { $$ = F_DIV_EQ; }
  ;

conditional_expression:
    binary_expression
  | binary_expression '?' conditional_expression ':' conditional_expression
      { $$ = make_node(F_QUESTION, $1, make_node(F_COLON, $3, $5)); }
  ;

binary_expression:
    unary_expression
  | binary_expression SYM_LOGICAL_OR binary_expression { $$ = make_node(F_LOR, $1, $3); }
  | binary_expression SYM_LOGICAL_AND binary_expression { $$ = make_node(F_LAND, $1, $3); }
  | binary_expression '|' binary_expression { $$ = make_operator_call_node("`|", $1, $3); }
  | binary_expression '^' binary_expression { $$ = make_operator_call_node("`^", $1, $3); }
  | binary_expression '&' binary_expression { $$ = make_operator_call_node("`&", $1, $3); }
  | binary_expression SYM_EQUAL binary_expression { $$ = make_operator_call_node("`==", $1, $3); }
  | binary_expression SYM_NOT_EQUAL binary_expression { $$ = make_operator_call_node("`!=", $1, $3); }
  | binary_expression '>' binary_expression { $$ = make_operator_call_node("`>", $1, $3); }
  | binary_expression SYM_GREATER_EQUAL binary_expression { $$ = make_operator_call_node("`>=", $1, $3); }
  | binary_expression '<' binary_expression { $$ = make_operator_call_node("`<", $1, $3); }
  | binary_expression SYM_LESS_EQUAL binary_expression { $$ = make_operator_call_node("`<=", $1, $3); }
  | binary_expression SYM_SHIFT_LEFT binary_expression { $$ = make_operator_call_node("`<<", $1, $3); }
  | binary_expression SYM_SHIFT_RIGHT binary_expression { $$ = make_operator_call_node("`>>", $1, $3); }
  | binary_expression '+' binary_expression { $$ = make_operator_call_node("`+", $1, $3); }
  | binary_expression '-' binary_expression { $$ = make_operator_call_node("`-", $1, $3); }
  | binary_expression '*' binary_expression { $$ = make_operator_call_node("`*", $1, $3); }
  | binary_expression '%' binary_expression { $$ = make_operator_call_node("`%", $1, $3); }
  | binary_expression '/' binary_expression { $$ = make_operator_call_node("`/", $1, $3); }
  | binary_expression SYM_LOGICAL_OR error
  | binary_expression SYM_LOGICAL_AND error
  | binary_expression '|' error
  | binary_expression '^' error
  | binary_expression '&' error
  | binary_expression SYM_EQUAL error
  | binary_expression SYM_NOT_EQUAL error
  | binary_expression '>' error
  | binary_expression SYM_GREATER_EQUAL error
  | binary_expression '<' error
  | binary_expression SYM_LESS_EQUAL error
  | binary_expression SYM_SHIFT_LEFT error
  | binary_expression SYM_SHIFT_RIGHT error
  | binary_expression '+' error
  | binary_expression '-' error
  | binary_expression '*' error
  | binary_expression '%' error
  | binary_expression '/' error
  ;

unary_expression:
    postfix_expression
  | cast_prefix unary_expression { $$ = make_cast_from_type_node($1, $2); }
  | soft_cast_prefix unary_expression { $$ = make_soft_cast_from_type_node($1, $2); }
  | SYM_INCREMENT primary_expression { $$ = make_node(F_INC, $2, nullptr); }
  | SYM_DECREMENT primary_expression { $$ = make_node(F_DEC, $2, nullptr); }
  | SYM_NOT unary_expression { $$ = make_operator_call_node("`!", $2, nullptr); }
  | '~' unary_expression { $$ = make_operator_call_node("`~", $2, nullptr); }
  | '-' unary_expression { $$ = make_operator_call_node("`-", $2, nullptr); }
  ;

postfix_expression:
    primary_expression
  | primary_expression SYM_INCREMENT { $$ = make_node(F_POST_INC, $1, nullptr); }
  | primary_expression SYM_DECREMENT { $$ = make_node(F_POST_DEC, $1, nullptr); }
  ;

spliceable_expression:
    expression
  | '@' expression { $$ = make_node(F_PUSH_ARRAY, $2, nullptr); }
  ;

expression_list_opt:
    %empty { $$ = nullptr; }
  | expression_list optional_comma
  ;

expression_list:
    spliceable_expression
  | expression_list ',' spliceable_expression { $$ = make_node(F_ARG_LIST, $1, $3); }
  ;

mapping_pairs_opt:
    %empty { $$ = nullptr; }
  | mapping_pairs optional_comma
  ;

mapping_pairs:
    mapping_pair
  | mapping_pairs ',' mapping_pair { $$ = make_node(F_ARG_LIST, $1, $3); }
  | mapping_pairs ',' error
  ;

mapping_pair:
    expression colon expression { $$ = make_node(F_ARG_LIST, $1, $3); }
  | expression colon error { release_node($1); $$ = nullptr; }
  ;

call_expression:
    primary_expression open_paren expression_list_opt ')' optional_implicit_lambda
      { $$ = position_at(make_apply_node($1, make_node(F_ARG_LIST, $3, $5)), $2); }
  | primary_expression open_paren error ')' optional_implicit_lambda
      { $$ = position_at(make_apply_node($1, make_node(F_ARG_LIST, nullptr, $5)), $2); yyerrok; }
  | primary_expression open_paren error END_OF_INPUT
      { missing_close_at_end("Missing ')'."); $$ = position_at(make_apply_node($1, nullptr), $2); }
  | primary_expression open_paren error ';'
      { my_yyerror("Missing ')'."); $$ = position_at(make_apply_node($1, nullptr), $2); }
  | primary_expression open_paren error '}'
      { my_yyerror("Missing ')'."); $$ = position_at(make_apply_node($1, nullptr), $2); }
  ;


primary_expression:
    string_constant
  | NUMBER_LITERAL
  | FLOAT_LITERAL { $$ = make_float_node($1); }
  | sscanf_expression
  | identifier_expression
  | call_expression
  | primary_expression open_bracket '*' ']'
      { $$ = position_at(make_node(F_AUTO_MAP_MARKER, $1, nullptr), $2); }
  | primary_expression open_bracket expression ']'
      { $$ = position_at(make_node(F_INDEX, $1, $3), $2); }
  | primary_expression open_bracket range_bound range_dots range_bound ']'
      { $$ = position_at(make_node(F_RANGE, $1, make_node(F_COLON, $3, $5)), $2); }
  | primary_expression open_bracket error ']' { $$ = $1; release_node($2); yyerrok; }
  | primary_expression open_bracket error END_OF_INPUT
      { $$ = $1; release_node($2); missing_close_at_end("Missing ']'."); }
  | primary_expression open_bracket error ';' { $$ = $1; release_node($2); my_yyerror("Missing ']'."); }
  | primary_expression open_bracket error '}' { $$ = $1; release_node($2); my_yyerror("Missing ']'."); }
  | primary_expression open_bracket error ')' { $$ = $1; release_node($2); my_yyerror("Missing ']'."); }
  | catch_expression
  | gauge_expression
  | open_paren comma_list ')' { $$ = position_at($2, $1); }
  | open_paren '{' expression_list_opt close_brace_or_missing ')'
      { $$ = position_at(make_efun_call_node("aggregate", $3), $1); }
  | open_paren open_bracket mapping_pairs_opt close_bracket ')'
      { release_node($2); $$ = position_at(make_efun_call_node("aggregate_mapping", $3), $1); }
  | SYM_MULTISET_OPEN position_marker expression_list_opt SYM_MULTISET_CLOSE
      { $$ = position_at(make_efun_call_node("aggregate_multiset", $3), $2); }
  | SYM_MULTISET_OPEN position_marker expression_list_opt ')'
      { my_yyerror("Missing '>'."); $$ = position_at(make_efun_call_node("aggregate_multiset", $3), $2); }
  | open_paren error ')' { $$ = $1; yyerrok; }
  | open_paren error END_OF_INPUT { $$ = $1; missing_close_at_end("Missing ')'."); }
  | open_paren error ';' { $$ = $1; my_yyerror("Missing ')'."); }
  | open_paren error '}' { $$ = $1; my_yyerror("Missing ')'."); }
  | SYM_MULTISET_OPEN position_marker error SYM_MULTISET_CLOSE { $$ = $2; yyerrok; }
  | SYM_MULTISET_OPEN position_marker error ')' { $$ = $2; my_yyerror("Missing '>'."); yyerrok; }
  | SYM_MULTISET_OPEN position_marker error END_OF_INPUT
      { $$ = $2; missing_close_at_end("Missing '>)'."); }
  | SYM_MULTISET_OPEN position_marker error ';' { $$ = $2; my_yyerror("Missing '>)'."); }
  | SYM_MULTISET_OPEN position_marker error '}' { $$ = $2; my_yyerror("Missing '>)'."); }
  | primary_expression SYM_SAFE_BRACKET position_marker expression ']'
      { $$ = make_safe_index($1, $3, $4); }
  | primary_expression SYM_SAFE_BRACKET position_marker range_bound range_dots range_bound ']'
      { $$ = make_safe_range($1, $3, $4, $6); }
  | primary_expression SYM_SAFE_ARROW position_marker IDENTIFIER { $$ = make_safe_arrow($1, $3, $4); }
  | primary_expression '.' position_marker IDENTIFIER { $$ = index_module_at($1, $3, $4); }
  | typeof_expression
  | primary_expression SYM_ARROW position_marker member_name
      { $$ = position_at(make_node(F_ARROW, $1, $4), $3); }
  | primary_expression SYM_ARROW position_marker error { $$ = $1; release_node($3); }
  ;

catch_expression:
    KW_CATCH catch_begin catch_body { $$ = end_catch($3); }
  ;

catch_begin:
    %empty { begin_catch(); }
  ;

catch_body:
    '(' comma_expression_or_declaration ')' { $$ = $2; }
  | block
  | '(' error ')' { $$ = nullptr; yyerrok; }
  | '(' error END_OF_INPUT { $$ = nullptr; missing_close_at_end("Missing ')'."); }
  | '(' error '}' { $$ = nullptr; my_yyerror("Missing ')'."); }
  | '(' error ';' { $$ = nullptr; my_yyerror("Missing ')'."); }
  | error { $$ = nullptr; my_yyerror("Bad expression for catch."); }
  ;

gauge_expression:
    KW_GAUGE catch_body { $$ = make_gauge_node($2); }
  ;

typeof_expression:
    KW_TYPEOF '(' expression ')' { $$ = make_typeof_node($3); }
  | KW_TYPEOF '(' error ')' { $$ = nullptr; yyerrok; }
  | KW_TYPEOF '(' error '}' { $$ = nullptr; my_yyerror("Missing ')'."); }
  | KW_TYPEOF '(' error END_OF_INPUT { $$ = nullptr; missing_close_at_end("Missing ')'."); }
  | KW_TYPEOF '(' error ';' { $$ = nullptr; my_yyerror("Missing ')'."); }
  ;

sscanf_expression:
    KW_SSCANF '(' expression ',' expression more_lvalues ')' { $$ = make_sscanf_node($3, $5, $6); }
  | KW_SSCANF '(' expression ',' expression error ')' { $$ = abandon_sscanf($3, $5); yyerrok; }
  | KW_SSCANF '(' expression ',' expression error END_OF_INPUT
      { $$ = abandon_sscanf($3, $5); missing_close_at_end("Missing ')'."); }
  | KW_SSCANF '(' expression ',' expression error '}'
      { $$ = abandon_sscanf($3, $5); my_yyerror("Missing ')'."); }
  | KW_SSCANF '(' expression ',' expression error ';'
      { $$ = abandon_sscanf($3, $5); my_yyerror("Missing ')'."); }
  | KW_SSCANF '(' expression error ')' { $$ = abandon_sscanf($3, nullptr); yyerrok; }
  | KW_SSCANF '(' expression error END_OF_INPUT
      { $$ = abandon_sscanf($3, nullptr); missing_close_at_end("Missing ')'."); }
  | KW_SSCANF '(' expression error '}' { $$ = abandon_sscanf($3, nullptr); my_yyerror("Missing ')'."); }
  | KW_SSCANF '(' expression error ';' { $$ = abandon_sscanf($3, nullptr); my_yyerror("Missing ')'."); }
  | KW_SSCANF '(' error ')' { $$ = nullptr; yyerrok; }
  | KW_SSCANF '(' error END_OF_INPUT { $$ = nullptr; missing_close_at_end("Missing ')'."); }
  | KW_SSCANF '(' error '}' { $$ = nullptr; my_yyerror("Missing ')'."); }
  | KW_SSCANF '(' error ';' { $$ = nullptr; my_yyerror("Missing ')'."); }
  ;

lvalue:
    primary_expression
  | open_bracket lvalue_list ']' { $$ = position_at(make_node(F_ARRAY_LVALUE, $2, nullptr), $1); }
  | lvalue_type IDENTIFIER { $$ = declare_lvalue_local($2); }
  | statement_keyword_name { $$ = make_int_node(0); }
  ;

lvalue_list:
    lvalue more_lvalues { $$ = make_node(F_LVALUE_LIST, $1, $2); }
  ;

more_lvalues:
    %empty { $$ = nullptr; }
  | ',' lvalue more_lvalues { $$ = make_node(F_LVALUE_LIST, $2, $3); }
  ;

range_bound:
    %empty { $$ = make_node(F_RANGE_OPEN, nullptr, nullptr); }
  | comma_expression_or_declaration { $$ = make_node(F_RANGE_FROM_BEG, $1, nullptr); }
  | '<' comma_expression_or_declaration { $$ = make_node(F_RANGE_FROM_END, $2, nullptr); }
  | END_OF_INPUT { my_yyerror("Unexpected end of file."); $$ = make_node(F_RANGE_OPEN, nullptr, nullptr); }
  | '<' END_OF_INPUT { my_yyerror("Unexpected end of file."); $$ = make_node(F_RANGE_OPEN, nullptr, nullptr); }
  ;

/* ---- rules: names and string constants ---- */

identifier_expression:
    dotted_identifier %prec WHOLE_DOTTED_NAME
  | KW_LOCAL SYM_SCOPE IDENTIFIER { $$ = resolve_local_name($3); }
  | KW_LOCAL SYM_SCOPE reserved_word_name { $$ = nullptr; }
  ;

dotted_identifier:
    scoped_name
  | dotted_identifier '.' IDENTIFIER { $$ = index_dotted_name($1, $3); }
  | dotted_identifier '.' reserved_word_name
  | dotted_identifier '.' error
  ;

scoped_name:
    IDENTIFIER { $$ = resolve_plain_identifier($1); }
  | '.' IDENTIFIER { $$ = resolve_current_directory_name($2); }
  | KW_GLOBAL '.' IDENTIFIER { $$ = resolve_global_name($3); }
  | RESERVED_NAME { unknown_reserved_symbol($1); $$ = nullptr; }
  | KW_PREDEF SYM_SCOPE IDENTIFIER { $$ = resolve_predef_name($3); }
  | KW_PREDEF SYM_SCOPE reserved_word_name { $$ = nullptr; }
  | VERSION_PREFIX SYM_SCOPE IDENTIFIER { $$ = resolve_versioned_name($1, $3); }
  | VERSION_PREFIX SYM_SCOPE reserved_word_name { release_node($1); $$ = nullptr; }
  | inherit_scope IDENTIFIER { $$ = resolve_inherited_name($1, $2); }
  | inherit_scope reserved_word_name { $$ = nullptr; }
  | inherit_scope error { $$ = nullptr; }
  | SYM_SCOPE IDENTIFIER { $$ = resolve_direct_inherits_name($2); }
  | SYM_SCOPE reserved_word_name { $$ = nullptr; }
  ;

inherit_scope:
    scope_name SYM_SCOPE { $$ = find_scope_by_name($1); }
  | KW_GLOBAL SYM_SCOPE { $$ = find_outermost_scope(); }
  | inherit_scope IDENTIFIER SYM_SCOPE { $$ = find_nested_inherit($1, $2); }
  | inherit_scope reserved_word_name SYM_SCOPE { $$ = -1; }
  ;

scope_name:
    IDENTIFIER
  | string_constant
  ;

member_name:
    IDENTIFIER
  | RESERVED_NAME
  | keyword_word { $$ = make_text_node($1); }
  ;

keyword_word:
    modifier_word
  | type_word
  | statement_word
  ;

modifier_word:
    KW_NOMASK { $$ = "nomask"; }
  | KW_FINAL { $$ = "final"; }
  | KW_STATIC { $$ = "static"; }
  | KW_EXTERN { $$ = "extern"; }
  | KW_PRIVATE { $$ = "private"; }
  | KW_LOCAL { $$ = "local"; }
  | KW_PUBLIC { $$ = "public"; }
  | KW_PROTECTED { $$ = "protected"; }
  | KW_INLINE { $$ = "inline"; }
  | KW_OPTIONAL { $$ = "optional"; }
  | KW_VARIANT { $$ = "variant"; }
  ;

type_word:
    KW_VOID { $$ = "void"; }
  | KW_MIXED { $$ = "mixed"; }
  | KW_ARRAY { $$ = "array"; }
  | KW_ATTRIBUTE { $$ = "__attribute__"; }
  | KW_DEPRECATED { $$ = "__deprecated__"; }
  | KW_MAPPING { $$ = "mapping"; }
  | KW_MULTISET { $$ = "multiset"; }
  | KW_OBJECT { $$ = "object"; }
  | KW_FUNCTION { $$ = "function"; }
  | KW_FUNC_NAME { $$ = "__func__"; }
  | KW_PROGRAM { $$ = "program"; }
  | KW_STRING { $$ = "string"; }
  | KW_FLOAT { $$ = "float"; }
  | KW_INT { $$ = "int"; }
  | KW_ENUM { $$ = "enum"; }
  | KW_TYPEDEF { $$ = "typedef"; }
  ;

statement_word:
    KW_IF { $$ = "if"; }
  | KW_DO { $$ = "do"; }
  | KW_FOR { $$ = "for"; }
  | KW_WHILE { $$ = "while"; }
  | KW_ELSE { $$ = "else"; }
  | KW_FOREACH { $$ = "foreach"; }
  | KW_CATCH { $$ = "catch"; }
  | KW_GAUGE { $$ = "gauge"; }
  | KW_CLASS { $$ = "class"; }
  | KW_BREAK { $$ = "break"; }
  | KW_CASE { $$ = "case"; }
  | KW_CONSTANT { $$ = "constant"; }
  | KW_CONTINUE { $$ = "continue"; }
  | KW_DEFAULT { $$ = "default"; }
  | KW_IMPORT { $$ = "import"; }
  | KW_INHERIT { $$ = "inherit"; }
  | KW_LAMBDA { $$ = "lambda"; }
  | KW_PREDEF { $$ = "predef"; }
  | KW_RETURN { $$ = "return"; }
  | KW_SSCANF { $$ = "sscanf"; }
  | KW_SWITCH { $$ = "switch"; }
  | KW_TYPEOF { $$ = "typeof"; }
  | KW_GLOBAL { $$ = "global"; }
  ;

string_constant:
    string_piece
  | string_constant string_piece { $$ = join_string_nodes($1, $2); }
  ;

string_piece:
    STRING_LITERAL
  | KW_FUNC_NAME { $$ = current_function_name_node(); }
  ;

string_expression:
    string_constant
  | string_expression '+' string_constant { $$ = join_string_nodes($1, $3); }
  ;

string_literal_sum:
    STRING_LITERAL
  | string_literal_sum STRING_LITERAL { $$ = join_string_nodes($1, $2); }
  | string_literal_sum '+' STRING_LITERAL { $$ = join_string_nodes($1, $3); }
  ;

/* ---- rules: classes, enums and typedefs ---- */
declaration:
    modifiers class_definition { release_node($2); }
  | modifiers enum_definition { release_node($2); }
  | typedef_declaration
  ;

class_definition:
    KW_CLASS position_marker optional_identifier class_begin class_pragmas_begin
      optional_create_arguments class_body
      { $$ = finish_class($4, $5); release_node($2); }
  ;

class_begin:
    %empty { $$ = begin_class($<n>0, $<n>-1); }
  ;

class_pragmas_begin:
    %empty { $$ = begin_class_pragmas(); }
  ;

optional_create_arguments:
    %empty { $$ = 0; }
  | '(' create_argument_list close_paren { release_node($3); $$ = 1; }
  ;

create_argument_list:
    optional_comma { $$ = 0; }
  | create_arguments optional_comma { $$ = $1; }
  ;

create_arguments:
    create_argument { $$ = 1; }
  | create_arguments ',' create_argument { $$ = $1 + 1; }
  | create_arguments ':' create_argument
      { my_yyerror("Unexpected ':' in create argument list."); $$ = $1 + 1; }
  ;

create_argument:
    modifiers declared_type name_prefix optional_ellipsis IDENTIFIER { define_create_variable($4, $5); }
  | modifiers declared_type name_prefix optional_ellipsis reserved_word_name
  | modifiers declared_type name_prefix optional_ellipsis { my_yyerror("Missing identifier."); }
  ;

class_body:
    '{' declaration_list class_body_end block_end { $$ = nullptr; }
  | error { $$ = nullptr; yyerrok; }
  | END_OF_INPUT { my_yyerror("End of file where program definition expected."); $$ = nullptr; }
  ;

class_body_end:
    %empty { finish_class_body($<number>-2); $$ = nullptr; }
  ;

enum_definition:
    KW_ENUM enum_begin optional_identifier '{' enum_counter_start enum_value_list enum_values_end
      block_end
      { $$ = finish_enum($3); }
  ;

enum_begin:
    %empty { begin_enum(); }
  ;

enum_counter_start:
    %empty { $$ = make_int_node(-1); }
  ;

/* The running value travels in the slot in front of each value. */
enum_value_list:
    enum_value
  | enum_value_list ',' enum_counter_copy enum_value { $<n>0 = $3; }
  | error
  ;

enum_counter_copy:
    %empty { $$ = $<n>-2; $<n>-2 = nullptr; }
  ;

enum_values_end:
    %empty { release_node($<n>-1); $<n>-1 = nullptr; $$ = nullptr; }
  ;

enum_value:
    %empty
  | defined_name optional_enum_initializer { $<n>0 = define_enum_value($<n>0, $1, $2); }
  ;

optional_enum_initializer:
    %empty { $$ = nullptr; }
  | '=' initializer_expression { $$ = $2; }
  ;

defined_name:
    IDENTIFIER
  | reserved_word_name { $$ = nullptr; }
  ;

/* Classes and enums written inside expressions. */
primary_expression:
    expression_class_modifiers class_definition { $$ = $2; }
  | expression_class_modifiers enum_definition { $$ = $2; }
  ;

expression_class_modifiers:
    %empty { $$ = set_expression_class_modifiers(); }
  ;

typedef_declaration:
    modifiers KW_TYPEDEF type defined_name ';' { define_typedef($4); }
  ;
/* ---- end ---- */

%%
