// The codec of an encode or a decode: the object whose methods name and
// rebuild the values the serialised format cannot carry by themselves.
#pragma once

#include <cstddef>

struct object;

extern "C" {
// The codec looked up for a call that was given none: a new instance of
// __null_program without a master; otherwise the master's member of the
// name ("Encoder" or "Decoder") called with no arguments, whose result must
// be an object ("master()->%s() did not return an object. Got: %O\n"), or
// the master itself when the member is missing or false. A new reference,
// or null before __null_program exists; the value stack is as it was.
object *look_up_codec(const char *name);
// Calls the codec's method of the name with the topmost args values,
// leaving its result in their place: "Cannot call undefined function
// \"%s\" in the codec.\n" when the codec (possibly null) lacks it.
void call_codec(object *codec, const char *name, int args);
// Whether the codec's program has the method.
int codec_has(object *codec, const char *name);
// Raises the value-stack overflow error unless n more values fit.
void check_serial_stack_room(ptrdiff_t n);
}
