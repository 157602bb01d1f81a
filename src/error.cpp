/*
 * Ends the process when an error has nowhere to go: va_error prints the raw format and exits with
 * 99, while the fatal functions print their message and finish in end_fatally. in_fatal marks that
 * a fatal message has already begun.
 */
#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
bool in_fatal = false;

[[noreturn]] void end_fatally() {
    fflush(stderr);
    if (getenv("VESK_DEBUG")) {
        // A processor trap, so that a debugger stops here.
        volatile int zero = 0;
        volatile int trap = 1 / zero;
        (void)trap;
    }
    // _exit flushes no streams, hence the fflush above; a parent process sees the low byte, 250.
    _exit(-6);
}
} // namespace

void vesk_fatal_location(const char *file, long line) {
    fprintf(stderr, "%s:%ld: Fatal error:\n", file, line);
}

extern "C" {

void va_error(const char *fmt, va_list) {
    // No recovery point exists yet, so the error cannot be thrown.
    fprintf(stderr, "No error recovery context!\n%s", fmt);
    fflush(stderr);
    exit(99);
}

void Vesk_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_error(fmt, args);
}

void debug_va_fatal(const char *fmt, va_list args) {
    if (in_fatal) {
        if (fmt) vfprintf(stderr, fmt, args);
        end_fatally();
    }
    in_fatal = true;
    if (fmt) vfprintf(stderr, fmt, args);
    fputs("No stack - no backtrace.\n", stderr);
    end_fatally();
}

void debug_fatal(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_va_fatal(fmt, args);
}
}
