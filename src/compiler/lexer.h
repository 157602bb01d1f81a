// The lexer: turns the preprocessed text of one compilation (8-, 16- or
// 32-bit characters) into tokens for the parser, one token per call, keeping
// the current line and file up to date and acting on the directives the
// preprocessor leaves in its output (line markers, #line, #pragma, #vesk).
// Faults in the text are compile diagnostics (my_yyerror, yywarning);
// scanning always goes on. Warnings and errors that the rules give only in
// the first pass read the pass of Vesk_compiler.
#pragma once

#include <cstdint>

#include "base/global.h"
#include "compiler/tokens.h"

struct node_s;
struct svalue;
struct vesk_string;

// Bits of the pragma set.
enum : uint32_t {
    PRAGMA_ALL_INLINE = 0x20,
    PRAGMA_ALL_FINAL = 0x4, // also all_nomask
    PRAGMA_STRICT_TYPES = 0x8000,
    PRAGMA_SAVE_PARENT = 0x10000,
    PRAGMA_DONT_SAVE_PARENT = 0x20000,
    PRAGMA_NO_DEPRECATION_WARNINGS = 0x40000,
};

// The slot the parser passes for the value of a token: a node or a float,
// as the token table says; keywords and operators leave it untouched.
union token_value {
    node_s *n;
    FLOAT_TYPE number;
};

// What the lexer asks of the compilation it serves. The compiler fills one
// table; the lexer state points at it.
struct lexer_services {
    // A string constant node holding s; s stays the caller's reference.
    node_s *(*make_string_node)(vesk_string *s);
    // A constant node of the value; the value stays the caller's.
    node_s *(*make_node_from_value)(const svalue *value);
    // A version node of (major, minor).
    node_s *(*make_version_node)(INT_TYPE major, INT_TYPE minor);
    // The compatibility level of the compilation now.
    void (*compatibility)(INT_TYPE *major, INT_TYPE *minor);
    // Sets the compatibility level (the #vesk directive).
    void (*change_compiler_compatibility)(INT_TYPE major, INT_TYPE minor);
    // Called in the first pass after a line marker named a file: records the
    // file at line 0 while the line-number table of the program being built
    // is still empty.
    void (*record_first_file)(vesk_string *file);
    // The scanner has moved to the line (and file) given: diagnostics raised
    // while it scans on are placed there.
    void (*position_changed)(int32_t line, vesk_string *file);
};

struct lexer_state;
typedef int (*lexer_function)(lexer_state *state, token_value *value);

// The scanning position and what the text's directives set. `pos` and `end`
// point into the text's characters (of its width); `end` is its terminating
// 0, or a NUL met inside the text, where the stream has ended.
struct lexer_state {
    const void *pos;
    const void *end;
    int32_t current_line;
    uint32_t pragmas;
    vesk_string *current_file; // counted
    lexer_function current_lexer;
    const lexer_services *services;
};

extern "C" {
// Rewinds the state to the start of the text for a new pass: line 1, file
// "-", the pragma set `pragmas` (0, or PRAGMA_STRICT_TYPES under -rT), the
// scanner of the text's width. The text must outlive the pass; the state
// releases a file it held.
void reset_lexer_state(lexer_state *state, const vesk_string *text, uint32_t pragmas,
                       const lexer_services *services);
// Releases what the state holds.
void free_lexer_state(lexer_state *state);

// The scanners of 8-, 16- and 32-bit text: the number of the next token, the
// position advanced past it and its value written where it has one.
int scan_token0(lexer_state *state, token_value *value);
int scan_token1(lexer_state *state, token_value *value);
int scan_token2(lexer_state *state, token_value *value);
}
