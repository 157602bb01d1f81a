/*
 * Supplies the macros that exist before any #define. Computed ones are records whose magic
 * function appends the expansion to the output builder at each use, reading the line, file and
 * version from the run's cpp_state; plain ones carry a fixed text. init_cpp_builtin_macros makes
 * the shared "defined" record once, while cpp_define_builtin_macros fills the table of each run.
 * Predefines with a computed value get evaluated_macro, which asks the handler chain for the text.
 */
#include "preprocessor/cpp_builtin_macros.h"

#include <ctime>

#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_scan.h"
#include "preprocessor/cpp_state.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "strings/format.h"
#include "strings/stralloc.h"

cpp_define *cpp_defined_record = nullptr;

namespace {
// Counts every use of __COUNTER__ in the process.
INT_TYPE counter_uses = 0;

void quote(string_builder *out, const vesk_string *s) {
    string_builder_putchar(out, '"');
    string_builder_quote_string(out, s, 0, PTRDIFF_MAX, 0);
    string_builder_putchar(out, '"');
}

// The blanks around the number keep it from joining the tokens beside it.
void line_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    string_builder_sprintf(out, " %ld ", long(state->current_line));
}

void file_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    quote(out, state->current_file);
}

// Asks the dirname handler for the directory. An error or a result that is no string gives the
// empty literal "", so the expansion is always one string literal.
void dir_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    push_string(add_ref(state->current_file));
    if (safe_apply_handler("dirname", nullptr, nullptr, 1, 1u << T_STRING)) {
        if (Vesk_sp()[-1].type == T_STRING)
            quote(out, Vesk_sp()[-1].u.string);
        else
            string_builder_strcat(out, "\"\"");
        pop_stack();
        return;
    }
    // On failure there is no result to pop, only the caught error to clear.
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    string_builder_strcat(out, "\"\"");
}

// The local date text "Www Mmm dd hh:mm:ss yyyy".
void date_text(char text[32]) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, 32, "%a %b %e %H:%M:%S %Y", &local);
}

// Both ends are inclusive: 11 to 18 gives the eight characters of "00:00:00".
void put_cut(string_builder *out, const char *text, int from, int to) {
    string_builder_putchar(out, '"');
    for (int i = from; i <= to; i++) string_builder_putchar(out, (unsigned char)text[i]);
    string_builder_putchar(out, '"');
}

// Writes two adjacent literals. From "Thu Jan  1 00:00:00 1970" they are "Jan  1" and " 1970", the
// second with the blank at offset 19.
void date_macro(cpp_state *, cpp_define *, cpp_argument *, int, string_builder *out) {
    char text[32];
    date_text(text);
    put_cut(out, text, 4, 9);
    put_cut(out, text, 19, 23);
}

void time_macro(cpp_state *, cpp_define *, cpp_argument *, int, string_builder *out) {
    char text[32];
    date_text(text);
    put_cut(out, text, 11, 18);
}

// Follows cpp_change_compat, so the text can change within a run, while __REAL_VERSION__ stays
// 8.0.
void version_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    string_builder_sprintf(out, " %d.%d ", state->compat_major, state->compat_minor);
}

void major_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    string_builder_sprintf(out, " %d ", state->compat_major);
}

void minor_macro(cpp_state *state, cpp_define *, cpp_argument *, int, string_builder *out) {
    string_builder_sprintf(out, " %d ", state->compat_minor);
}

void counter_macro(cpp_state *, cpp_define *, cpp_argument *, int, string_builder *out) {
    // The first use in the process gives 1. The count is not reset between runs, so preprocessing
    // the same text again gives other numbers.
    string_builder_sprintf(out, " %d ", int(++counter_uses));
}

// A view without a copy: the argument's text must outlive it.
cpp_text text_of(const cpp_argument &a) {
    return cpp_text{CHARSPAN{const_cast<void *>(a.start), a.shift}, a.len};
}

void defined_macro(cpp_state *state, cpp_define *, cpp_argument *args, int nargs, string_builder *out) {
    bool found = false;
    if (nargs > 0) {
        CHARSPAN p{const_cast<void *>(args[0].start), args[0].shift};
        // Looks the name up without creating it. Macro names are shared strings, so a text that is
        // not shared yet cannot be defined.
        vesk_string *name = find_shared_binary_charspan(p, args[0].len);
        found = name && find_cpp_define(state, name);
    }
    string_builder_strcat(out, found ? " 1 " : " 0 ");
}

