/*
 * Reads a cpp_text by position: character classes, skipping of white space, comments and literals,
 * bracket matching, and decoding of identifiers and strings. The readers take a position and
 * return the one after what they read, or move it through a pointer. Line breaks passed on the way
 * are counted in the state and usually written to the output, which keeps its lines in step with
 * the source. Errors are reported and reading then goes on from a usable position. Bracket
 * matching calls itself through the two public functions for nested brackets.
 */
#include "preprocessor/cpp_scan.h"

#include "preprocessor/cpp_diagnostics.h"
#include "strings/escape_reader.h"
#include "strings/format.h"
#include "strings/stralloc.h"

namespace {
// The Latin-1 identifier characters from 0xA0 on, as a bit per code.
bool latin1_identifier_char(INT_TYPE c) {
    switch (c) {
        case 0xA0: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0xA7: case 0xA9: case 0xAA:
        case 0xAE: case 0xB0: case 0xB2: case 0xB3: case 0xB5: case 0xB6: case 0xB9: case 0xBA:
        case 0xBC: case 0xBD: case 0xBE:
            return true;
        default:
            // From 0xC0 on only the multiplication sign 0xD7 and the division sign 0xF7 are
            // refused. Lower codes that are not listed, such as the controls 0x80 to 0x9F, are
            // refused as well.
            return c >= 0xC0 && c != 0xD7 && c != 0xF7;
    }
}

// Accepts "\n" and "\r\n"; a lone "\r" is no line break. *after is set only when the answer is
// true.
bool line_break_at(const cpp_text &t, ptrdiff_t pos, ptrdiff_t *after) {
    INT_TYPE c = cpp_char(t, pos);
    if (pos < t.len && c == '\n') {
        *after = pos + 1;
        return true;
    }
    if (pos + 1 < t.len && c == '\r' && cpp_char(t, pos + 1) == '\n') {
        *after = pos + 2;
        return true;
    }
    return false;
}

// The line is counted in either case; write decides only whether the output gets the newline too.
void newline(cpp_state *state, bool write) {
    cpp_count_line(state);
    if (write) cpp_put(state, '\n');
}

INT_TYPE hex_value(INT_TYPE c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A \u or \U escape at pos (on the backslash): its code, or -1 when none
// stands there; *digits_short is set for too few digits.
INT_TYPE unicode_escape(const cpp_text &t, ptrdiff_t pos, ptrdiff_t *after, bool *digits_short) {
    *digits_short = false;
    if (cpp_char(t, pos) != '\\' || pos + 1 >= t.len) return -1;
    INT_TYPE letter = cpp_char(t, pos + 1);
    if (letter != 'u' && letter != 'U') return -1;
    if (cpp_char(t, pos + 2) == letter) return -1;
    int n = letter == 'u' ? 4 : 8;
    INT_TYPE code = 0;
    for (int i = 0; i < n; i++) {
        // A digit beyond the end of the text counts as missing, so an escape cut off by the end is
        // reported as too short.
        INT_TYPE d = pos + 2 + i < t.len ? hex_value(cpp_char(t, pos + 2 + i)) : -1;
        if (d < 0) {
            *digits_short = true;
            return -1;
        }
        code = INT_TYPE(uint32_t(code) << 4 | uint32_t(d));
    }
    *after = pos + 2 + n;
    return code;
}
} // namespace

bool cpp_is_identifier_char(INT_TYPE c) {
    if (c < 0) return false;
    // Wide characters all count as identifier characters, without a look at their class.
    if (c > 255) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return latin1_identifier_char(c);
}

// The newline is left out on purpose of the callers: it ends a directive and has to be counted, so
// it is handled separately.
bool cpp_is_blank(INT_TYPE c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

void cpp_put(cpp_state *state, INT_TYPE c) { string_builder_putchar(state->out, c); }

void cpp_puts(cpp_state *state, const char *text) { string_builder_strcat(state->out, text); }

// An empty or reversed range writes nothing. Positions count characters, and the shift turns them
// into byte offsets.
void cpp_put_slice(cpp_state *state, const cpp_text &t, ptrdiff_t from, ptrdiff_t to) {
    if (to <= from) return;
    CHARSPAN p{static_cast<char *>(t.p.ptr) + (from << t.p.shift), t.p.shift};
    string_builder_append(state->out, p, to - from);
}

void cpp_put_string_literal(cpp_state *state, const vesk_string *s) {
    cpp_put(state, '"');
    string_builder_quote_string(state->out, s, 0, PTRDIFF_MAX, 0);
    cpp_put(state, '"');
}

void cpp_put_line_marker(cpp_state *state, const char *before) {
    cpp_puts(state, before);
    string_builder_sprintf(state->out, "#line %ld ", long(state->current_line));
    cpp_put_string_literal(state, state->current_file);
    cpp_put(state, '\n');
}

bool cpp_match_word(const cpp_text &t, ptrdiff_t pos, const char *word, bool whole) {
    ptrdiff_t i = 0;
    for (; word[i]; i++)
        if (pos + i >= t.len || cpp_char(t, pos + i) != (unsigned char)word[i]) return false;
    // With whole set, "if" does not match at the start of "ifdef". Marks such as "##" are matched
    // without it, since a name may follow them directly.
    return !whole || pos + i >= t.len || !cpp_is_identifier_char(cpp_char(t, pos + i));
}

ptrdiff_t cpp_skip_blanks(cpp_state *state, const cpp_text &t, ptrdiff_t pos, bool write_newlines) {
    for (;;) {
        ptrdiff_t after;
        // A "\r" that begins "\r\n" belongs to the line break and is not skipped as a blank.
        if (pos < t.len && cpp_is_blank(cpp_char(t, pos)) &&
            !(cpp_char(t, pos) == '\r' && line_break_at(t, pos, &after))) {
            pos++;
        } else if (pos < t.len && cpp_char(t, pos) == '\\' && line_break_at(t, pos + 1, &after)) {
            newline(state, write_newlines);
            pos = after;
        } else {
            return pos;
        }
    }
}

// Unlike cpp_skip_blanks this also passes plain newlines, and it always writes them to the output.
ptrdiff_t cpp_skip_white(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    for (;;) {
        pos = cpp_skip_blanks(state, t, pos, true);
        if (pos < t.len && cpp_char(t, pos) == '\n') {
            newline(state, true);
            pos++;
        } else {
            return pos;
        }
    }
}

ptrdiff_t cpp_skip_to_eol(cpp_state *state, const cpp_text &t, ptrdiff_t pos, bool write_newlines) {
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        ptrdiff_t after;
        // The position returned is that of the newline itself, so the caller still has to consume
        // and count it.
        if (c == '\n') return pos;
        if (c == '\\' && line_break_at(t, pos + 1, &after)) {
            newline(state, write_newlines);
            pos = after;
            continue;
        }
        pos++;
    }
    return pos;
}

ptrdiff_t cpp_skip_block_comment(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        if (c == '*' && cpp_char(t, pos + 1) == '/' && pos + 1 < t.len) return pos + 2;
        if (c == '\n') newline(state, true);
        pos++;
    }
    cpp_error(state, "End of file in comment.");
    return pos;
}

