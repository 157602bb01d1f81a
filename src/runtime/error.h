// Error recovery and throw: recovery points, cleanups registered on them,
// the throw that unwinds to the innermost point able to take it, and the
// error array ({ message, backtrace }) that the plain raisers of
// base/fatal.h throw.
//
// A throw is a non-local jump (_longjmp). No frame that a throw can cross may
// own an object with a non-trivial destructor; work to undo on a throw is
// registered as an onerror_entry. A local changed after its recovery point is
// set and read after a throw lands there must be volatile.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdint>

#include "base/fatal.h"
#include "base/global.h"
#include "runtime/interpret.h"
#include "values/svalue.h"

struct vesk_frame;

// Throw severities. A recovery point stops every throw whose severity is not
// above its own.
enum : int {
    THROW_THROW = 0,   // the script function throw
    THROW_ERROR = 10,  // errors; the default severity of a recovery point
    THROW_THREAD_EXIT = 20,
    THROW_EXIT = 40,   // the end of the process
};

// A cleanup registered on the innermost recovery point (on its registrant's
// stack). A throw that passes the point unlinks it and calls func(arg) once
// the frames above `frame_pointer` have been popped.
struct onerror_entry {
    onerror_entry *previous;
    vesk_frame *frame_pointer;
    void (*func)(void *arg);
    void *arg;
};

// A recovery point, on the stack of the routine that installs it.
struct recovery_context {
    recovery_context *previous;
    jmp_buf recovery;
    vesk_frame *frame_pointer;
    int stack_pointer; // values on the value stack at installation, less the arguments
    int mark_sp;       // marks on the mark stack at installation
    int severity;      // THROW_ERROR unless the installer raises it
    onerror_entry *onerror;
};

// The record of an active script catch: its recovery point and where the
// code after the block continues.
struct catch_context {
    catch_context *prev; // the next outer active catch of the same state
    recovery_context recovery;
    svalue *save_expendible; // the frame's expendible when the catch started
    uint8_t *continue_base;
    int32_t continue_offset; // the code after the block is at continue_base + continue_offset
};

extern "C" {
// The throw in progress: tag T_FREE when there is none.
extern svalue throw_value;
extern int throw_severity;
// While a throw runs the cleanups of the recovery points it passes,
// throw_value is empty and this points at the value being thrown (a cleanup
// that ends the process may take it); null before the first throw.
extern thread_local svalue *value_being_thrown;
// The format of the error message being built, or null: an error raised
// while it is set is fatal.
extern const char *error_in_progress;

// Fills the record for the current state (the stack depth less args), links
// it in as the innermost recovery point and returns it.
recovery_context *init_recovery(recovery_context *r, int args);

// Registers a cleanup on the innermost recovery point; without one the entry
// stays unlinked. unset_onerror unlinks it on the normal path; entries are
// unlinked in the reverse order of their registration.
void set_onerror(onerror_entry *entry, void (*func)(void *), void *arg);
void unset_onerror(onerror_entry *entry);
// Unlinks the entry, then runs its cleanup.
void call_and_unset_onerror(onerror_entry *entry);

// Throws throw_value with throw_severity.
VESK_NORETURN void vesk_throw(void);
// Moves the value on top of the stack into throw_value and throws it with
// severity THROW_ERROR.
VESK_NORETURN void throw_top_as_error(void);

// Ends the process when no recovery point exists: prints "No error
// recovery context!\n" and the text, unformatted, to standard error and
// exits with code 99.
void require_recovery_context(const char *text);

// Pushes the error array ({ text, backtrace }).
void push_error(const char *text);

// Push the formatted error array without throwing.
void make_error(const char *fmt, ...);
void va_make_error(const char *fmt, va_list args);

// The interpreter's part of the fatal path (fatal_backtrace_hook, set by
// init_interpreter): notes a collector pass in progress, turns tracing and
// the debug level off, and writes the master's description of the backtrace
// ("Backtrace at time of fatal:\n"), with evaluator callbacks set aside and
// other threads held off; "No stack - no backtrace.\n" without a value
// stack or a master.
void describe_fatal_backtrace(void);
// Reports the value in throw_value, which is left empty; defined with the
// handler calls (error_handlers.h).
void call_handle_error(void);

// A cleanup that makes a throw passing it fatal, with the text as message
// (a trap also while the debug level is not 0); throws of severity
// THROW_EXIT pass it unharmed.
void fatal_on_error(void *text);
}

// Installs a recovery point in the calling frame (a macro, so that the jump
// buffer belongs to a frame that outlives the jump). 0 on installation, not 0
// when a throw lands here; the throw leaves the point linked, and the
// installer unlinks it with UNSETJMP on both paths.
#define SETJMP(r) _setjmp(init_recovery(&(r), 0)->recovery)
#define SETJMP_SP(r, args) _setjmp(init_recovery(&(r), (args))->recovery)
#define UNSETJMP(r) (Vesk_interpreter_pointer->recoveries = (r).previous)
