/*
 * Prints the message, adds a backtrace where that is possible, and ends the process.
 */
#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
// Set by the first thread that enters the fatal path.
std::atomic<bool> in_fatal;

bool caller_holds_lock() {
    // With no hook set, the caller counts as holding the lock.
    return !fatal_lock_held_hook || fatal_lock_held_hook();
}
} // namespace

extern "C" {

void vesk_fatal_location(const char *file, long line) {
    fprintf(stderr, "%s:%ld: Fatal error:\n", file, line);
}

int (*fatal_lock_held_hook)(void);
void (*fatal_backtrace_hook)(void);

void exit_fatally(int trap) {
    fflush(stderr);
    if (trap || getenv("VESK_DEBUG")) __builtin_trap();
    // _exit runs no exit handlers and flushes no streams; a parent sees status 250, the low eight
    // bits of -6.
    _exit(-6);
}

void debug_va_fatal(const char *fmt, va_list args) {
    // The exchange lets one caller through; a nested or concurrent one skips the backtrace hook,
    // which might fail again.
    if (in_fatal.exchange(true)) {
        if (fmt) vfprintf(stderr, fmt, args);
        exit_fatally(0);
    }
    if (fmt) vfprintf(stderr, fmt, args);
    if (fatal_backtrace_hook && caller_holds_lock())
        fatal_backtrace_hook();
    else
        fputs("No stack - no backtrace.\n", stderr);
    exit_fatally(0);
}

void debug_fatal(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_va_fatal(fmt, args);
}
}
