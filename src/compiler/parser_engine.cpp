// The generated parser's surroundings: the token source over the lexer of
// the compilation, the one table from the scanner's token numbers to the
// grammar's, the engine's diagnostics and the entry of a parse.
#include "compiler/parser_engine.h"

#include <cstring>

#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/grammar.h"
#include "compiler/parse_classes.h"
#include "compiler/parser.h"
#include "compiler/parser_services.h"
#include "program/program.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// The grammar's number of each scanner token from 256 up; characters keep
// their codes.
struct token_pair {
    // One row per token: the scanner's number and the grammar's number for it.
    int scanner, grammar;
};
// The order of the rows is free, because the table built from them is filled by index. A scanner
// number outside PARSER_ERROR_TOKEN..BIT_WIDTH would write past the array during constant
// evaluation, which stops the build.
constexpr token_pair token_pairs[] = {
    {PARSER_ERROR_TOKEN, TOK_YYerror},
    {SYM_ARROW, TOK_SYM_ARROW},
    {KW_CONSTANT, TOK_KW_CONSTANT},
    {FLOAT_LITERAL, TOK_FLOAT_LITERAL},
    {STRING_LITERAL, TOK_STRING_LITERAL},
    {NUMBER_LITERAL, TOK_NUMBER_LITERAL},
    {SYM_INCREMENT, TOK_SYM_INCREMENT},
    {SYM_DECREMENT, TOK_SYM_DECREMENT},
    {KW_RETURN, TOK_KW_RETURN},
    {SYM_EQUAL, TOK_SYM_EQUAL},
    {SYM_GREATER_EQUAL, TOK_SYM_GREATER_EQUAL},
    {SYM_LESS_EQUAL, TOK_SYM_LESS_EQUAL},
    {SYM_NOT_EQUAL, TOK_SYM_NOT_EQUAL},
    {SYM_NOT, TOK_SYM_NOT},
    {SYM_SHIFT_LEFT, TOK_SYM_SHIFT_LEFT},
    {SYM_SHIFT_RIGHT, TOK_SYM_SHIFT_RIGHT},
    {SYM_LOGICAL_AND, TOK_SYM_LOGICAL_AND},
    {SYM_LOGICAL_OR, TOK_SYM_LOGICAL_OR},
    {KW_SWITCH, TOK_KW_SWITCH},
    {KW_SSCANF, TOK_KW_SSCANF},
    {KW_CATCH, TOK_KW_CATCH},
    {KW_FOREACH, TOK_KW_FOREACH},
    {END_OF_INPUT, TOK_END_OF_INPUT},
    {SYM_ADD_ASSIGN, TOK_SYM_ADD_ASSIGN},
    {SYM_AND_ASSIGN, TOK_SYM_AND_ASSIGN},
    {KW_ARRAY, TOK_KW_ARRAY},
    {KW_ATTRIBUTE, TOK_KW_ATTRIBUTE},
    {KW_BREAK, TOK_KW_BREAK},
    {KW_CASE, TOK_KW_CASE},
    {KW_CLASS, TOK_KW_CLASS},
    {SYM_SCOPE, TOK_SYM_SCOPE},
    {KW_CONTINUE, TOK_KW_CONTINUE},
    {KW_DEFAULT, TOK_KW_DEFAULT},
    {KW_DEPRECATED, TOK_KW_DEPRECATED},
    {SYM_DIVIDE_ASSIGN, TOK_SYM_DIVIDE_ASSIGN},
    {KW_DO, TOK_KW_DO},
    {SYM_RANGE, TOK_SYM_RANGE},
    {SYM_ELLIPSIS, TOK_SYM_ELLIPSIS},
    {KW_ELSE, TOK_KW_ELSE},
    {KW_ENUM, TOK_KW_ENUM},
    {KW_EXTERN, TOK_KW_EXTERN},
    {KW_FLOAT, TOK_KW_FLOAT},
    {KW_FOR, TOK_KW_FOR},
    {KW_FUNCTION, TOK_KW_FUNCTION},
    {KW_GAUGE, TOK_KW_GAUGE},
    {KW_GLOBAL, TOK_KW_GLOBAL},
    {IDENTIFIER, TOK_IDENTIFIER},
    {RESERVED_NAME, TOK_RESERVED_NAME},
    {KW_IF, TOK_KW_IF},
    {KW_IMPORT, TOK_KW_IMPORT},
    {KW_INHERIT, TOK_KW_INHERIT},
    {KW_INLINE, TOK_KW_INLINE},
    {KW_LOCAL, TOK_KW_LOCAL},
    {KW_FINAL, TOK_KW_FINAL},
    {KW_FUNC_NAME, TOK_KW_FUNC_NAME},
    {KW_INT, TOK_KW_INT},
    {KW_LAMBDA, TOK_KW_LAMBDA},
    {KW_MULTISET, TOK_KW_MULTISET},
    {SYM_MULTISET_CLOSE, TOK_SYM_MULTISET_CLOSE},
    {SYM_MULTISET_OPEN, TOK_SYM_MULTISET_OPEN},
    {SYM_SHIFT_LEFT_ASSIGN, TOK_SYM_SHIFT_LEFT_ASSIGN},
    {KW_MAPPING, TOK_KW_MAPPING},
    {KW_MIXED, TOK_KW_MIXED},
    {SYM_MODULO_ASSIGN, TOK_SYM_MODULO_ASSIGN},
    {SYM_MULTIPLY_ASSIGN, TOK_SYM_MULTIPLY_ASSIGN},
    {KW_NOMASK, TOK_KW_NOMASK},
    {KW_OBJECT, TOK_KW_OBJECT},
    {SYM_OR_ASSIGN, TOK_SYM_OR_ASSIGN},
    {KW_PRIVATE, TOK_KW_PRIVATE},
    {KW_PROGRAM, TOK_KW_PROGRAM},
    {KW_PROTECTED, TOK_KW_PROTECTED},
    {KW_PREDEF, TOK_KW_PREDEF},
    {KW_PUBLIC, TOK_KW_PUBLIC},
    {SYM_SHIFT_RIGHT_ASSIGN, TOK_SYM_SHIFT_RIGHT_ASSIGN},
    {KW_STATIC, TOK_KW_STATIC},
    {KW_STRING, TOK_KW_STRING},
    {SYM_SUBTRACT_ASSIGN, TOK_SYM_SUBTRACT_ASSIGN},
    {KW_TYPEDEF, TOK_KW_TYPEDEF},
    {KW_TYPEOF, TOK_KW_TYPEOF},
    {KW_VARIANT, TOK_KW_VARIANT},
    {VERSION_PREFIX, TOK_VERSION_PREFIX},
    {KW_VOID, TOK_KW_VOID},
    {KW_WHILE, TOK_KW_WHILE},
    {SYM_XOR_ASSIGN, TOK_SYM_XOR_ASSIGN},
    {KW_OPTIONAL, TOK_KW_OPTIONAL},
    {SYM_SAFE_ARROW, TOK_SYM_SAFE_ARROW},
    {SYM_SAFE_BRACKET, TOK_SYM_SAFE_BRACKET},
    {BIT_WIDTH, TOK_BIT_WIDTH},
};
// The range holds only while PARSER_ERROR_TOKEN is the lowest scanner token and BIT_WIDTH the
// highest. A token numbered after BIT_WIDTH needs this end moved, or translate_scanner_token gives
// TOK_YYUNDEF for it.
constexpr int NUM_SCANNER_TOKENS = BIT_WIDTH - PARSER_ERROR_TOKEN + 1;

