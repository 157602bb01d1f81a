// The fatal path, which ends the process, and the declarations of the plain
// error raisers, so that the bottom layers can raise without knowing the
// interpreter. The raisers are defined with the recovery points
// (runtime/error.h); the fatal path reaches the interpreter and the thread
// layer only through the hooks below, which those layers set at start-up.
#pragma once

#include <cstdarg>

extern "C" {
// Raise a formatted error (the internal formatter: %O a value, %S a shared
// string, %T a type, and the usual directives). With no recovery point in
// the process they print "No error recovery context!\n" and the unformatted
// format to standard error and exit with code 99.
[[noreturn]] void Vesk_error(const char *fmt, ...);
[[noreturn]] void va_error(const char *fmt, va_list args);
// Throws the error array of a plain text; exits as Vesk_error does when no
// recovery point exists.
[[noreturn]] void low_error(const char *text);

// Ends the process: prints the message (when given) to standard error, then
// the backtrace as the interpreter hook describes it when the calling thread
// holds the interpreter lock, else "No stack - no backtrace.\n"; then ends as
// exit_fatally(0) does. A fatal error inside the fatal path prints its
// message and ends at once.
[[noreturn]] void debug_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void debug_va_fatal(const char *fmt, va_list args);

// Flushes standard error and exits with code -6, or stops with a processor
// trap when trap is not 0 or the environment variable VESK_DEBUG is set.
[[noreturn]] void exit_fatally(int trap);

// Set by the thread layer when it starts: 1 when the calling thread holds
// the interpreter lock. While it is null the process has one thread, which
// owns the interpreter.
extern int (*fatal_lock_held_hook)(void);
// Set by the interpreter when it starts: writes the description of the
// backtrace at a fatal error to standard error ("No stack - no
// backtrace.\n" when there is none). Called only by a thread that holds the
// interpreter lock.
extern void (*fatal_backtrace_hook)(void);

// Prints "%s:%ld: Fatal error:\n" for a file and line.
void vesk_fatal_location(const char *file, long line);
}

// A fatal error that names the source file and line where it was detected.
#define Vesk_fatal(...)                                                                            \
    (vesk_fatal_location(__FILE_NAME__, __LINE__), debug_fatal(__VA_ARGS__))
