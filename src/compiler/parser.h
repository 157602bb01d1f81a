// The parser: an LALR(1) parser generated from the grammar file
// (compiler/grammar.y) that turns the tokens of one compilation pass into
// the declarations of the program being built.
#pragma once

struct compilation;

extern "C" {
// Installs the parser as the compilations' parser (run_yyparse_hook).
void init_parser(void);

// Parses the record's text in the pass of the current compiler_state: 0
// when the whole text was recognised, 1 when the parse gave up (stack
// overflow, or an error that recovery cannot absorb).
int parse_compilation(compilation *c);
}
