// Calls of handler methods by name and the guard of an uncaught error's
// report.
#pragma once

struct object;

extern "C" {
// A cleanup that ends the process with code 1 when an error escapes the
// report of an uncaught error: the text, then the raw error. Throws of a
// severity above THROW_ERROR pass it.
void exit_on_error(void *text);

// Calls the named method with the topmost args values in the first of
// handler and compatibility handler (either may be null or destructed) whose
// program defines it, and returns 1; when neither does, pops the arguments,
// pushes UNDEFINED and returns 0. Errors propagate.
int call_handler_function(const char *name, object *handler, object *compat, int args);
// call_handler_function under its own recovery point. When a method ran and
// the low 16 bits of type_mask are not 0, its result's kind must be in the
// mask (bit 1 << tag); with the zero bit (0x40) a false result becomes the
// integer 0; otherwise "Invalid return value from %s: %O\n". Returns 1 with
// one result on the stack, or 0 with the arguments gone and the error left
// in throw_value.
int safe_apply_handler(const char *name, object *handler, object *compat, int args,
                       unsigned type_mask);
}
