// Calls of handler methods by name and the guard of an uncaught error's
// report.
#pragma once

struct object;

extern "C" {
// A cleanup that ends the process with code 1 when an error escapes the
// report of an uncaught error: the text, then the raw error. Throws of a
// severity above THROW_ERROR pass it.
void exit_on_error(void *text);

// Reports the uncaught error in throw_value, which is left empty: to the
// master's handle_error, with the margins lowered while it runs (an error
// that escapes it ends the process through exit_on_error), or, without a
// master, written raw to standard error with the backtrace an error
// object's backtrace method gives. While a report runs (the margins are
// lowered) a further error is dropped silently.
void call_handle_error(void);

// Calls the named method with the topmost args values in the first of
// handler, compatibility handler and master (get_master; any may be null or
// destructed) whose program defines it, and returns 1; when none does, pops
// the arguments, pushes UNDEFINED and returns 0. Errors propagate.
int call_handler_function(const char *name, object *handler, object *compat, int args);
// The same, but the master must exist (debug_master) and the call is a safe
// apply: an error is reported through call_handle_error and leaves 0.
int safe_call_handler_function(const char *name, object *handler, object *compat, int args);
// call_handler_function under its own recovery point. When a method ran and
// the low 16 bits of type_mask are not 0, its result's kind must be in the
// mask (bit 1 << tag); with the zero bit (0x40) a false result becomes the
// integer 0; otherwise "Invalid return value from %s: %O\n". Returns 1 with
// one result on the stack, or 0 with the arguments gone and the error left
// in throw_value.
int safe_apply_handler(const char *name, object *handler, object *compat, int args,
                       unsigned type_mask);
}
