// Backtrace frames: the objects a backtrace holds, one per call frame. A
// frame reads like the array ({ file, line, function, arguments... }) but
// finds its file and line only when they are first read, from the program
// and code position it captured. FakeObject stands in a frame for an
// argument that must not be kept alive or whose contents must not be held.
#pragma once

#include <cstdint>

#include "values/svalue.h"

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
// A new FakeObject (the caller owns its reference) describing o: its
// program and, when it has _sprintf, its 'O' text.
object *make_fake_object(object *o);
}