ptrdiff_t cpp_skip_line_comment(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    // A backslash before the line break therefore carries the comment on to the next line.
    return cpp_skip_to_eol(state, t, pos, true);
}

ptrdiff_t cpp_skip_string(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        ptrdiff_t after;
        if (c == '"') return pos + 1;
        if (c == '\n') {
            cpp_error(state, "Newline in string.");
            // The newline is not consumed, so whoever reads on from here counts it once.
            return pos;
        }
        if (c == '\\') {
            if (line_break_at(t, pos + 1, &after)) {
                newline(state, true);
                pos = after;
                continue;
            }
            // Steps over the escaped character as well, so \" does not close the string.
            pos++;
        }
        pos++;
    }
    cpp_error(state, "End of file in string.");
    // An escape at the very end can push pos one past the text, so the length is returned instead.
    return t.len;
}

ptrdiff_t cpp_skip_char(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        if (c == '\'') return pos + 1;
        if (c == '\n') {
            cpp_error(state, "Newline in char.");
            return pos;
        }
        if (c == '\\') pos++;
        pos++;
    }
    cpp_error(state, "End of file in character constant.");
    return t.len;
}

namespace {
// Expects the position after the opening bracket and returns the one after its match. Strings,
// character constants and comments are skipped whole, so brackets inside them do not count. A
// closing bracket of the other kind is passed over without an error.
ptrdiff_t find_end(cpp_state *state, const cpp_text &t, ptrdiff_t pos, INT_TYPE close,
                   const char *message) {
    INT_TYPE start_line = state->current_line;
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos++);
        if (c == close) return pos;
        switch (c) {
            case '\n': newline(state, true); break;
            case '"': pos = cpp_skip_string(state, t, pos); break;
            case '\'': pos = cpp_skip_char(state, t, pos); break;
            // The inner pair is consumed by its own call, so the next close seen here belongs to
            // this level. In "(a(b)c)" the first ")" ends the inner call.
            case '(': pos = cpp_find_end_parenthesis(state, t, pos); break;
            case '{': pos = cpp_find_end_brace(state, t, pos); break;
            case '/':
                if (cpp_char(t, pos) == '*' && pos < t.len) pos = cpp_skip_block_comment(state, t, pos + 1);
                else if (cpp_char(t, pos) == '/' && pos < t.len) pos = cpp_skip_line_comment(state, t, pos + 1);
                break;
        }
    }
    INT_TYPE line = state->current_line;
    // Reports the line where the search began. When the text ends inside nested brackets, each
    // open level reports its own error.
    state->current_line = start_line;
    cpp_error(state, message);
    state->current_line = line;
    return pos;
}
} // namespace

ptrdiff_t cpp_find_end_parenthesis(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    return find_end(state, t, pos, ')', "End of file while looking for end parenthesis.");
}

