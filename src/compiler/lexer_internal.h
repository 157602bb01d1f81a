// The scanner behind the three lexers: one implementation over the
// character type (p_wchar0, p_wchar1, p_wchar2), split by concern over
// lexer.cpp (dispatch, operators, names), lexer_literals.cpp (numbers,
// character constants, strings and escapes) and lexer_directives.cpp.
#pragma once

#include <cstddef>

#include "base/global.h"
#include "compiler/lexer.h"
#include "strings/stralloc.h"
#include "values/vesk_math.h"

namespace lexer_detail {

// The scanner works on a copy of the position and writes it back when the
// token is finished.
template <class C> struct text_scanner {
    static constexpr int shift = sizeof(C) == 1 ? 0 : sizeof(C) == 2 ? 1 : 2;

    lexer_state *state;
    const C *pos;

    static INT_TYPE at(const C *p) { return INT_TYPE(*p); }
    // Identifier characters: the 8-bit table, and every character above 255
    // in wide text; a negative 32-bit character is none.
    static bool is_identifier_char(INT_TYPE c) {
        if (c < 0) return false;
        if (c > 255) return true;
        return Vesk_is8bitalnum_vector[c] == '1';
    }
    static bool is_digit(INT_TYPE c) { return c >= '0' && c <= '9'; }
    static CHARSPAN span(const C *p) { return CHARSPAN{const_cast<C *>(p), shift}; }
    // The n characters at p as an interned string.
    static vesk_string *make_string(const C *p, ptrdiff_t n);
    // The n characters at p spell the 8-bit text exactly.
    static bool spells(const C *p, ptrdiff_t n, const char *text);

    void count_line();
    const C *skip_identifier_chars(const C *p) const {
        while (is_identifier_char(at(p))) p++;
        return p;
    }

    int next_token(token_value *value);

    // lexer.cpp
    int read_name(token_value *value);
    int read_backquote_name(token_value *value);
    void report_illegal_character(INT_TYPE c);

    // lexer_literals.cpp
    int read_number(token_value *value);
    int read_character_constant(token_value *value);
    // After a backslash: the character the escape stands for.
    INT_TYPE read_escape();
    // After the opening '"': the literal's string (a new reference); the
    // position ends after the closing '"'.
    vesk_string *read_string_body();

    // lexer_directives.cpp; the position is after the '#'.
    void read_directive();
    void read_line_marker(const C *digits);
    void read_pragma();
    void read_version_directive();
    void skip_rest_of_line();
};

// The first pass of the compilation in progress.
bool in_first_pass();

} // namespace lexer_detail
