// A growable byte buffer, and the global one that nested users share: each
// use saves the global state first and restores it at the end.
#pragma once

#include <cstddef>

struct vesk_string;

// Also the saved state of the global buffer.
struct dynamic_buffer {
    char *data;       // heap block, null when the buffer has no storage
    size_t length;    // bytes used
    size_t allocated; // size of the block
};

constexpr size_t BUFFER_INITIAL_SIZE = 4080;

extern "C" {
extern dynamic_buffer vesk_global_buffer;

// Any buffer. Growth doubles the size; running out of memory while growing
// is fatal ("Out of memory.\n").
void debug_initialize_buf(dynamic_buffer *buf);
void low_reinit_buf(dynamic_buffer *buf);
// Adopts a heap block holding length bytes (null: a fresh buffer).
void low_init_buf_with_string(char *data, size_t length, dynamic_buffer *buf);
// Room for n more bytes, counted in the length; returns where they go.
char *low_make_buf_space(size_t n, dynamic_buffer *buf);
void low_my_putchar(int byte, dynamic_buffer *buf);
void low_my_binary_strcat(const char *bytes, size_t n, dynamic_buffer *buf);
void toss_buffer(dynamic_buffer *buf);
// The used bytes as an 8-bit shared string, storage freed; null without storage.
vesk_string *debug_low_free_buf(dynamic_buffer *buf);

// The global buffer. Each use starts with one of init_buf,
// init_buf_with_string or save_buffer and ends with one of the finishing
// operations, which restore the saved state.
void init_buf(dynamic_buffer *saved);
void init_buf_with_string(dynamic_buffer *saved, char *data, size_t length);
// Saves and detaches: the global buffer must be initialised before use.
void save_buffer(dynamic_buffer *saved);
// Puts the saved state back without freeing the current storage.
void restore_buffer(dynamic_buffer *saved);
char *make_buf_space(size_t n);
void my_putchar(int byte);
void my_binary_strcat(const char *bytes, size_t n);
void my_strcat(const char *text);
vesk_string *debug_free_buf(dynamic_buffer *saved);
// Frees the storage and restores the saved state (an error cleanup).
void abandon_buf(dynamic_buffer *saved);
// abandon_buf in the shape of an onerror_entry's function.
void abandon_buf_on_error(void *saved);
// Hands over the block with a 0 byte after the used bytes (not counted in
// *length); the caller frees it.
char *complex_free_buf(dynamic_buffer *saved, size_t *length);
char *simple_free_buf(dynamic_buffer *saved);
}
