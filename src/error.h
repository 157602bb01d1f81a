// Raising errors and ending the process on internal inconsistencies.
#pragma once

#include <cstdarg>

#include "global.h"

extern "C" {
// Raises a formatted error. With no recovery point in the process it prints
// "No error recovery context!\n" and the unformatted format to standard
// error and exits with code 99.
// The format takes the internal formatter's directives (%O, %S, %T, ...).
VESK_NORETURN void Vesk_error(const char *fmt, ...);
VESK_NORETURN void va_error(const char *fmt, va_list args);

// Ends the process: prints the message to standard error, then exits with
// code -6, or stops with a processor trap when VESK_DEBUG is set.
VESK_NORETURN void debug_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
VESK_NORETURN void debug_va_fatal(const char *fmt, va_list args);
}

// A fatal error that names the source file and line where it was detected.
#define Vesk_fatal(...)                                                                            \
    (vesk_fatal_location(__FILE_NAME__, __LINE__), debug_fatal(__VA_ARGS__))

// Prints "%s:%ld: Fatal error:\n" for a file and line.
void vesk_fatal_location(const char *file, long line);
