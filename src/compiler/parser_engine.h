// What the generated parser and its token source share: the state of one
// parse, the token source, the engine's own diagnostics and the stacks'
// memory. A nested compilation started by an action has its own context.
#pragma once

#include <cstddef>

#include "compiler/lexer.h"
#include "compiler/parser_value.h"

struct compilation;

struct parse_context {
    compilation *c;
    lexer_state lexer;
    bool end_returned; // the last token handed to the engine was END_OF_INPUT
};

// The next token in the engine's numbering, its value in *value. While
// recovery drops tokens (recovery counter 3) the end of the text, once it
// has been dropped, ends the parse: the engine then gets its own end token.
int next_parser_token(parser_value *value, parse_context *context, int recovery_counter);
// The engine's own messages: "syntax error", and the full stacks, reported
// as "yacc stack overflow".
void report_parser_engine_error(parse_context *context, const char *message);

void *parser_stack_alloc(size_t bytes);
void parser_stack_free(void *block);
