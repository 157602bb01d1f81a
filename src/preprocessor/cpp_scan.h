// The preprocessor's scanning routines over texts of any width: identifier
// characters, the skips of comments, literals, parentheses and line ends,
// word matching, identifiers and writing to the run's output.
#pragma once

#include <cstddef>

#include "preprocessor/cpp_state.h"

extern "C" {
// The lexer's identifier characters (every character above 255 as well).
bool cpp_is_identifier_char(INT_TYPE c);
// Space, tab, carriage return, form feed and vertical tab (not newline).
bool cpp_is_blank(INT_TYPE c);

// Output of the processor.
void cpp_put(cpp_state *state, INT_TYPE c);
void cpp_puts(cpp_state *state, const char *text);
void cpp_put_slice(cpp_state *state, const cpp_text &t, ptrdiff_t from, ptrdiff_t to);
// A string as a string literal: '"', its quoted characters, '"'.
void cpp_put_string_literal(cpp_state *state, const vesk_string *s);
// "#line %ld ", the current file as a literal and a newline.
void cpp_put_line_marker(cpp_state *state, const char *before);

// Does the text at pos spell the word, not followed by an identifier
// character when whole is set?
bool cpp_match_word(const cpp_text &t, ptrdiff_t pos, const char *word, bool whole);

// Blanks and backslash-newline pairs (whose newlines are counted and, with
// write_newlines, written) from pos on; the position after them.
ptrdiff_t cpp_skip_blanks(cpp_state *state, const cpp_text &t, ptrdiff_t pos, bool write_newlines);
// Blanks and newlines, the newlines counted and written.
ptrdiff_t cpp_skip_white(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
// To the newline that ends the line (or the end), honouring backslash
// continuations, whose newlines are counted and, on request, written.
ptrdiff_t cpp_skip_to_eol(cpp_state *state, const cpp_text &t, ptrdiff_t pos, bool write_newlines);
// From just after "/*" to just after "*/": "End of file in comment." at the
// end of the text; newlines counted and written.
ptrdiff_t cpp_skip_block_comment(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
// From just after "//" to the newline, a backslash before the line break
// continuing it; continuation newlines counted and written.
ptrdiff_t cpp_skip_line_comment(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
// From just after the opening quote of a string or character constant to
// just after its end, with the messages of an unterminated one; newlines
// inside are counted and written.
ptrdiff_t cpp_skip_string(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
ptrdiff_t cpp_skip_char(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
// From just after '(' or '{' to just after the matching close, passing over
// literals, comments and nested pairs; "End of file while looking for end
// parenthesis." or "End of file while looking for end brace." at the line
// where the search began.
ptrdiff_t cpp_find_end_parenthesis(cpp_state *state, const cpp_text &t, ptrdiff_t pos);
ptrdiff_t cpp_find_end_brace(cpp_state *state, const cpp_text &t, ptrdiff_t pos);

// The identifier at *pos as an interned string (new reference), with \u and
// \U escapes decoded and backslash continuations passed (their newlines
// written); *pos moves past it. Null, *pos unchanged, when none stands there.
vesk_string *cpp_get_identifier(cpp_state *state, const cpp_text &t, ptrdiff_t *pos);
// A string literal body from just after '"' with its escapes decoded (the
// preprocessor's messages); *pos moves past the closing quote. Newlines in
// it are counted and written when multi_line is set, else they end it with
// "Newline in string.".
vesk_string *cpp_read_string_literal(cpp_state *state, const cpp_text &t, ptrdiff_t *pos,
                                     bool multi_line);
}
