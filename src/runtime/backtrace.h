// Backtraces: the call frames of an interpreter state as an array, the
// outermost call first. Each frame is the array ({ file, line, function,
// arguments... }); file and line are 0 while frames carry no program
// position, and the function is the destructed zero while they carry no
// live object.
#pragma once

struct Vesk_interpreter;

extern "C" {
// Pushes the backtrace of the state onto the running thread's stack.
void make_backtrace_array(Vesk_interpreter *state);
// The script function backtrace: pushes the running thread's backtrace.
void f_backtrace(int args);
}
