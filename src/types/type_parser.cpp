#include "types/type_parser.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "compiler/compiler_messages.h"
#include "strings/escape_reader.h"
#include "types/literal_types.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "values/vesk_math.h"
#include "types/vesk_types.h"

namespace {
// Words of this many characters or more do not fit the word buffer.
constexpr int WORD_LIMIT = 80;
// Deeper nesting gives up on the rest of the text, so that no text can
// exhaust the native stack.
constexpr int NESTING_LIMIT = 256;

struct type_text {
    const char *cursor;
    int depth;
    bool abandoned; // the rest was given up; no more diagnostics
};

vesk_string *deprecated_name = nullptr; // made on first use and kept

void report(type_text *t, const char *message) {
    if (!t->abandoned) my_yyerror("%s", message);
}

// isspace, with the ASCII characters (all of a type text, as a rule) decided
// here: they are white space in every locale, and the library call is most
// of the cost of reading a text.
bool is_space(unsigned char c) {
    return c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r') : isspace(c) != 0;
}

char peek(type_text *t) {
    while (is_space(static_cast<unsigned char>(*t->cursor))) t->cursor++;
    return *t->cursor;
}

bool accept(type_text *t, char c) {
    if (peek(t) != c) return false;
    t->cursor++;
    return true;
}

void expect(type_text *t, char c, const char *message) {
    if (!accept(t, c)) report(t, message);
}

bool is_word_char(char c) { return Vesk_is8bitalnum_vector[static_cast<unsigned char>(c)] == '1'; }

void or_expression(type_text *t);

// Within the nesting limit; otherwise the rest of the text is given up
// (reported once) and mixed stands for it.
bool enter(type_text *t) {
    if (++t->depth <= NESTING_LIMIT) return true;
    if (!t->abandoned) {
        char shown[WORD_LIMIT];
        size_t n = strnlen(t->cursor, sizeof shown - 1);
        memcpy(shown, t->cursor, n);
        shown[n] = 0;
        my_yyerror("Couldn't parse type. (%s).", shown);
        t->abandoned = true;
    }
    t->cursor += strlen(t->cursor);
    push_type(T_MIXED);
    t->depth--;
    return false;
}

// A number in C notation (strtol with base 0), clamped to the integer range.
INT_TYPE read_number(type_text *t) {
    char *end;
    long n = strtol(t->cursor, &end, 0);
    t->cursor = end;
    if (n < MIN_INT_TYPE) return MIN_INT_TYPE;
    if (n > MAX_INT_TYPE) return MAX_INT_TYPE;
    return INT_TYPE(n);
}

// "min..max)" of int(...) and string(...), after the "(": pushes the range.
void range(type_text *t, const char *missing_paren) {
    INT_TYPE min = peek(t) == '.' ? MIN_INT_TYPE : read_number(t);
    if (t->cursor[0] == '.' && t->cursor[1] == '.')
        t->cursor += 2;
    else
        report(t, "Missing .. in integer type.");
    INT_TYPE max = peek(t) == ')' ? MAX_INT_TYPE : read_number(t);
    expect(t, ')', missing_paren);
    push_int_range_type(min, max);
}

// "A, B ... : R)" of function(...), after the "(".
void function_arguments(type_text *t) {
    int arguments = 0;
    for (;;) {
        if (peek(t) == ':') {
            push_type(T_VOID);
            break;
        }
        const char *before = t->cursor;
        or_expression(t);
        if (accept(t, ',')) {
            arguments++;
            continue;
        }
        if (strncmp(t->cursor, "...", 3) == 0) {
            t->cursor += 3;
            if (peek(t) != ':') {
                report(t, "Missing ':' after ... in function type.");
                if (*t->cursor) t->cursor++; // taken as the ':'
            }
            break;
        }
        arguments++;
        // Another argument follows as if after a comma, unless the text has
        // ended or the argument read nothing (which would repeat forever).
        if (t->cursor == before || !peek(t)) {
            push_type(T_VOID);
            break;
        }
    }
    accept(t, ':');
    or_expression(t);
    push_reverse_type(T_MANY);
    while (arguments-- > 0) push_reverse_type(T_FUNCTION);
    expect(t, ')', "Missing ')' in function type.");
}

// The double-quoted name of __attribute__ (a new reference).
vesk_string *string_literal(type_text *t) {
    if (peek(t) == '"')
        t->cursor++;
    else
        report(t, "Expected '\"'.");
    string_builder sb;
    init_string_builder(&sb, 0);
    for (;;) {
        char c = *t->cursor;
        if (c == '"') {
            t->cursor++;
            break;
        }
        if (c == 0 || c == '\n') {
            report(t, "Expected '\"'.");
            break;
        }
        t->cursor++;
        if (c == '\\') {
            p_wchar2 value;
            ptrdiff_t length;
            if (parse_escape0(reinterpret_cast<const p_wchar0 *>(t->cursor), &value, &length) ==
                ESCAPE_OK) {
                string_builder_putchar(&sb, value);
                t->cursor += length;
            } else {
                report(t, "Invalid \\-escape.");
            }
            continue;
        }
        string_builder_putchar(&sb, static_cast<unsigned char>(c));
    }
    return finish_string_builder(&sb);
}

// "(" type ")", after the word; the type alone is pushed.
void parenthesised(type_text *t) {
    or_expression(t);
    expect(t, ')', "Expected ')'.");
}

// object(is ID), object(implements ID), object(ID), object(this_program),
// after the "(": false, reading what it may, for any other text.
bool object_arguments(type_text *t) {
    int is = 0;
    peek(t);
    if (strncmp(t->cursor, "is ", 3) == 0) {
        is = 1;
        t->cursor += 3;
    } else if (strncmp(t->cursor, "implements ", 11) == 0) {
        t->cursor += 11;
    }
    peek(t);
    int32_t id;
    if (isdigit(static_cast<unsigned char>(*t->cursor))) {
        char *end;
        long n = strtol(t->cursor, &end, 10);
        if (n > INT32_MAX) return false;
        id = int32_t(n);
        t->cursor = end;
    } else if (strncmp(t->cursor, "this_program", 12) == 0 && !is_word_char(t->cursor[12]) &&
               Vesk_compiler) {
        id = Vesk_compiler->new_program->id;
        t->cursor += 12;
    } else {
        return false;
    }
    if (!accept(t, ')')) return false;
    push_object_type_node(is, id);
    return true;
}

// The value of the leading digits of a word, as atoi reads them; large
// values stay large.
long leading_number(const char *word) {
    long n = 0;
    for (; isdigit(static_cast<unsigned char>(*word)) && n < 10; word++) n = n * 10 + (*word - '0');
    return n;
}

void basic_type(type_text *t) {
    peek(t);
    const char *start = t->cursor;
    while (is_word_char(*t->cursor)) t->cursor++;
    size_t length = size_t(t->cursor - start);
    if (length >= WORD_LIMIT) {
        if (!t->abandoned)
            my_yyerror("Buffer overflow in parse_type(\"%s\") (limit %d).", start, WORD_LIMIT);
        push_type(T_MIXED);
        t->cursor = start;
        return;
    }
    std::string_view word(start, length);

    if (isdigit(static_cast<unsigned char>(*start))) {
        long n = leading_number(start);
        if (n <= 9) {
            int marker = '0' + int(n);
            if (accept(t, '=')) {
                or_expression(t);
                push_assign_type_node(marker);
            } else {
                push_type(type_kind(marker));
            }
            return;
        }
    } else if (word == "array" || word == "multiset") {
        if (accept(t, '('))
            parenthesised(t);
        else
            push_type(T_MIXED);
        push_type(word[0] == 'a' ? T_ARRAY : T_MULTISET);
        return;
    } else if (word == "mapping") {
        if (accept(t, '(')) {
            or_expression(t);
            expect(t, ':', "Expected ':'.");
            parenthesised(t);
            push_reverse_type(T_MAPPING);
        } else {
            push_existing_type(mapping_type_string);
        }
        return;
    } else if (word == "function") {
        if (accept(t, '('))
            function_arguments(t);
        else
            push_existing_type(function_type_string);
        return;
    } else if (word == "float") {
        push_type(T_FLOAT);
        return;
    } else if (word == "int") {
        if (accept(t, '('))
            range(t, "Missing ')' in integer range.");
        else
            push_existing_type(int_type_string);
        return;
    } else if (word == "string") {
        if (accept(t, '(')) {
            range(t, "Missing ')' in string width.");
            push_type(T_STRING);
        } else {
            push_existing_type(string_type_string);
        }
        return;
    } else if (word == "mixed") {
        push_type(T_MIXED);
        return;
    } else if (word == "void") {
        push_type(T_VOID);
        return;
    } else if (word == "zero") {
        push_type(T_ZERO);
        return;
    } else if (word == "unknown") {
        push_type(T_UNKNOWN);
        return;
    } else if (word == "object") {
        const char *after_word = t->cursor;
        if (!accept(t, '(')) {
            push_object_type_node(0, 0);
            return;
        }
        if (object_arguments(t)) return;
        t->cursor = after_word;
    } else if (word == "program") {
        push_existing_type(program_type_string);
        return;
    } else if (word == "type") {
        push_existing_type(type_type_string);
        return;
    } else if (word == "tuple") {
        if (accept(t, '(')) {
            or_expression(t);
            expect(t, ',', "Expected ','.");
            parenthesised(t);
            push_reverse_type(T_TUPLE);
        } else {
            push_type(T_MIXED);
            push_type(T_MIXED);
            push_type(T_TUPLE);
        }
        return;
    } else if (word == "__attribute__") {
        if (accept(t, '(')) {
            vesk_string *name = string_literal(t);
            expect(t, ',', "Expected ','.");
            parenthesised(t);
            push_attribute_type_node(name);
            free_string(name);
        } else {
            push_type(T_MIXED);
        }
        return;
    } else if (word == "__deprecated__") {
        if (accept(t, '('))
            parenthesised(t);
        else
            push_type(T_MIXED);
        if (!deprecated_name) deprecated_name = make_shared_string("deprecated");
        push_attribute_type_node(deprecated_name);
        return;
    }
    push_type(T_MIXED);
    if (t->abandoned) return;
    char shown[WORD_LIMIT];
    memcpy(shown, start, length);
    shown[length] = 0;
    my_yyerror("Couldn't parse type. (%s).", shown);
}

void prefix_expression(type_text *t) {
    if (!enter(t)) return;
    if (accept(t, '!')) {
        prefix_expression(t);
        push_type(T_NOT);
    } else if (accept(t, '(')) {
        or_expression(t);
        if (!accept(t, ')')) {
            report(t, "Expected ')' in type.");
            if (*t->cursor) t->cursor++;
        }
    } else {
        basic_type(t);
    }
    t->depth--;
}

void postfix_expression(type_text *t) {
    prefix_expression(t);
    while (accept(t, '*')) push_type(T_ARRAY);
}

void and_expression(type_text *t) {
    if (!enter(t)) return;
    postfix_expression(t);
    if (accept(t, '&')) {
        and_expression(t);
        push_reverse_type(T_AND);
    }
    t->depth--;
}

void or_expression(type_text *t) {
    and_expression(t);
    while (accept(t, '|')) {
        and_expression(t);
        push_type(T_OR);
    }
}
} // namespace

extern "C" {

vesk_type *parse_type(const char *text) {
    type_text t = {text ? text : "", 0, false};
    push_type_mark();
    or_expression(&t);
    if (peek(&t)) report(&t, "Extra junk at end of type definition.");
    return pop_unfinished_type();
}
}