ptrdiff_t cpp_find_end_brace(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    return find_end(state, t, pos, '}', "End of file while looking for end brace.");
}

// Returns a string the caller must free, or null when no identifier stands there; *pos moves only
// on success. A leading digit is accepted, since digits are identifier characters.
vesk_string *cpp_get_identifier(cpp_state *state, const cpp_text &t, ptrdiff_t *pos) {
    ptrdiff_t start = *pos, p = start;
    string_builder sb;
    init_string_builder(&sb, 0);
    for (;;) {
        INT_TYPE c = cpp_char(t, p);
        ptrdiff_t after;
        bool digits_short;
        if (p < t.len && cpp_is_identifier_char(c)) {
            string_builder_putchar(&sb, c);
            p++;
        } else if (c == '\\' && p < t.len && line_break_at(t, p + 1, &after) && p > start) {
            // A continuation inside a name joins both halves, so "ab\", a line break and "c" read
            // as abc. It must come after at least one character.
            newline(state, true);
            p = after;
        } else if (c == '\\' && p < t.len) {
            INT_TYPE code = unicode_escape(t, p, &after, &digits_short);
            // Tested before code, because unicode_escape gives -1 both for a short escape and for
            // none at all.
            if (digits_short) {
                my_cpp_error(state, "Too few hex digits in \\%c escape.", int(cpp_char(t, p + 1)));
                break;
            }
            // An escape for a character that cannot be in a name ends the identifier before the
            // backslash.
            if (code < 0 || !cpp_is_identifier_char(code)) break;
            string_builder_putchar(&sb, code);
            p = after;
        } else {
            break;
        }
    }
    if (p == start || sb.s->len == 0) {
        free_string_builder(&sb);
        return nullptr;
    }
    *pos = p;
    return finish_string_builder(&sb);
}

// Expects *pos after the opening quote. It returns a string even after an error, holding what was
// read until then, and always moves *pos.
vesk_string *cpp_read_string_literal(cpp_state *state, const cpp_text &t, ptrdiff_t *pos,
                                     bool multi_line) {
    string_builder sb;
    init_string_builder(&sb, 0);
    ptrdiff_t p = *pos;
    for (;;) {
        if (p >= t.len) {
            cpp_error(state, "End of file in string.");
            break;
        }
        INT_TYPE c = cpp_char(t, p);
        if (c == '"') {
            p++;
            break;
        }
        if (c == '\n') {
            if (!multi_line) {
                cpp_error(state, "Newline in string.");
                break;
            }
            newline(state, true);
            string_builder_putchar(&sb, '\n');
            p++;
            continue;
        }
        // Dropped so that a "\r\n" inside a multi-line string gives a single "\n" in the value.
        if (c == '\r' && multi_line) {
            p++;
            continue;
        }
        if (c != '\\') {
            string_builder_putchar(&sb, c);
            p++;
            continue;
        }
        p_wchar2 value;
        ptrdiff_t length = 0;
        CHARSPAN at{static_cast<char *>(t.p.ptr) + ((p + 1) << t.p.shift), t.p.shift};
        int status = p + 1 < t.len ? parse_escape_by_width(at.ptr, at.shift, &value, &length)
                                   : ESCAPE_END_OF_TEXT;
        switch (status) {
            case ESCAPE_OK:
                string_builder_putchar(&sb, value);
                // length counts from after the backslash, hence the extra 1: for \n it is 1 and p
                // moves by 2.
                p += 1 + length;
                break;
            case ESCAPE_NEWLINE:
                // An escaped line break adds nothing to the value, but its line is still counted
                // and written.
                newline(state, true);
                p += 2;
                break;
            case ESCAPE_CARRIAGE_RETURN:
                // Takes the backslash and "\r", and a following "\n" if there is one. The last
                // character passed then tells whether a line ended.
                p += cpp_char(t, p + 2) == '\n' ? 3 : 2;
                if (cpp_char(t, p - 1) == '\n') newline(state, true);
                break;
            case ESCAPE_END_OF_TEXT:
                // A backslash as the last character brings p to the end, and the next round
                // reports the unfinished string.
                p++;
                break;
            case ESCAPE_OCTAL_TOO_LARGE:
            case ESCAPE_HEX_TOO_LARGE:
            case ESCAPE_DECIMAL_TOO_LARGE:
                cpp_error(state, "Too large character value in escape.");
                // The bad escape adds nothing to the value. At least the character after the
                // backslash is skipped, even when length is 0.
                p += 1 + (length > 0 ? length : 1);
                break;
            case ESCAPE_SHORT_U:
            case ESCAPE_SHORT_BIG_U:
                cpp_error(state, status == ESCAPE_SHORT_U ? "Too few hex digits in \\u escape."
                                                          : "Too few hex digits in \\U escape.");
                p += 1 + (length > 0 ? length : 1);
                break;
        }
    }
    *pos = p;
    return finish_string_builder(&sb);
}
