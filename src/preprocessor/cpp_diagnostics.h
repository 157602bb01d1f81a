// The preprocessor's own diagnostics: errors (counted in the run, at most ten
// delivered), warnings, and reports of caught errors. They go to the run's
// handler chain (handler, compat handler, master) as compile_error,
// compile_warning and compile_exception; without a handler and a master they
// go to cpp_diagnostic_writer.
#pragma once

#include "base/global.h"

struct cpp_state;
struct vesk_string;

// Severities handed to the writer.
enum : int {
    CPP_WARNING = 1,
    CPP_ERROR = 2,
};

// Writes one diagnostic that no handler takes: file, line and message, and
// the format it came from (null for a fixed message).
typedef void cpp_diagnostic_writer_function(int severity, const vesk_string *file, INT_TYPE line,
                                            const vesk_string *message, const char *format);

extern "C" {
// Starts as cpp_write_to_stderr; the compiler's reporter may take its place.
extern cpp_diagnostic_writer_function *cpp_diagnostic_writer;
// "%s:%ld: %s\n" (file, line, message), flushed. In a message made from a
// format, a file name wider than 8 bits is written "WIDE" and such a message
// as "WIDE (fmt: %s)" with its format.
void cpp_write_to_stderr(int severity, const vesk_string *file, INT_TYPE line,
                         const vesk_string *message, const char *format);

void cpp_error(cpp_state *state, const char *message);
// The message made by the internal formatter.
void my_cpp_error(cpp_state *state, const char *format, ...);
void cpp_warning(cpp_state *state, const char *format, ...);
// Reports the error just caught under a recovery point (the throw in
// progress is taken over and released): the formatted message first when a
// format is given, then the thrown value to compile_exception, and, when that
// gives a false value, the master's description of the error. With no
// throw in progress only the formatted message is reported.
void cpp_handle_exception(cpp_state *state, const char *format, ...);
// Calls the named method with the topmost args values on the run's handler
// chain; errors in it are reported and swallowed. Leaves one result (0 when
// no one has the method).
void cpp_call_handler(cpp_state *state, const char *name, int args);
}
