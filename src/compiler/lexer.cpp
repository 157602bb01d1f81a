/*
 * Splits source text into tokens for the parser, for strings of three character widths.
 * reset_lexer_state must come first: it points the state at the text and stores the scan function
 * for the text's width in current_lexer. Each scan call builds a short-lived text_scanner at the
 * saved position, lets next_token skip blanks and directives and pick a reader by the current
 * character, then saves the new position. Line, file, end of text and the services that build
 * nodes live in the shared lexer_state, which free_lexer_state releases.
 */
#include "compiler/lexer.h"

#include "compiler/compiler_messages.h"
#include "compiler/lexer_internal.h"
#include "program/program.h"
#include "strings/stralloc.h"

namespace lexer_detail {

// Keeps a warning from being repeated in later passes; without a compiler the answer is false.
bool in_first_pass() { return Vesk_compiler && Vesk_compiler->compiler_pass == 1; }

template <class C> vesk_string *text_scanner<C>::make_string(const C *p, ptrdiff_t n) {
    return make_shared_binary_charspan(span(p), n);
}

template <class C> bool text_scanner<C>::spells(const C *p, ptrdiff_t n, const char *text) {
    // The end of text is tested before the comparison, so a short text fails without being read
    // past its zero. The last test refuses a longer one: "in" against "int" matches two
    // characters, but text[2] is 't', so the result is false.
    for (ptrdiff_t i = 0; i < n; i++)
        if (!text[i] || at(p + i) != INT_TYPE(static_cast<unsigned char>(text[i]))) return false;
    return !text[n];
}

// A line marker may set the line to the largest integer; the count stays there.
template <class C> void text_scanner<C>::count_line() {
    if (state->current_line < MAX_INT_TYPE) state->current_line++;
    state->services->position_changed(state->current_line, state->current_file);
}

template <class C> void text_scanner<C>::report_illegal_character(INT_TYPE c) {
    // Control characters are reported by number alone, as they would not show in the message.
    if (c >= 0 && c < 32)
        my_yyerror("Illegal character 0x%02x", int(c));
    else
        my_yyerror("Illegal character '%c' (0x%02x)", int(c), int(c));
}

namespace {
struct keyword {
    const char *text;
    int token;
};

// The keywords that do not begin with two underscores.
constexpr keyword plain_keywords[] = {
    {"array", KW_ARRAY},         {"break", KW_BREAK},         {"case", KW_CASE},
    {"catch", KW_CATCH},         {"class", KW_CLASS},         {"constant", KW_CONSTANT},
    {"continue", KW_CONTINUE},   {"default", KW_DEFAULT},     {"do", KW_DO},
    {"else", KW_ELSE},           {"enum", KW_ENUM},           {"extern", KW_EXTERN},
    {"final", KW_FINAL},         {"float", KW_FLOAT},         {"for", KW_FOR},
    {"foreach", KW_FOREACH},     {"function", KW_FUNCTION},   {"gauge", KW_GAUGE},
    {"global", KW_GLOBAL},       {"if", KW_IF},               {"import", KW_IMPORT},
    {"inherit", KW_INHERIT},     {"inline", KW_INLINE},       {"int", KW_INT},
    {"lambda", KW_LAMBDA},       {"local", KW_LOCAL},         {"mapping", KW_MAPPING},
    {"mixed", KW_MIXED},         {"multiset", KW_MULTISET},   {"nomask", KW_NOMASK},
    {"object", KW_OBJECT},       {"optional", KW_OPTIONAL},   {"predef", KW_PREDEF},
    {"private", KW_PRIVATE},     {"program", KW_PROGRAM},     {"protected", KW_PROTECTED},
    {"public", KW_PUBLIC},       {"return", KW_RETURN},       {"sscanf", KW_SSCANF},
    {"static", KW_STATIC},       {"string", KW_STRING},       {"switch", KW_SWITCH},
    {"typedef", KW_TYPEDEF},     {"typeof", KW_TYPEOF},       {"variant", KW_VARIANT},
    {"void", KW_VOID},           {"while", KW_WHILE},
};

// Kept apart from the sorted table because read_name consults these only from compatibility level
// 7.7 on.
constexpr keyword underscore_keywords[] = {
    {"__attribute__", KW_ATTRIBUTE},
    {"__deprecated__", KW_DEPRECATED},
    {"__func__", KW_FUNC_NAME},
};

// Keyword candidates by first character: the range of plain_keywords that
// begins with it (the table is sorted).
struct keyword_index {
    // A half-open range of indices into plain_keywords. They are stored in unsigned char, so the
    // table must stay below 256 entries.
    unsigned char first[128], last[128];
    constexpr keyword_index() : first(), last() {
        for (unsigned i = 0; i < sizeof plain_keywords / sizeof plain_keywords[0]; i++) {
            unsigned char c = static_cast<unsigned char>(plain_keywords[i].text[0]);
            // last holds the index plus one, so 0 means the character has not been met yet and
            // first is set just once. For 'c' the entries 2 to 6 give first 2 and last 7; a
            // character that begins no keyword keeps 0 and 0, an empty range.
            if (!last[c]) first[c] = static_cast<unsigned char>(i);
            last[c] = static_cast<unsigned char>(i + 1);
        }
    }
};
constexpr keyword_index keywords_by_first_char;

// The compatibility level is 7.7 or later.
bool reserves_double_underscore_names(const lexer_state *state) {
    INT_TYPE major, minor;
    state->services->compatibility(&major, &minor);
    return major > 7 || (major == 7 && minor >= 7);
}
} // namespace

// Gives a keyword's token, RESERVED_NAME or IDENTIFIER. For a keyword the function returns early
// and value is left untouched; otherwise value gets a node with the name.
template <class C> int text_scanner<C>::read_name(token_value *value) {
    const C *start = pos;
    pos = skip_identifier_chars(pos);
    ptrdiff_t n = pos - start;
    int token = IDENTIFIER;
    // Only names of 2 to 15 characters can be keywords.
    if (n >= 2 && n <= 15) {
        INT_TYPE c0 = at(start), c1 = at(start + 1);
        if (c0 == '_' && c1 == '_') {
            if (reserves_double_underscore_names(state) && n >= 5) {
                for (const keyword &k : underscore_keywords)
                    if (spells(start, n, k.text)) return k.token;
                // Reserved names have exactly two underscores at each end. In "__x__" n is 5 and
                // both inner tests look at the same 'x'; "___x__" fails because its third
                // character is an underscore.
                bool reserved = at(start + 2) != '_' && at(start + n - 3) != '_' &&
                                at(start + n - 2) == '_' && at(start + n - 1) == '_';
                for (ptrdiff_t i = 0; reserved && i < n; i++) {
                    INT_TYPE c = at(start + i);
                    // A capital letter or a character from 256 up makes it an ordinary identifier,
                    // so "__FOO__" is not reserved.
                    reserved = c < 256 && !(c >= 'A' && c <= 'Z');
                }
                if (reserved) token = RESERVED_NAME;
            }
        } else if (c0 >= 0 && c0 < 128) {
            for (unsigned i = keywords_by_first_char.first[c0]; i < keywords_by_first_char.last[c0]; i++) {
                const keyword &k = plain_keywords[i];
                // Comparing the second character first saves most calls of spells. It may be read
                // unchecked because each keyword in the table has at least two characters.
                if (INT_TYPE(k.text[1]) == c1 && spells(start, n, k.text)) return k.token;
            }
        }
    }
    if (token == IDENTIFIER && in_first_pass()) {
        if (spells(start, n, "auto"))
            yywarning("auto will soon be a reserved keyword.");
        else if (spells(start, n, "const"))
            yywarning("const will soon be a reserved keyword.");
    }
    vesk_string *name = make_string(start, n);
    value->n = state->services->make_string_node(name);
    // Drops the reference make_string gave, so it must come after the node has been made from the
    // name.
    free_string(name);
    return token;
}

namespace {
// The operator texts of backquote names, each before any that is its prefix.
constexpr const char *backquote_operators[] = {
    "!=", "!",  "%",  "&",   "()",  "*",  "+=", "+", "->=", "->", "-",  "/",  "<<",
    "<=", "<",  "==", "=",   ">>",  ">=", ">",  "[]=", "[]", "[..]", "^", "|",  "~",
};
} // namespace

// Reads a name that begins with one to three backquotes. The result is IDENTIFIER with a node even
// after an error, so the parser can go on.
template <class C> int text_scanner<C>::read_backquote_name(token_value *value) {
    const C *start = pos;
    int backquotes = 0;
    while (backquotes < 3 && at(pos) == '`') pos++, backquotes++;
    // Names made of the backquotes and an operator text: at most 3 + 4 characters.
    char name_text[8];
    const char *operator_text = nullptr;
    vesk_string *name = nullptr;
    // This must be tested before the operator table, where "->" would match and leave the rest of
    // the name behind as a separate token. A bare `->= has no identifier character after the arrow
    // and so falls through to the table.
    if (backquotes == 1 && at(pos) == '-' && at(pos + 1) == '>' && is_identifier_char(at(pos + 2))) {
        // A getter or setter: `->name or `->name=
        pos = skip_identifier_chars(pos + 2);
        if (at(pos) == '=') pos++;
        name = make_string(start, pos - start);
    } else if (backquotes == 1 && is_identifier_char(at(pos))) {
        pos = skip_identifier_chars(pos);
        if (at(pos) == '=') pos++;
        name = make_string(start, pos - start);
    } else {
        for (const char *op : backquote_operators) {
            ptrdiff_t i = 0;
            while (op[i] && at(pos + i) == INT_TYPE(op[i])) i++;
            // Reaching the operator's zero means all of it matched. For "[..]" the entries "[]="
            // and "[]" stop at i = 1, then "[..]" matches with i = 4 and pos moves on by 4.
            if (!op[i]) {
                operator_text = op;
                pos += i;
                break;
            }
        }
        if (!operator_text) {
            // After the error the lone bracket is consumed and the name is completed as if the
            // operator had been written in full, so "`(" becomes the name `().
            if (at(pos) == '(') {
                my_yyerror("Illegal ` identifier. Expected `().");
                operator_text = "()";
                pos++;
            } else if (at(pos) == '[') {
                my_yyerror("Illegal ` identifier. Expected `[], `[]= or `[..].");
                operator_text = "[]";
                pos++;
            } else {
                my_yyerror("Illegal ` identifier.");
                // The name is then the backquotes alone. The offending character stays in the text
                // for the next token.
                operator_text = "";
            }
        }
        int n = 0;
        while (n < backquotes) name_text[n++] = '`';
        for (const char *o = operator_text; *o && n < int(sizeof name_text); o++) name_text[n++] = *o;
        // name_text has no terminating zero; n alone gives its length.
        name = make_shared_binary_string0(reinterpret_cast<const p_wchar0 *>(name_text), n);
    }
    value->n = state->services->make_string_node(name);
    free_string(name);
    return IDENTIFIER;
}

// Returns the next token. Cases that yield none, such as blanks, line ends and directives, use
// continue to start the outer loop again at the new position.
template <class C> int text_scanner<C>::next_token(token_value *value) {
    for (;;) {
        INT_TYPE c = at(pos);
        // Digits are identifier characters too; the test against '9' leaves them to the number
        // cases of the switch.
        if (c > '9' && is_identifier_char(c)) return read_name(value);
        // The text ends with a zero, so looking one character ahead of a nonzero one stays inside
        // it. The cases below look two ahead only once the next character has matched, which keeps
        // that true.
        auto next_is = [this](INT_TYPE x) { return at(pos + 1) == x; };
        // The token of the first n characters.
        auto take = [this](ptrdiff_t n, int token) {
            pos += n;
            return token;
        };
        switch (c) {
            case 0:
                // A zero before the end is reported once. Moving the end here and leaving pos in
                // place makes later calls give END_OF_INPUT without a second error.
                if (pos != state->end) {
                    my_yyerror("Illegal character (NUL)");
                    state->end = pos;
                }
                return END_OF_INPUT;
            case ' ':
            case '\t':
                pos++;
                continue;
            case '\n':
                pos++;
                count_line();
                continue;
            case 27:
            case 155:
                // A terminal control sequence counts as white space.
                pos++;
                while (at(pos) >= 0x20 && at(pos) <= 0x3f) pos++;
                if (at(pos) >= 0x40 && at(pos) <= 0x7f) pos++;
                continue;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                return read_number(value);
            case '.':
                // A point directly before a digit begins a number, as in ".5". Otherwise the
                // longest of the three, two and one point forms is taken.
                if (is_digit(at(pos + 1))) return read_number(value);
                if (!next_is('.')) return take(1, '.');
                return at(pos + 2) == '.' ? take(3, SYM_ELLIPSIS) : take(2, SYM_RANGE);
            case '"': {
                // read_string_body starts behind the opening quote, as the character and directive
                // readers below start behind their own sign.
                pos++;
                vesk_string *s = read_string_body();
                value->n = state->services->make_string_node(s);
                free_string(s);
                return STRING_LITERAL;
            }
            case '\'':
                pos++;
                return read_character_constant(value);
            case '`':
                return read_backquote_name(value);
            case '#':
                pos++;
                read_directive();
                // A directive gives no token; scanning goes on from where read_directive leaves
                // pos.
                continue;
            case '!': return next_is('=') ? take(2, SYM_NOT_EQUAL) : take(1, SYM_NOT);
            case '%': return next_is('=') ? take(2, SYM_MODULO_ASSIGN) : take(1, '%');
            case '&':
                if (next_is('=')) return take(2, SYM_AND_ASSIGN);
                return next_is('&') ? take(2, SYM_LOGICAL_AND) : take(1, '&');
            case '(': return next_is('<') ? take(2, SYM_MULTISET_OPEN) : take(1, '(');
            case '*': return next_is('=') ? take(2, SYM_MULTIPLY_ASSIGN) : take(1, '*');
            case '+':
                if (next_is('=')) return take(2, SYM_ADD_ASSIGN);
                return next_is('+') ? take(2, SYM_INCREMENT) : take(1, '+');
            case '-':
                if (next_is('=')) return take(2, SYM_SUBTRACT_ASSIGN);
                if (next_is('-')) return take(2, SYM_DECREMENT);
                // "->?" gives the same token as "?->" in the '?' case, so the parser cannot tell
                // the two spellings apart.
                if (next_is('>')) return at(pos + 2) == '?' ? take(3, SYM_SAFE_ARROW) : take(2, SYM_ARROW);
                return take(1, '-');
            case '/': return next_is('=') ? take(2, SYM_DIVIDE_ASSIGN) : take(1, '/');
            case ':': return next_is(':') ? take(2, SYM_SCOPE) : take(1, ':');
            case '<':
                if (next_is('=')) return take(2, SYM_LESS_EQUAL);
                if (!next_is('<')) return take(1, '<');
                // The longer spelling wins: "<<=" is taken as three characters, while "<< =" gives
                // SYM_SHIFT_LEFT and then '=' as a token of its own.
                return at(pos + 2) == '=' ? take(3, SYM_SHIFT_LEFT_ASSIGN) : take(2, SYM_SHIFT_LEFT);
            case '=': return next_is('=') ? take(2, SYM_EQUAL) : take(1, '=');
            case '>':
                if (next_is(')')) return take(2, SYM_MULTISET_CLOSE);
                if (next_is('=')) return take(2, SYM_GREATER_EQUAL);
                if (!next_is('>')) return take(1, '>');
                return at(pos + 2) == '=' ? take(3, SYM_SHIFT_RIGHT_ASSIGN) : take(2, SYM_SHIFT_RIGHT);
            case '?':
                // "?:" shares its token with "||".
                if (next_is(':')) return take(2, SYM_LOGICAL_OR);
                if (next_is('-') && at(pos + 2) == '>') return take(3, SYM_SAFE_ARROW);
                return take(1, '?');
            case '[': return next_is('?') ? take(2, SYM_SAFE_BRACKET) : take(1, '[');
            case '^': return next_is('=') ? take(2, SYM_XOR_ASSIGN) : take(1, '^');
            case '|':
                if (next_is('=')) return take(2, SYM_OR_ASSIGN);
                return next_is('|') ? take(2, SYM_LOGICAL_OR) : take(1, '|');
            case ')': case ',': case ';': case '@': case ']': case '{': case '}': case '~':
                // These characters are their own token: the character code is returned as it is.
                return take(1, c);
            default:
                report_illegal_character(c);
                // The character is consumed as well as reported; otherwise the next call would
                // stop at it again.
                return take(1, ILLEGAL_CHARACTER);
        }
    }
}

// The member templates are defined in this file, so they are instantiated here for each character
// width. A member added above that other files call needs a line in this list, or linking fails.
#define INSTANTIATE_NAME_READERS(C)                                           \
    template vesk_string *text_scanner<C>::make_string(const C *, ptrdiff_t); \
    template bool text_scanner<C>::spells(const C *, ptrdiff_t, const char *); \
    template void text_scanner<C>::count_line();                              \
    template void text_scanner<C>::report_illegal_character(INT_TYPE);        \
    template int text_scanner<C>::read_name(token_value *);                   \
    template int text_scanner<C>::read_backquote_name(token_value *);         \
    template int text_scanner<C>::next_token(token_value *);
INSTANTIATE_NAME_READERS(p_wchar0)
INSTANTIATE_NAME_READERS(p_wchar1)
INSTANTIATE_NAME_READERS(p_wchar2)

namespace {
template <class C> int scan(lexer_state *state, token_value *value) {
    text_scanner<C> scanner{state, static_cast<const C *>(state->pos)};
    int token = scanner.next_token(value);
    // The scanner advances its own copy of the position; without storing it back the next call
    // would read the same token again.
    state->pos = scanner.pos;
    return token;
}
} // namespace
} // namespace lexer_detail

