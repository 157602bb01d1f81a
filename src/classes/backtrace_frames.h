// Backtraces and their frames. A backtrace is the call frames of an
// interpreter state as an array, the outermost call first, each a
// backtrace_frame object that reads like the array ({ file, line, function,
// arguments... }): the file and line of the frame's code position (found
// when first read, from the program and code position it captured; a frame
// that runs no compiled code, as a native function's, takes the position of
// its call in the nearest calling frame that runs compiled code, and 0 and
// 0 when there is none), the running function of its object (the destructed
// zero when the object is gone, its program for a frame that runs no
// function), then the arguments the function was called with and still
// holds. Before the frame class exists, while the interpreter starts,
// frames are plain arrays of the same elements. FakeObject stands in a
// frame for an argument that must not be kept alive or whose contents must
// not be held.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct Vesk_interpreter;
struct array;
struct object;
struct program;
struct vesk_string;

// The storage of a backtrace_frame.
struct backtrace_frame_storage {
    svalue fun;            // function value, program or the destructed zero
    short_svalue args;     // array of the arguments, or null
    short_svalue prog;     // program whose line table locates pc, or null
    const uint8_t *pc;     // code position in prog, null once used
    vesk_string *filename; // file once known, or null
    int32_t lineno;        // line once known, -1 before the lookup
};

// The storage of a FakeObject.
struct fake_object_storage {
    short_svalue prog;        // the described object's program, or null
    short_svalue description; // its 'O' text, or null
};

// Declare the variables, event handlers and methods of backtrace_frame and
// FakeObject into the class being built.
void define_backtrace_frame_class(void);
void define_fake_object_class(void);

extern "C" {
// Pushes the backtrace of the state onto the running thread's stack.
void make_backtrace_array(Vesk_interpreter *state);
// The script function backtrace: pushes the running thread's backtrace.
void f_backtrace(int args);
// The frame for the array ({ file or 0, line, function, arguments... }),
// taking the array's reference.
svalue backtrace_frame_of_array(array *frame);
// A new FakeObject (the caller owns its reference) describing o: its
// program and, when it has _sprintf, its 'O' text.
object *make_fake_object(object *o);
}
