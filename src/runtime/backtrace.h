// Backtraces: the call frames of an interpreter state as an array, the
// outermost call first. Each frame is the array ({ file, line, function,
// arguments... }): the file and line of the frame's code position (0 and 0
// for a frame that runs no compiled code), the running function of its
// object (the destructed zero when the object is gone, its program for a
// frame that runs no function).
#pragma once

struct Vesk_interpreter;

extern "C" {
// Pushes the backtrace of the state onto the running thread's stack.
void make_backtrace_array(Vesk_interpreter *state);
// The script function backtrace: pushes the running thread's backtrace.
void f_backtrace(int args);
}
