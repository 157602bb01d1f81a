// Backtraces: the call frames of an interpreter state as an array, the
// outermost call first. Each frame is a backtrace_frame object that reads
// like the array ({ file, line, function, arguments... }): the file and line
// of the frame's code position (found when first read; a frame that runs no
// compiled code, as a native function's, takes the position of its call in
// the nearest calling frame that runs compiled code, and 0 and 0 when there
// is none), the running function of its object (the destructed zero when
// the object is gone, its program for a frame that runs no function), then
// the arguments the function was called with and still holds. Before the
// frame class exists, while the interpreter starts, frames are plain arrays
// of the same elements.
#pragma once

#include "values/svalue.h"

struct Vesk_interpreter;
struct array;

extern "C" {
// Pushes the backtrace of the state onto the running thread's stack.
void make_backtrace_array(Vesk_interpreter *state);
// The script function backtrace: pushes the running thread's backtrace.
void f_backtrace(int args);
// The frame for the array ({ file or 0, line, function, arguments... }),
// taking the array's reference.
svalue backtrace_frame_of_array(array *frame);
}
