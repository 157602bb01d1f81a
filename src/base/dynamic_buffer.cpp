/*
 * Collects bytes in a heap block that grows by doubling, and lets nested users take turns with one
 * global instance. Every append, global or not, reserves its bytes through low_make_buf_space and
 * then writes them there. A save moves the global state into the caller's struct and a finishing
 * call copies it back, so nested uses must end in the reverse of the order they began.
 */
#include "base/dynamic_buffer.h"

#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"

dynamic_buffer vesk_global_buffer;

extern "C" {

void debug_initialize_buf(dynamic_buffer *buf) {
    buf->data = static_cast<char *>(debug_xalloc(BUFFER_INITIAL_SIZE));
    buf->data[0] = 0;
    buf->length = 0;
    buf->allocated = BUFFER_INITIAL_SIZE;
}

void low_reinit_buf(dynamic_buffer *buf) {
    if (!buf->data) {
        debug_initialize_buf(buf);
        return;
    }
    buf->data[0] = 0;
    buf->length = 0;
}

void low_init_buf_with_string(char *data, size_t length, dynamic_buffer *buf) {
    // The old storage goes first, so data must not be the block this buffer already holds.
    if (buf->data) dlfree(buf->data);
    buf->data = nullptr;
    if (!data) {
        debug_initialize_buf(buf);
        return;
    }
    // The adopted block is resized to a doubled multiple of the initial size: 5000 bytes get 8160.
    size_t size = BUFFER_INITIAL_SIZE;
    while (size < length) size *= 2;
    buf->data = static_cast<char *>(dlrealloc(data, size));
    if (!buf->data) Vesk_fatal("Out of memory.\n");
    buf->length = length;
    buf->allocated = size;
}

char *low_make_buf_space(size_t n, dynamic_buffer *buf) {
    // Growing on equality keeps at least one byte spare: with 4080 allocated and 4079 used, one
    // more byte moves to 8160. A detached buffer has allocated 0, so doubling starts from 1, and
    // dlrealloc on its null data allocates afresh.
    if (buf->length + n >= buf->allocated) {
        size_t size = buf->allocated ? buf->allocated : 1;
        while (size <= buf->length + n) size *= 2;
        char *data = static_cast<char *>(dlrealloc(buf->data, size));
        if (!data) Vesk_fatal("Out of memory.\n");
        buf->data = data;
        buf->allocated = size;
    }
    // The pointer holds only until the next growth, which may move the block.
    char *end = buf->data + buf->length;
    buf->length += n;
    return end;
}

void low_my_putchar(int byte, dynamic_buffer *buf) { *low_make_buf_space(1, buf) = char(byte); }

void low_my_binary_strcat(const char *bytes, size_t n, dynamic_buffer *buf) {
    memcpy(low_make_buf_space(n, buf), bytes, n);
}

void toss_buffer(dynamic_buffer *buf) {
    if (buf->data) dlfree(buf->data);
    buf->data = nullptr;
}

vesk_string *debug_low_free_buf(dynamic_buffer *buf) {
    if (!buf->data) return nullptr;
    vesk_string *s = debug_make_shared_binary_string(buf->data, buf->length);
    toss_buffer(buf);
    buf->length = 0;
    return s;
}

void init_buf(dynamic_buffer *saved) {
    save_buffer(saved);
    debug_initialize_buf(&vesk_global_buffer);
}

void init_buf_with_string(dynamic_buffer *saved, char *data, size_t length) {
    save_buffer(saved);
    low_init_buf_with_string(data, length, &vesk_global_buffer);
}

void save_buffer(dynamic_buffer *saved) {
    *saved = vesk_global_buffer;
    // Clearing the global leaves the saved struct as the block's only holder, so nested growth or
    // freeing cannot touch it.
    vesk_global_buffer = dynamic_buffer{nullptr, 0, 0};
}

void restore_buffer(dynamic_buffer *saved) { vesk_global_buffer = *saved; }

char *make_buf_space(size_t n) { return low_make_buf_space(n, &vesk_global_buffer); }

void my_putchar(int byte) { low_my_putchar(byte, &vesk_global_buffer); }

void my_binary_strcat(const char *bytes, size_t n) {
    low_my_binary_strcat(bytes, n, &vesk_global_buffer);
}

void my_strcat(const char *text) { my_binary_strcat(text, strlen(text)); }

vesk_string *debug_free_buf(dynamic_buffer *saved) {
    // The string is built before the restore, which overwrites the global's pointer to the bytes.
    vesk_string *s = debug_low_free_buf(&vesk_global_buffer);
    restore_buffer(saved);
    return s;
}

void abandon_buf(dynamic_buffer *saved) {
    toss_buffer(&vesk_global_buffer);
    restore_buffer(saved);
}

void abandon_buf_on_error(void *saved) { abandon_buf(static_cast<dynamic_buffer *>(saved)); }

char *complex_free_buf(dynamic_buffer *saved, size_t *length) {
    char *data = nullptr;
    size_t n = 0;
    if (vesk_global_buffer.data) {
        // The 0 byte may make the block move, so data is read afterwards; the decrement then
        // uncounts it, so "abc" reports 3.
        my_putchar(0);
        n = --vesk_global_buffer.length;
        data = vesk_global_buffer.data;
    }
    restore_buffer(saved);
    if (length) *length = n;
    return data;
}

char *simple_free_buf(dynamic_buffer *saved) { return complex_free_buf(saved, nullptr); }
}
