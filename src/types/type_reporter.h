// Where the type checks send their diagnostics: the compiler's reporting
// while it compiles, or a recorder in tests. Messages arrive as finished
// text; severity 1 is a warning, 2 an error.
#pragma once

#include "base/global.h"

struct vesk_string;
struct vesk_type;

struct type_reporter {
    void *context;
    // A diagnostic of the type checker at the current position: the message
    // (null for none), then the lines that explain the expected and the got
    // type (either may be null).
    void (*type_report)(void *context, int severity, vesk_type *expected, vesk_type *got,
                        vesk_string *message);
    // One line of the type checker at a position (a null file means the
    // current one).
    void (*line_report)(void *context, int severity, vesk_string *file, INT_TYPE line,
                        vesk_string *message);
    // A plain warning of the parser at the current position.
    void (*warning)(void *context, vesk_string *message);
    // Whether the compilation has strict types on.
    int strict_types;
};

// type_report with the message formatted by the internal formatter.
void report_type_diagnostic(const type_reporter *reporter, int severity, vesk_type *expected,
                            vesk_type *got, const char *format, ...);
void report_type_warning(const type_reporter *reporter, const char *format, ...);
