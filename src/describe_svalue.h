// Readable, source-like descriptions of values, written into the global
// buffer: callers bracket a call with init_buf and a finishing operation.
#pragma once

struct svalue;

extern "C" {
// Appends the description of a value at the given indentation; chain is the
// set of containers being described further out (null at the top).
void describe_svalue(const svalue *value, int indent, void *chain);
}
