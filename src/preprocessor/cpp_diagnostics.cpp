/*
 * Counts, formats and delivers the preprocessor's messages. Errors pass through a counter that
 * silences them past a limit, warnings do not, and both end in deliver, which chooses between a
 * handler call and the plain writer. Caught exceptions are first taken out of throw_value and then
 * offered to the handlers, with a description from the master as the fallback. Handler calls go
 * over the interpreter stack and leave one result, which the caller pops.
 */
#include "preprocessor/cpp_diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include "preprocessor/cpp_state.h"
#include "program/object.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "strings/format.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

cpp_diagnostic_writer_function *cpp_diagnostic_writer = cpp_write_to_stderr;

namespace {
// Errors beyond this many are counted but not delivered.
constexpr INT_TYPE MAX_REPORTED_ERRORS = 10;

bool has_receiver(const cpp_state *state) {
    return (state->handler && state->handler->prog) || get_master();
}

// Hands file, line and message to the handler chain's method, or to the writer.
void deliver(cpp_state *state, int severity, vesk_string *message, const char *format) {
    // The message's reference is used up on both paths: released here after writing, or handed to
    // the stack below.
    if (!has_receiver(state)) {
        cpp_diagnostic_writer(severity, state->current_file, state->current_line, message, format);
        free_string(message);
        return;
    }
    push_string(add_ref(state->current_file));
    push_int(state->current_line);
    push_string(message);
    cpp_call_handler(state, severity == CPP_ERROR ? "compile_error" : "compile_warning", 3);
    pop_stack();
}

vesk_string *formatted(const char *format, va_list args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_vsprintf(&sb, format, args);
    return finish_string_builder(&sb);
}

void report_formatted_error(cpp_state *state, const char *format, va_list args) {
    // Counts before comparing, so compile_errors keeps the full total; the eleventh error is
    // counted but not even formatted.
    if (++state->compile_errors > MAX_REPORTED_ERRORS) return;
    deliver(state, CPP_ERROR, formatted(format, args), format);
}
} // namespace

void cpp_write_to_stderr(int, const vesk_string *file, INT_TYPE line, const vesk_string *message,
                         const char *format) {
    if (format && file->size_shift)
        fprintf(stderr, "WIDE:%ld: ", long(line));
    else
        fprintf(stderr, "%s:%ld: ", file->size_shift ? "WIDE" : file->str, long(line));
    // A wide message cannot be printed as bytes, so its format stands in for it.
    if (message->size_shift)
        fprintf(stderr, "WIDE (fmt: %s)\n", format ? format : "%s");
    else
        fprintf(stderr, "%s\n", message->str);
    fflush(stderr);
}

void cpp_error(cpp_state *state, const char *message) {
    if (++state->compile_errors > MAX_REPORTED_ERRORS) return;
    deliver(state, CPP_ERROR, make_shared_string(message), nullptr);
}

void my_cpp_error(cpp_state *state, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_formatted_error(state, format, args);
    va_end(args);
}

void cpp_warning(cpp_state *state, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vesk_string *message = formatted(format, args);
    va_end(args);
    deliver(state, CPP_WARNING, message, format);
}

void cpp_handle_exception(cpp_state *state, const char *format, ...) {
    // Takes the thrown value out of throw_value first, because the handler calls below may throw
    // errors of their own into it.
    svalue thrown = throw_value;
    throw_value.type = T_FREE;
    bool pending = thrown.type != T_FREE;
    if (format) {
        va_list args;
        va_start(args, format);
        report_formatted_error(state, format, args);
        va_end(args);
    }
    if (pending && has_receiver(state)) {
        push_svalue(&thrown);
        cpp_call_handler(state, "compile_exception", 1);
        bool taken = svalue_is_true(Vesk_sp() - 1);
        pop_stack();
        // Also reached when no one has compile_exception, since cpp_call_handler then leaves 0,
        // which is false.
        if (!taken && get_master()) {
            push_svalue(&thrown);
            if (safe_apply_handler("describe_error", nullptr, nullptr, 1, BIT_STRING)) {
                my_cpp_error(state, "%S", Vesk_sp()[-1].u.string);
                pop_stack();
            } else {
                // A failed describe_error may have left its own error behind; it is dropped so
                // that it does not look like a throw still in progress.
                free_svalue(&throw_value);
                throw_value.type = T_FREE;
            }
        }
    }
    if (pending) free_svalue(&thrown);
}

void cpp_call_handler(cpp_state *state, const char *name, int args) {
    if (safe_apply_handler(name, state->handler, state->compat_handler, args, 0)) return;
    call_handle_error();
    // Stands in for the missing result, so callers can pop one value whether or not the call
    // succeeded.
    push_int(0);
}
