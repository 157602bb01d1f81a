// The reporter of compile diagnostics raised while programs are built: a
// formatted line on standard error; errors are counted on the compilation in
// progress, so that its end can fail.
#pragma once

extern "C" {
// Errors reported while no compilation was in progress.
extern int num_parse_error_outside;

// The internal formatter's directives (%S a shared string, %O a value, ...).
void my_yyerror(const char *fmt, ...);
void yywarning(const char *fmt, ...);
}
