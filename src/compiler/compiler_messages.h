// The reporter of compile diagnostics raised while programs are built: a
// formatted line on standard error; errors are counted on the compilation in
// progress, so that its end can fail.
#pragma once

#include "base/global.h"

struct vesk_string;
struct vesk_type;

// Severities.
enum : int {
    REPORT_WARNING = 1,
    REPORT_ERROR = 2, // and above
};

extern "C" {
// Errors reported while no compilation was in progress.
extern int num_parse_error_outside;

// The internal formatter's directives (%S a shared string, %O a value, ...).
void my_yyerror(const char *fmt, ...);
void yywarning(const char *fmt, ...);
// A diagnostic of the severity with the line "Expected: T." for the
// expected type and "Got     : T." for the type found (either may be null);
// the format may be null for the type lines alone. The positions are not
// shown yet. The count of values the caller pushed are popped.
void yytype_report(int severity, vesk_string *expected_file, INT_TYPE expected_line,
                   vesk_type *expected, vesk_string *got_file, INT_TYPE got_line, vesk_type *got,
                   INT_TYPE count, const char *fmt, ...);
}
