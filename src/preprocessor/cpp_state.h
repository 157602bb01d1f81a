// The record of one run of the preprocessor, shared by its components, and
// the flags of one invocation of the directive processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"
#include "strings/string_builder.h"
#include "strings/stralloc.h"

struct object;
struct string_hash_table;
struct vesk_string;

// Flags of one invocation of the directive processor.
enum : int {
    CPP_SKIP = 1,             // this branch is skipped
    CPP_ELSE_OK = 2,          // an #else or #elif may follow
    CPP_IN_CONDITIONAL = 4,   // #endif ends this invocation
    CPP_REGION_SKIPPED = 8,   // the enclosing region is skipped
    CPP_LINE_MODE = 0x10,     // stop at the end of the line
    CPP_EXPRESSION = 0x20,    // "defined" is the built-in test
    CPP_NO_OUTPUT = CPP_SKIP | CPP_REGION_SKIPPED,
};

// A text of any width being processed: len characters at p.
struct cpp_text {
    CHARSPAN p;
    ptrdiff_t len;
};

inline INT_TYPE cpp_char(const cpp_text &t, ptrdiff_t i) {
    return i < t.len ? index_charspan(t.p, i) : 0;
}

// A buffer that an expansion or an expression line is built in; linked in
// the run's state while alive, so that a throw through the processor frees it.
struct cpp_buffer {
    string_builder sb;
    cpp_buffer *previous;
};

// The deepest nesting of directive-processor invocations (includes,
// conditionals, expansions) a run accepts.
constexpr int CPP_MAX_NESTING = 200;

struct cpp_state {
    string_hash_table *defines;
    INT_TYPE current_line;
    INT_TYPE compile_errors;
    vesk_string *current_file;
    string_builder output;
    string_builder *out; // where the processor writes: the output or a buffer
    object *handler;
    object *compat_handler;
    int compat_major, compat_minor;
    vesk_string *data;
    vesk_string *prefix;
    int picky;
    int keep_comments;
    int dependencies_fail;
    int auto_convert;     // include files are detected as the text was
    vesk_string *charset; // named by the caller, for include files; or null
    int nesting;          // invocations of the directive processor in progress
    cpp_buffer *buffers;  // temporary buffers in use
};

// One more line; the count stops at the largest integer.
inline void cpp_count_line(cpp_state *state) {
    if (state->current_line < MAX_INT_TYPE) state->current_line++;
}

extern "C" {
// Starts a buffer and makes it the processor's output; cpp_end_buffer
// restores the previous output and gives the buffer's text.
void cpp_begin_buffer(cpp_state *state, cpp_buffer *buffer);
vesk_string *cpp_end_buffer(cpp_state *state, cpp_buffer *buffer);
// Frees the buffers still linked (after a throw).
void cpp_free_buffers(cpp_state *state);
}