struct token_table {
    int grammar[NUM_SCANNER_TOKENS];
    constexpr token_table() : grammar() {
        // Slots start as undefined, so a number without a row stays recognisable to
        // every_token_translated.
        for (int &g : grammar) g = TOK_YYUNDEF;
        // PARSER_ERROR_TOKEN itself lands in slot 0. If a scanner token had two rows, the later
        // one would win.
        for (const token_pair &p : token_pairs) grammar[p.scanner - PARSER_ERROR_TOKEN] = p.grammar;
    }
};
constexpr token_table grammar_tokens;

// Finds gaps in the numbering as well as forgotten rows: every slot of the range has to be filled.
constexpr bool every_token_translated() {
    for (int g : grammar_tokens.grammar)
        if (g == TOK_YYUNDEF) return false;
    return true;
}
static_assert(every_token_translated(), "each scanner token has a grammar token");

// The compilation's position and pragmas are the parse's: actions may move
// them (a body finished at its name's line), and the scanner advances them.
void lexer_from_compilation(parse_context *context) {
    compilation *c = context->c;
    lexer_state &l = context->lexer;
    l.current_line = c->current_line;
    l.pragmas = uint32_t(c->pragmas);
    // Names are compared by pointer, so the reference changes hands only when the file really
    // changed. The lexer holds its own reference, and holds none before the first token, hence the
    // null check.
    if (l.current_file != c->current_file) {
        if (l.current_file) free_string(l.current_file);
        l.current_file = add_ref(c->current_file);
    }
}

