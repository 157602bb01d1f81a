// Readable, source-like descriptions of values, written into the global
// buffer: callers bracket a call with init_buf and a finishing operation
// (and register abandon_buf or restore_buffer as a cleanup when they must
// survive an error thrown through it).
//
// Objects are asked to describe themselves with _sprintf('O', (["indent":
// n])), and the master's describe_object, describe_program and
// describe_module are asked for objects, programs and the modules of named
// functions, each under a recursion guard, with the global buffer put aside
// and tracing off while it runs. Errors there are reported and the next way
// of describing is tried. Script code and the master are not asked while
// the collector is between its passes, nor for programs that are not fully
// compiled, nor inside the safe forms.
//
// A trampoline's call operator is described as the function it binds, or
// as "function" once the frame's object is gone.
#pragma once

#include <cstddef>
#include <cstdio>

struct comparison_chain;
struct svalue;
union short_svalue;

extern "C" {
// Appends the description of a value at the given indentation; chain holds
// the containers being described further out (null at the top). Raises
// "C stack overflow.\n" before writing anything when the native stack runs low.
void describe_svalue(const svalue *value, int indent, const comparison_chain *chain);
// The same without asking script code or the master, also in every nested
// description.
void safe_describe_svalue(const svalue *value, int indent, const comparison_chain *chain);

// Describes the value at indentation 0 and writes the text to the stream.
void print_svalue(FILE *stream, const svalue *value);
void safe_print_svalue(FILE *stream, const svalue *value);
// A short value of the kind; a counted kind with a null pointer prints "0".
void print_short_svalue(FILE *stream, const short_svalue *value, int kind);
void safe_print_short_svalue(FILE *stream, const short_svalue *value, int kind);
// The same, but arrays print as "array of size %d", mappings as "mapping of
// size %d", and strings longer than 80 characters as their first 80
// described and "... (%d chars more)".
void print_svalue_compact(FILE *stream, const svalue *value);
void print_short_svalue_compact(FILE *stream, const short_svalue *value, int kind);
void safe_print_svalue_compact(FILE *stream, const svalue *value);
void safe_print_short_svalue_compact(FILE *stream, const short_svalue *value, int kind);
}

// Runs describe(context), which appends to the global buffer, on a fresh use
// of the global buffer (abandoned when an error is thrown through describe),
// and returns the text: a heap block of *length bytes and a 0 byte after
// them, which the caller frees with dlfree.
char *described_text(void (*describe)(const void *context), const void *context, size_t *length);
// The same for a callable object: described_text([=] { ... }, &length).
template <class Describe> char *described_text(const Describe &describe, size_t *length) {
    return described_text([](const void *d) { (*static_cast<const Describe *>(d))(); }, &describe,
                          length);
}

// For the container printers: when the container is on the chain, appends
// "@N" with its depth there (the innermost enclosing container is 0) and
// answers true.
bool describe_cycle(const void *container, const comparison_chain *chain);
