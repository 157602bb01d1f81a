/*
 * Turns a failed type check into text, either as two positioned reports followed by program
 * details, or as lines appended to a caller's string builder. Both entry points give the expected
 * type first, then the got type, and leave the reasons about object programs to the program
 * explanations.
 */
#include "types/type_mismatch.h"

#include "compiler/program_explanations.h"
#include "types/type_match.h"
#include "types/type_reporter.h"
#include "strings/format.h"
#include "strings/stralloc.h"

namespace {
void report_line(const type_reporter *reporter, int severity, vesk_string *file, INT_TYPE line,
                 const char *format, vesk_type *t) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, format, t);
    vesk_string *message = finish_string_builder(&sb);
    reporter->line_report(reporter->context, severity, file, line, message);
    // The message is released once the callback returns, so a reporter that keeps it needs a
    // reference of its own.
    free_string(message);
}
} // namespace

extern "C" {

void explain_type_mismatch(const type_reporter *reporter, int severity, vesk_string *expected_file,
                           INT_TYPE expected_line, vesk_type *expected, vesk_string *got_file,
                           INT_TYPE got_line, vesk_type *got) {
    // Bindings left by the failed match are released before anything is reported.
    clear_marker_types();
    report_line(reporter, severity, expected_file, expected_line, "Expected: %T.", expected);
    report_line(reporter, severity, got_file, got_line, "Got     : %T.", got);
    explain_program_mismatch(severity, expected, got);
}

void describe_type_mismatch(string_builder *builder, vesk_type *expected, vesk_type *got) {
    string_builder_sprintf(builder, "Expected: %T.\nGot     : %T.\n", expected, got);
    describe_program_mismatch(builder, expected, got);
}
}