// Runs after each scanned token, so that the action that follows sees where the scanner stopped.
// The text position travels only in this direction; the lexer gets it once, in parse_compilation.
void compilation_from_lexer(parse_context *context) {
    compilation *c = context->c;
    lexer_state &l = context->lexer;
    c->current_line = l.current_line;
    c->pragmas = int32_t(l.pragmas);
    c->pos = l.pos;
    if (c->current_file != l.current_file) {
        // The lexer keeps its own reference to the new name, so the old one can be released first.
        free_string(c->current_file);
        c->current_file = add_ref(l.current_file);
    }
}

} // namespace

// Numbers below PARSER_ERROR_TOKEN pass through unchanged; those beyond the table become
// TOK_YYUNDEF, which the engine treats as a syntax error.
int translate_scanner_token(int token) {
    if (token < PARSER_ERROR_TOKEN) return token;
    if (token - PARSER_ERROR_TOKEN >= NUM_SCANNER_TOKENS) return TOK_YYUNDEF;
    return grammar_tokens.grammar[token - PARSER_ERROR_TOKEN];
}

// The state is copied into the lexer before the scan and back after it, so changes made by actions
// between two tokens reach the scanner and are not overwritten by its older values.
int next_parser_token(parser_value *value, parse_context *context, int recovery_counter) {
    // Without this test, recovery that has dropped END_OF_INPUT would run the scanner again past
    // the end of the text.
    if (context->end_returned && recovery_counter == 3) return TOK_YYEOF;
    lexer_from_compilation(context);
    token_value v;
    // A token for which the scanner stores nothing hands the engine a null node.
    v.n = nullptr;
    int token = context->lexer.current_lexer(&context->lexer, &v);
    compilation_from_lexer(context);
    // A float literal travels as a plain number, the other tokens as a node pointer; reading the
    // wrong member would misinterpret the value.
    if (token == FLOAT_LITERAL)
        value->fnum = v.number;
    else
        value->n = v.n;
    // Tested on the scanner's number, before translation; any other token clears the flag again.
    context->end_returned = token == END_OF_INPUT;
    return translate_scanner_token(token);
}

void report_parser_engine_error(parse_context *, const char *message) {
    // The generated engine's words for full stacks.
    yyerror(strcmp(message, "memory exhausted") == 0 ? "yacc stack overflow" : message);
}

void *parser_stack_alloc(size_t bytes) { return debug_xalloc(bytes); }
void parser_stack_free(void *block) { debug_xfree(block); }

extern "C" {

void init_parser(void) {
    // The hook drops the parse's result, so its callers don't learn from it whether the parse gave
    // up.
    run_yyparse_hook = [](compilation *c) { parse_compilation(c); };
}

// Sets up the lexer, the scope chain, the attribute handler and a type mark, runs the engine, then
// undoes them. The cleanup has no early return before it, so a parse that gave up is unwound like
// a complete one.
int parse_compilation(compilation *c) {
    parse_context context;
    context.c = c;
    context.end_returned = false;
    context.lexer.current_file = nullptr;
    reset_lexer_state(&context.lexer, c->prog, uint32_t(c->pragmas), &compiler_lexer_services);
    context.lexer.pos = c->pos;
    // Kept because classes opened during the parse change Vesk_compiler; the cleanup needs the
    // state the parse began with.
    compiler_state *state = Vesk_compiler;
    // The chain lives in this frame, so detach_local_scopes has to take it from the state before
    // the function returns.
    local_scope_chain scopes;
    attach_local_scopes(state, &scopes);
    type_attribute_handler *previous_handler = install_compiler_attribute_handler();
    // Each declaration's types are built above this mark.
    push_type_mark();
    // The count is taken after the push and so includes the new mark: with 2 marks before,
    // type_marks becomes 3. The old count is put back at the end.
    size_t saved_marks = c->type_marks;
    c->type_marks = type_mark_count();
    int result = yyparse(&context);
    // A parse given up (full stacks) leaves the classes it was inside open.
    while (Vesk_compiler != state) close_open_class();
    // Back to the stack as it was, whatever error recovery left above.
    type_stack_pop_to_mark_count(c->type_marks);
    // The pop above stops at the parse's own mark; this one takes that mark off too.
    type_stack_pop_to_mark();
    c->type_marks = saved_marks;
    restore_attribute_handler(previous_handler);
    detach_local_scopes(state);
    free_lexer_state(&context.lexer);
    // The engine gives 2 for full stacks; both are a parse given up.
    return result == 0 ? 0 : 1;
}
}
