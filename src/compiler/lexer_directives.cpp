// The directives the preprocessor leaves for the lexer: line markers,
// #line, #pragma and #vesk.
#include "compiler/compiler_messages.h"
#include "compiler/lexer_internal.h"
#include "strings/string_ops.h"

namespace lexer_detail {
namespace {
struct pragma_word {
    const char *text;
    uint32_t set, clear;
};

constexpr pragma_word pragma_words[] = {
    {"all_inline", PRAGMA_ALL_INLINE, 0},
    {"all_final", PRAGMA_ALL_FINAL, 0},
    {"all_nomask", PRAGMA_ALL_FINAL, 0},
    {"strict_types", PRAGMA_STRICT_TYPES, 0},
    {"save_parent", PRAGMA_SAVE_PARENT, 0},
    {"dont_save_parent", PRAGMA_DONT_SAVE_PARENT, 0},
    {"no_deprecation_warnings", PRAGMA_NO_DEPRECATION_WARNINGS, 0},
    {"deprecation_warnings", 0, PRAGMA_NO_DEPRECATION_WARNINGS},
};

// Longest directive word quoted in the unknown-directive message.
constexpr ptrdiff_t MAX_QUOTED_DIRECTIVE = 255;
// Characters of a #vesk version number that are read.
constexpr ptrdiff_t MAX_VERSION_DIGITS = 63;
} // namespace

template <class C> void text_scanner<C>::skip_rest_of_line() {
    while (at(pos) != 0 && at(pos) != '\n') pos++;
}

// Chooses the reader by the first word after the '#'. The word ends at a blank, tab, newline or
// the terminating 0, and pos is left there for the readers that take no argument.
template <class C> void text_scanner<C>::read_directive() {
    while (at(pos) == ' ' || at(pos) == '\t') pos++;
    const C *word = pos;
    for (INT_TYPE c = at(pos); c != 0 && c != '\t' && c != '\n' && c != ' '; c = at(++pos)) {
    }
    ptrdiff_t n = pos - word;
    if (is_digit(at(word))) return read_line_marker(word);
    // The blanks are skipped on a copy, so when no digit follows, pos is untouched and "line"
    // itself is reported below as an unknown directive.
    if (spells(word, n, "line")) {
        const C *p = pos;
        while (at(p) == ' ' || at(p) == '\t') p++;
        if (is_digit(at(p))) return read_line_marker(p);
    } else if (spells(word, n, "pragma")) {
        return read_pragma();
    } else if (spells(word, n, "vesk")) {
        return read_version_directive();
    }
    if (n <= MAX_QUOTED_DIRECTIVE) {
        vesk_string *s = make_string(word, n);
        my_yyerror("Unknown preprocessor directive %S.", s);
        free_string(s);
    } else {
        my_yyerror("Unknown preprocessor directive.");
    }
    // Stops on the newline instead of passing it, so the line end is still there for the scanner.
    skip_rest_of_line();
}

// The number saturates at the 32-bit limits; the newline that ends the
// marker brings the line to it.
template <class C> void text_scanner<C>::read_line_marker(const C *digits) {
    CHARSPAN end;
    INT_TYPE line = STRTOL_CHARSPAN(span(digits), &end, 10);
    state->current_line = line - 1;
    pos = static_cast<const C *>(end.ptr);
    while (at(pos) == ' ' || at(pos) == '\t') pos++;
    // The file name is optional; without one the current file stays as it was.
    if (at(pos) == '"') {
        pos++;
        vesk_string *file = read_string_body();
        // read_string_body returned a new reference, which the state takes over, so the old file's
        // reference has to be given up here.
        free_string(state->current_file);
        state->current_file = file;
    }
    // Reported only after line and file are both updated, so the receiver gets a matching pair.
    state->services->position_changed(state->current_line, state->current_file);
    if (in_first_pass()) state->services->record_first_file(state->current_file);
}

template <class C> void text_scanner<C>::read_pragma() {
    while (at(pos) == ' ' || at(pos) == '\t') pos++;
    const C *word = pos;
    for (INT_TYPE c = at(pos); c != 0 && c != ' ' && c != '\n'; c = at(++pos)) {
    }
    for (const pragma_word &p : pragma_words) {
        if (spells(word, pos - word, p.text)) {
            state->pragmas = (state->pragmas | p.set) & ~p.clear;
            return;
        }
    }
    if (in_first_pass()) yywarning("Unknown #pragma directive.");
}

namespace {
// A decimal number from the first MAX_VERSION_DIGITS characters of a
// directive field (blanks and a sign may come first), saturated at the
// 32-bit limits; 0 when no digit starts it.
template <class C> INT_TYPE read_version_number(const C *p, const C *stop) {
    // The cut is made before blanks and sign are skipped, so they count towards the 63 characters.
    if (stop - p > MAX_VERSION_DIGITS) stop = p + MAX_VERSION_DIGITS;
    while (p < stop && (*p == ' ' || *p == '\t')) p++;
    bool negative = p < stop && *p == '-';
    if (p < stop && (*p == '-' || *p == '+')) p++;
    INT64 value = 0;
    for (; p < stop && *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // Clamping at one above the maximum keeps the next multiplication within 64 bits and still
        // lets a negative number reach the lowest value: 9999999999 is held at 2147483648, which
        // ends as 2147483647, or as -2147483648 after a minus sign.
        if (value > INT64(MAX_INT_TYPE) + 1) value = INT64(MAX_INT_TYPE) + 1;
    }
    if (negative) value = -value;
    if (value > MAX_INT_TYPE) value = MAX_INT_TYPE;
    return INT_TYPE(value);
}
} // namespace

template <class C> void text_scanner<C>::read_version_directive() {
    while (at(pos) == ' ' || at(pos) == '\t') pos++;
    auto field_end = [this](const C *p) {
        while (at(p) != 0 && at(p) != '.' && at(p) != '\n') p++;
        return p;
    };
    const C *major_text = pos;
    pos = field_end(pos);
    // Without a dot the compatibility level is left unchanged.
    if (at(pos) != '.') {
        my_yyerror("Missing '.' in #vesk directive.");
        skip_rest_of_line();
        return;
    }
    INT_TYPE major = read_version_number(major_text, pos);
    const C *minor_text = ++pos;
    pos = field_end(pos);
    INT_TYPE minor = read_version_number(minor_text, pos);
    // A third field is reported but does not stop the change: "7.8.3" still sets level 7.8.
    if (at(pos) == '.') my_yyerror("Build numbers not supported in #vesk directive.");
    skip_rest_of_line();
    state->services->change_compiler_compatibility(major, minor);
}

// The member templates are defined in this source file, so other files can link to them only
// through these explicit instantiations. A new reader defined here needs a line in the macro.
#define INSTANTIATE_DIRECTIVE_READERS(C)                                      \
    template void text_scanner<C>::skip_rest_of_line();                       \
    template void text_scanner<C>::read_directive();                          \
    template void text_scanner<C>::read_line_marker(const C *);               \
    template void text_scanner<C>::read_pragma();                             \
    template void text_scanner<C>::read_version_directive();
INSTANTIATE_DIRECTIVE_READERS(p_wchar0)
INSTANTIATE_DIRECTIVE_READERS(p_wchar1)
INSTANTIATE_DIRECTIVE_READERS(p_wchar2)

} // namespace lexer_detail
