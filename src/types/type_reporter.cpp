/*
 * Formats a message and passes it to one of the reporter's callbacks together with the reporter's
 * context. The message is released as soon as the callback returns, so a callback only borrows it.
 */
#include "types/type_reporter.h"

#include <cstdarg>

#include "strings/format.h"
#include "strings/stralloc.h"

namespace {
// The caller must free the result, and does va_start and va_end around the call.
vesk_string *formatted(const char *format, va_list args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_vsprintf(&sb, format, args);
    return finish_string_builder(&sb);
}
} // namespace

void report_type_diagnostic(const type_reporter *reporter, int severity, vesk_type *expected,
                            vesk_type *got, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vesk_string *message = formatted(format, args);
    va_end(args);
    reporter->type_report(reporter->context, severity, expected, got, message);
    free_string(message);
}

void report_type_warning(const type_reporter *reporter, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vesk_string *message = formatted(format, args);
    va_end(args);
    reporter->warning(reporter->context, message);
    free_string(message);
}
