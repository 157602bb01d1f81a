/*
 * Turns the compiler's diagnostics into calls of a report method on the compiler object, or into
 * lines on standard error when no compiler frame is running. Functions such as yyreport,
 * my_yyerror and yytype_report lead to va_yyreport, which filters a message by severity and
 * earlier errors, counts it and passes it on. A message takes its values either from the variadic
 * arguments or from args values on the interpreter stack, and those are popped before the report
 * returns. handle_compile_exception offers a thrown value to the handlers and the master, and
 * reports it as an error line if they decline it.
 */
#include "compiler/compiler_messages.h"

#include <cstdint>
#include <cstdio>

#include "compiler/compilation.h"
#include "compiler/compiler_internal.h"
#include "compiler/program_explanations.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "runtime/master.h"
#include "values/array.h"
#include "strings/stralloc.h"
#include "strings/format.h"
#include "values/svalue_compare.h"
#include "strings/string_builder.h"

// Errors counted while there is no compiler_state; with one, its own num_parse_error is used.
int num_parse_error_outside = 0;
// Running total across both counters; nothing in these functions sets it back.
int cumulative_parse_error = 0;

void write_diagnostic_text(const vesk_string *text) {
    for (ptrdiff_t i = 0; i < text->len; i++) {
        // Characters are written in one to four bytes by size. For 0xe9 the two-byte branch gives
        // 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
        uint32_t c = uint32_t(index_shared_string(text, i));
        if (c < 0x80) {
            fputc(int(c), stderr);
        } else if (c < 0x800) {
            fputc(int(0xc0 | (c >> 6)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        } else if (c < 0x10000) {
            fputc(int(0xe0 | (c >> 12)), stderr);
            fputc(int(0x80 | ((c >> 6) & 0x3f)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        } else {
            fputc(int(0xf0 | ((c >> 18) & 0x07)), stderr);
            fputc(int(0x80 | ((c >> 12) & 0x3f)), stderr);
            fputc(int(0x80 | ((c >> 6) & 0x3f)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        }
    }
}

namespace {

// The message of a diagnostic: the format with the variadic values, or,
// with pushed values, the format whose %O and %s directives each take the
// next pushed value (%s a string's characters).
vesk_string *format_message(INT_TYPE args, const char *fmt, va_list values) {
    string_builder sb;
    init_string_builder(&sb, 0);
    if (args <= 0) {
        string_builder_vsprintf(&sb, fmt, values);
        return finish_string_builder(&sb);
    }
    // The values are read in place, first pushed first, and stay on the stack for the caller to
    // pop.
    const svalue *next = Vesk_sp() - args;
    for (const char *at = fmt; *at; at++) {
        bool directive = at[0] == '%' && (at[1] == 'O' || at[1] == 's');
        // With "foo" and 7 pushed, "%s at %O%%" gives "foo at 7%". When the values run out, a
        // directive is copied as it stands: "%s %s" with "foo" alone gives "foo %s".
        if (directive && next < Vesk_sp()) {
            if (at[1] == 's' && next->type == T_STRING)
                string_builder_shared_strcat(&sb, next->u.string);
            else
                string_builder_sprintf(&sb, "%O", next);
            next++;
            at++;
        } else if (at[0] == '%' && at[1] == '%') {
            string_builder_putchar(&sb, '%');
            at++;
        } else {
            string_builder_putchar(&sb, static_cast<unsigned char>(*at));
        }
    }
    return finish_string_builder(&sb);
}

// Outside a compiler object: the line on standard error, errors counted on
// the program being built.
void report_outside(int severity, INT_TYPE args, const char *fmt, va_list values) {
    // Errors are counted before anything is written, and messages below a warning return before
    // they are formatted. The pushed values are left for va_yyreport to pop.
    if (severity >= REPORT_ERROR) {
        if (Vesk_compiler)
            Vesk_compiler->num_parse_error++;
        else
            num_parse_error_outside++;
        cumulative_parse_error++;
    } else if (severity < REPORT_WARNING) {
        return;
    }
    vesk_string *text = format_message(args, fmt, values);
    if (severity < REPORT_ERROR) fputs("Warning: ", stderr);
    write_diagnostic_text(text);
    fputc('\n', stderr);
    free_string(text);
}

bool old_compatibility(const compiler_state *state, const compilation *c) {
    if (!state || state->compat_major == -1) return false;
    if (c->pragmas & PRAGMA_STRICT_TYPES) return false;
    return state->compat_major < 8 || (state->compat_major == 8 && state->compat_minor < 0);
}

// Calls method name of the first of the objects that defines it, under the
// safe call; an object may be null or destructed. Without any, pops the
// arguments, pushes 0 and returns 0.
int safe_call_first(const char *name, object *const *objects, int count, int args) {
    vesk_string *n = make_shared_string(name);
    for (int i = 0; i < count; i++) {
        object *o = objects[i];
        // A destructed object has no program and is passed over like a null one.
        if (!o || !o->prog) continue;
        int ref = find_reference_by_name(o->prog, n);
        if (ref < 0) continue;
        free_string(n);
        // The function value borrows o without a reference, so it is not freed. The return value 1
        // means that a method was found, not that it succeeded: an error in it does not move on to
        // the next object.
        svalue method = {T_FUNCTION, uint16_t(ref), {.object = o}};
        safe_apply_svalue(&method, args, 1);
        return 1;
    }
    free_string(n);
    pop_n_elems(args);
    push_int(0);
    return 0;
}

bool is_white(INT_TYPE c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200b) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// The text trimmed of white space at both ends, every newline a space.
vesk_string *one_line(const vesk_string *text) {
    // Trimming comes before the newlines are replaced, so " a\nb\n" gives "a b" with no space at
    // the end. Text of white space alone gives the empty string.
    ptrdiff_t start = 0, end = text->len;
    while (start < end && is_white(index_shared_string(text, start))) start++;
    while (end > start && is_white(index_shared_string(text, end - 1))) end--;
    string_builder sb;
    init_string_builder(&sb, 0);
    for (ptrdiff_t i = start; i < end; i++) {
        INT_TYPE c = index_shared_string(text, i);
        string_builder_putchar(&sb, c == '\n' ? ' ' : c);
    }
    return finish_string_builder(&sb);
}
} // namespace

extern "C" {

void va_yyreport(int severity, vesk_string *file, INT_TYPE line, vesk_string *system, INT_TYPE args,
                 const char *fmt, va_list values) {
    compilation *c = compilation_from_frame();
    if (!c) {
        report_outside(severity, args, fmt, values);
        pop_n_elems(args);
        return;
    }
    compiler_state *state = Vesk_compiler;
    // Muted reports leave before the counting below, so a muted error does not raise the error
    // count.
    if (state && state->muted_reports) {
        pop_n_elems(args);
        return;
    }
    // A type error under old compatibility becomes a warning before the next tests, so it is not
    // counted and is dropped if an error came earlier.
    if (system == type_check_system_string && severity == REPORT_ERROR && old_compatibility(state, c))
        severity = REPORT_WARNING;
    int *errors = state ? &state->num_parse_error : &num_parse_error_outside;
    // After the first counted error, warnings and notices are dropped: the same warning is passed
    // on before that error and not after it.
    if (severity <= REPORT_WARNING && *errors) {
        pop_n_elems(args);
        return;
    }
    if (severity >= REPORT_ERROR) {
        // The test precedes the increment, so the count stops at MAX_REPORTED_ERRORS + 1. Later
        // errors are neither counted, here or in the total, nor passed on.
        if (*errors > MAX_REPORTED_ERRORS) {
            pop_n_elems(args);
            return;
        }
        ++*errors;
        cumulative_parse_error++;
    }
    // The five values pushed from here are the leading arguments of report: severity, file, line,
    // system, message. A null file or a line of 0 is replaced by the compilation's current
    // position.
    push_int(severity);
    push_string(add_ref(file ? file : c->current_file));
    push_int(line ? line : c->current_line);
    push_string(add_ref(system));
    if (args > 0) {
        push_text(fmt);
        // The originals lie below the five values just pushed, and each push moves the top up by
        // one, so a fixed offset walks through them. With args 2, Vesk_sp() - 7 is the first
        // value, and after one push the same expression is the second.
        for (INT_TYPE i = 0; i < args; i++) push_svalue(Vesk_sp() - 5 - args);
    } else {
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_vsprintf(&sb, fmt, values);
        push_string(finish_string_builder(&sb));
    }
    object *self = c->self;
    // The call uses up the copies and the five values and leaves one result. That is popped next,
    // then the originals beneath it.
    safe_call_first("report", &self, 1, int(5 + args));
    pop_stack();
    pop_n_elems(args);
}

void low_yyreport(int severity, vesk_string *file, INT_TYPE line, vesk_string *system, INT_TYPE args,
                  const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(severity, file, line, system, args, fmt, values);
    va_end(values);
}

void yyreport(int severity, vesk_string *system, INT_TYPE args, const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(severity, nullptr, 0, system, args, fmt, values);
    va_end(values);
}

void yywarning(const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(REPORT_WARNING, nullptr, 0, parser_system_string, 0, fmt, values);
    va_end(values);
}

void my_yyerror(const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    va_yyreport(REPORT_ERROR, nullptr, 0, parser_system_string, 0, fmt, values);
    va_end(values);
}

// The message goes through "%s" so that a percent sign in it is not read as a directive.
void yyerror(const char *message) { my_yyerror("%s", message); }

// Reports up to three things in order: the message, the expected type and the type found. When
// both types are given, an explanation of a program mismatch may follow.
void yytype_report(int severity, vesk_string *expected_file, INT_TYPE expected_line,
                   vesk_type *expected, vesk_string *got_file, INT_TYPE got_line, vesk_type *got,
                   INT_TYPE args, const char *fmt, ...) {
    if (fmt) {
        va_list values;
        va_start(values, fmt);
        va_yyreport(severity, got_file, got_line, type_check_system_string, args, fmt, values);
        va_end(values);
    } else {
        // Without a format no report is made that would pop the pushed values, so they are popped
        // here.
        pop_n_elems(args);
    }
    if (expected) {
        // An expected type without a place of its own is reported at the place of the found one;
        // if that is missing too, va_yyreport uses the current position.
        if (!expected_file) expected_file = got_file;
        if (!expected_line) expected_line = got_line;
        // The stack takes over a reference that the report pops, so one is added first and the
        // caller keeps its own.
        add_type_ref(expected);
        svalue t = {T_TYPE, 0, {.type = expected}};
        move_svalue_to_stack(&t);
        low_yyreport(severity, expected_file, expected_line, type_check_system_string, 1, "Expected: %O.");
    }
    if (got) {
        add_type_ref(got);
        svalue t = {T_TYPE, 0, {.type = got}};
        move_svalue_to_stack(&t);
        low_yyreport(severity, got_file, got_line, type_check_system_string, 1, "Got     : %O.");
        if (expected) explain_program_mismatch(severity, expected, got);
    }
}

void yytype_error(const char *message, vesk_type *expected, vesk_type *got, unsigned flags) {
    yytype_report((flags & 1) ? REPORT_WARNING : REPORT_ERROR, nullptr, 0, expected, nullptr, 0, got, 0,
                  "%s", message);
}

void handle_compile_exception(const char *fmt, ...) {
    // The thrown value is moved out and throw_value marked empty, because the calls below may
    // throw again. The local variable owns the value until it is freed at the end.
    svalue thrown = throw_value;
    throw_value.type = T_FREE;
    if (fmt) {
        va_list values;
        va_start(values, fmt);
        va_yyreport(REPORT_ERROR, nullptr, 0, parser_system_string, 0, fmt, values);
        va_end(values);
    }
    compilation *c = compilation_from_frame();
    // The master itself is compiled before a master exists: then only the
    // handlers are asked, and the error is described without the master.
    object *master = get_master();
    object *candidates[] = {c ? c->handler : nullptr, c ? c->compat_handler : nullptr, master};
    push_svalue(&thrown);
    safe_call_first("compile_exception", candidates, 3, 1);
    const svalue *result = Vesk_sp() - 1;
    // An integer 0 also comes from safe_call_first when none of the candidates defines
    // compile_exception. A false object or function counts as a refusal too; other results mean
    // that the exception was dealt with.
    bool unhandled = (result->type == T_INT && result->u.integer == 0) ||
                     ((result->type == T_OBJECT || result->type == T_FUNCTION) && !svalue_is_true(result));
    if (unhandled) {
        vesk_string *line = describe_error_as_line(&thrown);
        if (line) {
            // The stack takes over the new line, and yyreport pops it as its one value, which
            // leaves the result of compile_exception on top for the pop below.
            push_string(line);
            yyreport(REPORT_ERROR, parser_system_string, 1, "%s");
        }
    }
    pop_stack();
    free_svalue(&thrown);
}

vesk_string *describe_error_as_line(const svalue *thrown) {
    object *master = get_master();
    // The thrown value serves as argument and as fallback. Each branch leaves one value in its
    // place, and a thrown string that matches no branch is used itself: without a master, "oops\n"
    // gives "oops".
    push_svalue(thrown);
    if (master) {
        safe_call_first("describe_error", &master, 1, 1);
    } else if (thrown->type == T_ARRAY && thrown->u.array->size > 0 &&
               thrown->u.array->item[0].type == T_STRING) {
        pop_stack();
        push_svalue(&thrown->u.array->item[0]);
    } else if (thrown->type == T_OBJECT) {
        object *o = thrown->u.object;
        pop_stack();
        safe_call_first("message", &o, 1, 0);
    }
    // Anything but a string, such as the 0 left when the method is missing, gives null, and
    // handle_compile_exception then adds no line.
    if (Vesk_sp()[-1].type != T_STRING) {
        pop_stack();
        return nullptr;
    }
    // The line is a new string that belongs to the caller, so the source can be popped at once.
    vesk_string *line = one_line(Vesk_sp()[-1].u.string);
    pop_stack();
    return line;
}
}