void pragma_macro(cpp_state *state, cpp_define *, cpp_argument *args, int nargs, string_builder *out) {
    string_builder_strcat(out, "\n#pragma ");
    if (nargs > 0) {
        cpp_text t = text_of(args[0]);
        bool in_string = false;
        for (ptrdiff_t i = 0; i < t.len; i++) {
            INT_TYPE c = cpp_char(t, i);
            if (!in_string) {
                if (c == '"')
                    in_string = true;
                else if (!cpp_is_blank(c) && c != '\n')
                    cpp_error(state, "Invalid character outside of string.");
                continue;
            }
            if (c == '"') {
                in_string = false;
            } else if (c == '\n' || c == '\r') {
                // A raw line break would end the directive early, so it becomes a blank.
                string_builder_putchar(out, ' ');
            } else if (c == '\\') {
                INT_TYPE next = cpp_char(t, i + 1);
                if (i + 1 < t.len && (next == '\\' || next == '"'))
                    string_builder_putchar(out, next);
                else
                    cpp_error(state, "Invalid \\-escape in _Pragma().");
                // Skips the escaped character, so that an escaped quote does not end the string.
                i++;
            } else {
                string_builder_putchar(out, c);
            }
        }
        if (in_string) cpp_error(state, "Unterminated string constant.");
    }
    // The added newlines shift the output's line count; this mark sets it back to the source line.
    string_builder_sprintf(out, "\n#line %ld ", long(state->current_line));
    quote(out, state->current_file);
    string_builder_putchar(out, '\n');
}

// A predefine whose value the handler chain's evaluate_define gives.
void evaluated_macro(cpp_state *state, cpp_define *def, cpp_argument *args, int nargs,
                     string_builder *out) {
    // The handler gets the macro's name and, for a function-like macro, the argument text as a
    // second string, which is empty when there are no arguments.
    push_string(add_ref(def->name));
    int pushed = 1;
    if (def->args >= 0) {
        CHARSPAN p{const_cast<void *>(nargs ? args[0].start : ""), nargs ? args[0].shift : 0};
        push_string(make_shared_binary_charspan(p, nargs ? args[0].len : 0));
        pushed = 2;
    }
    cpp_call_handler(state, "evaluate_define", pushed);
    if (Vesk_sp()[-1].type == T_STRING) {
        vesk_string *s = Vesk_sp()[-1].u.string;
        string_builder_shared_strcat(out, s);
        bool control = false;
        for (ptrdiff_t i = 0; i < s->len; i++)
            if (index_shared_string(s, i) < 32 && index_shared_string(s, i) >= 0) control = true;
        if (def->args >= 0 && !state->prefix && control) {
            string_builder_sprintf(out, "\n#line %ld ", long(state->current_line));
            quote(out, state->current_file);
            string_builder_putchar(out, '\n');
        }
    }
    // The handler's result is popped whatever its type; one that is no string expands to nothing.
    pop_stack();
}

struct plain_macro {
    const char *name, *value;
};

// The platform marker: this system runs on Linux, so __LINUX__ stands where
// the Windows build has __NT__.
constexpr plain_macro plain_macros[] = {
    {"static_assert", "_Static_assert"},
    {"__VESK__", " 1 "},
    {"__REAL_VERSION__", " 8.0 "},
    {"__REAL_MAJOR__", " 8 "},
    {"__REAL_MINOR__", " 0 "},
    {"__BUILD__", " 1964 "},
    {"__REAL_BUILD__", " 1964 "},
    {"__AUTO_BIGNUM__", " 1 "},
    {"__LINUX__", " 1 "},
    {"SIZEOF_INT", " 4 "},
    {"SIZEOF_FLOAT", " 4 "},
};
} // namespace

// The record is shared by all runs and is not put into any run's table. A second call keeps the
// existing one.
void init_cpp_builtin_macros(void) {
    if (cpp_defined_record) return;
    cpp_defined_record = alloc_cpp_define(make_shared_string("defined"), 0);
    cpp_defined_record->magic = defined_macro;
    cpp_defined_record->args = 1;
}

void cpp_define_builtin_macros(cpp_state *state) {
    add_magic_define("__LINE__", state, line_macro);
    add_magic_define("__FILE__", state, file_macro);
    add_magic_define("__DATE__", state, date_macro);
    add_magic_define("__TIME__", state, time_macro);
    // Setting args to 1 makes this the one computed macro here that takes an argument.
    add_magic_define("_Pragma", state, pragma_macro)->args = 1;
    add_magic_define("__COUNTER__", state, counter_macro);
    add_magic_define("__DIR__", state, dir_macro);
    add_magic_define("__VERSION__", state, version_macro);
    add_magic_define("__MAJOR__", state, major_macro);
    add_magic_define("__MINOR__", state, minor_macro);
    for (const plain_macro &m : plain_macros) add_simple_define(m.name, state, m.value);
}

void cpp_add_evaluated_define(cpp_state *state, vesk_string *key) {
    // "env()" becomes the function-like macro env: the test looks at the last character, and the
    // last two are cut off.
    bool function_like = key->len >= 2 && index_shared_string(key, key->len - 1) == ')';
    vesk_string *name = function_like
                            ? make_shared_binary_charspan(string_charspan(key), key->len - 2)
                            : add_ref(key);
    cpp_define *def = alloc_cpp_define(name, 0);
    def->magic = evaluated_macro;
    if (function_like) {
        def->args = 1;
        // With varargs the single parameter takes everything between the parentheses, commas
        // included.
        def->varargs = 1;
    }
    state->defines = string_hash_insert(state->defines, reinterpret_cast<hash_entry *>(def));
}

// These two write directives, which must stand on lines of their own. A new computed macro that
// does so has to be added here.
bool cpp_magic_keeps_newlines(cpp_magic_function *magic) {
    return magic == pragma_macro || magic == evaluated_macro;
}
