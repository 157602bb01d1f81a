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

/* ---- declarations: program level ---- */
%type <number> modifier_block_begin modifiers modifier_list modifier

/* ---- declarations: functions, variables and lambdas ---- */
/* ---- end ---- */

/* ---- declarations: blocks and statements ---- */
/* ---- end ---- */

/* ---- declarations: classes, enums and typedefs ---- */
/* ---- end ---- */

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

close_brace_or_end:
    '}'
  | END_OF_INPUT { my_yyerror("Missing '}'."); }
  ;

/* ---- rules: functions, variables and lambdas ---- */
/* ---- end ---- */

/* ---- rules: type syntax ---- */

/* ---- rules: blocks and statements ---- */
/* ---- end ---- */

/* ---- rules: expressions ---- */

/* ---- rules: names and string constants ---- */

/* ---- rules: classes, enums and typedefs ---- */
/* ---- end ---- */

%%
