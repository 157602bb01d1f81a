// The script function that rebuilds a value from the serialised format
// (codec/serial_format.h) or from the older headerless format.
#pragma once

extern "C" {
// decode_value(string data, void|object|int(-1..0) codec): the value. The
// codec object turns names back into objects (objectof), functions
// (functionof) and programs (programof) and restores object states
// (decode_object); -1 means none, so that a value needing one is refused;
// 0 or none looks up the master's "Decoder" (or the master) on first need.
// The input is untrusted: malformed data is a DecodeError, nesting is
// bounded and no code is taken from it.
void f_decode_value(int args);
}