extern "C" {

// The state keeps plain pointers to the text and the services and takes no reference, so both must
// outlive the scanning. current_file must be null or a counted string on entry, because it is
// freed here.
void reset_lexer_state(lexer_state *state, const vesk_string *text, uint32_t pragmas,
                       const lexer_services *services) {
    state->pos = text->str;
    // len counts characters, and the shift turns it into bytes: 10 characters with shift 2 end 40
    // bytes after the start.
    state->end = text->str + (ptrdiff_t(text->len) << text->size_shift);
    state->current_line = 1;
    state->pragmas = pragmas;
    if (state->current_file) free_string(state->current_file);
    state->current_file = make_shared_string("-");
    // The scan function must fit the width of this text, since it casts pos to that character
    // type.
    state->current_lexer = text->size_shift == 0   ? scan_token0
                           : text->size_shift == 1 ? scan_token1
                                                   : scan_token2;
    state->services = services;
}

void free_lexer_state(lexer_state *state) {
    if (state->current_file) free_string(state->current_file);
    // Clearing the pointer allows a second call, or a later reset_lexer_state, without freeing the
    // string twice.
    state->current_file = nullptr;
}

// The three entries share one signature so that current_lexer can hold whichever fits the text.
int scan_token0(lexer_state *state, token_value *value) {
    return lexer_detail::scan<p_wchar0>(state, value);
}
int scan_token1(lexer_state *state, token_value *value) {
    return lexer_detail::scan<p_wchar1>(state, value);
}
int scan_token2(lexer_state *state, token_value *value) {
    return lexer_detail::scan<p_wchar2>(state, value);
}
}
