// Compile diagnostics. Every warning and error raised while a program is
// built goes through va_yyreport, which drops, counts or downgrades it and
// hands what survives to the report method of the compiler object that runs
// the compilation. A diagnostic raised where no compiler object runs (the
// registration of classes outside any compilation) is written to standard
// error as "message\n" and errors are counted on the program being built, so
// that its end fails. None of these raises; each pops the count of values
// the caller pushed before it returns.
#pragma once

#include <cstdarg>

#include "base/global.h"

struct vesk_string;
struct vesk_type;
struct svalue;

// Severities: the SeverityLevel constants of the Reporter class.
enum : int {
    REPORT_NOTICE = 0,
    REPORT_WARNING = 1,
    REPORT_ERROR = 2, // and above
    REPORT_FATAL = 3,
};

// Errors delivered per pass before further ones are dropped: the count stops
// at one more than this.
constexpr int MAX_REPORTED_ERRORS = 20;

extern "C" {
// Errors counted while no program was being built.
extern int num_parse_error_outside;
// Every counted error increments it too; the syntax tree reads it to sweep
// nodes left by failed rules, and resets it.
extern int cumulative_parse_error;

// The core. file null and line 0 take the compilation's current position;
// with args above 0 the format travels to report unformatted, followed by
// copies of the args values the caller pushed; else the message is formatted
// here (the internal formatter).
void va_yyreport(int severity, vesk_string *file, INT_TYPE line, vesk_string *system, INT_TYPE args,
                 const char *fmt, va_list values);
void low_yyreport(int severity, vesk_string *file, INT_TYPE line, vesk_string *system, INT_TYPE args,
                  const char *fmt, ...);
void yyreport(int severity, vesk_string *system, INT_TYPE args, const char *fmt, ...);
void yywarning(const char *fmt, ...);
void my_yyerror(const char *fmt, ...);
void yyerror(const char *message);
// A diagnostic with type lines, under "type_check": the formatted message
// (fmt may be null) at the got position, then "Expected: %O." and
// "Got     : %O." for the types given; with both types, the reasons when
// the programs of two object types do not fit.
void yytype_report(int severity, vesk_string *expected_file, INT_TYPE expected_line,
                   vesk_type *expected, vesk_string *got_file, INT_TYPE got_line, vesk_type *got,
                   INT_TYPE args, const char *fmt, ...);
// Severity 1 when flag bit 0 is set, else 2.
void yytype_error(const char *message, vesk_type *expected, vesk_type *got, unsigned flags);
// Turns the error being thrown (throw_value, left empty) into diagnostics:
// the formatted message (fmt may be null) as an error, then the handler's
// compile_exception, and unless that returns true, the error's one-line
// description as an error.
void handle_compile_exception(const char *fmt, ...);
// The master's describe_error of the value, trimmed, with every newline
// made a space (a new reference); null when it gives no string.
vesk_string *describe_error_as_line(const svalue *thrown);
}
