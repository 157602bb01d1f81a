// Trace output of the apply layer: with a trace level, each call (and from
// level 2 each return) writes one line to standard error, placed at the file
// and line of the innermost frame that runs code. Also two stack dumps for
// use from a debugger and the identifier-name text they use, and the program
// a frame's code position lies in.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct object;
struct program;
struct vesk_frame;

extern "C" {
// The program whose code frame f runs, where its pc is looked up: the one
// that defines its function, which for an inherited function is not the
// object's program. Null for a frame with no function context.
program *frame_code_program(const vesk_frame *f);

// Writes the call line: the callee's text, then "(", the args topmost
// values described safely and separated by ",", and ")".
void trace_call_line(int args, const char *callee, size_t length);
// Writes the return line: the callee's text, then "returns: " and the
// description of the top value, or "returns with no value".
void trace_return_line(const char *callee, size_t length, int got_retval);
// The call line of reference fun of o: "%lx->" with the object's address and
// the function's name ("[widestring function name]" for a wide one).
void trace_function_call(object *o, int fun, int args);
// The return line of reference fun of o ("function in destructed object "
// when o has no program; a null o for a callee that is no object's function).
void trace_return(int fun, object *o, int got_retval);
// The call line of a called value that is no object's function.
void trace_value_call(const struct svalue *callee, int args);

// The name of a reference, or a text saying which link to it is broken.
const char *identifier_name_text(program *p, int ref);

// Write a thread's frames (by its system thread id), or every thread's, with
// their arguments to standard error; "Not a Vesk thread.\n" for an id the
// thread table does not know.
void dump_thread_backtrace(pid_t id);
void dump_all_thread_backtraces(void);
}
