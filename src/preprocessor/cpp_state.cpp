/*
 * Redirects the processor's output through a stack of temporary buffers. Buffers must end in the
 * reverse order of their start, because ending one makes its predecessor, or the run's own output,
 * current again.
 */
#include "preprocessor/cpp_state.h"

#include "strings/stralloc.h"

void cpp_begin_buffer(cpp_state *state, cpp_buffer *buffer) {
    init_string_builder(&buffer->sb, 0);
    buffer->previous = state->buffers;
    state->buffers = buffer;
    state->out = &buffer->sb;
}

vesk_string *cpp_end_buffer(cpp_state *state, cpp_buffer *buffer) {
    state->buffers = buffer->previous;
    state->out = state->buffers ? &state->buffers->sb : &state->output;
    return finish_string_builder(&buffer->sb);
}

void cpp_free_buffers(cpp_state *state) {
    for (cpp_buffer *b = state->buffers; b; b = b->previous) free_string_builder(&b->sb);
    state->buffers = nullptr;
    state->out = &state->output;
}
