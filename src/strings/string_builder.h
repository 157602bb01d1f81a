// A string of any width built piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

struct vesk_string;

struct string_builder {
    vesk_string *s;    // unfinished; its len counts the characters written
    ptrdiff_t malloced; // capacity of s in characters
    int known_shift;   // widest width a width-checked character needed so far
};

// Flags of string_builder_append_integer.
enum : int {
    APPEND_SIGNED = 1,
    APPEND_POSITIVE = 8, // always write the sign
    APPEND_UPPER_CASE = 0x10,
    APPEND_ZERO_PAD = 0x20,
    APPEND_LEFT = 0x40,
};

// Flags of string_builder_quote_string.
enum : int {
    QUOTE_NO_STRING_CONCAT = 1, // escape instead of splitting into two literals
    QUOTE_BREAK_AT_LF = 2,      // stop after a newline
};

extern "C" {
void init_string_builder(string_builder *sb, int shift);
void init_string_builder_alloc(string_builder *sb, ptrdiff_t capacity, int shift);
void init_string_builder_copy(string_builder *to, const string_builder *from);
// Room for n more characters of at least the given width.
void string_build_mkspace(string_builder *sb, ptrdiff_t n, int shift);
// Room for n characters, counted in the length; returns where they go.
// A negative n shortens the string.
void *string_builder_allocate(string_builder *sb, ptrdiff_t n, int shift);
void string_builder_putchar(string_builder *sb, INT_TYPE ch);
void string_builder_putchars(string_builder *sb, INT_TYPE ch, ptrdiff_t n);
void string_builder_binary_strcat0(string_builder *sb, const uint8_t *chars, ptrdiff_t n);
void string_builder_binary_strcat1(string_builder *sb, const uint16_t *chars, ptrdiff_t n);
void string_builder_binary_strcat2(string_builder *sb, const int32_t *chars, ptrdiff_t n);
void string_builder_append(string_builder *sb, CHARSPAN chars, ptrdiff_t n);
// Appends count characters repeating the pattern, starting at offset.
void string_builder_fill(string_builder *sb, ptrdiff_t count, CHARSPAN pattern,
                         ptrdiff_t pattern_length, ptrdiff_t offset);
void string_builder_strcat(string_builder *sb, const char *text);
void string_builder_shared_strcat(string_builder *sb, const vesk_string *s);
void string_builder_utf16_strcat(string_builder *sb, const uint16_t *units);
void string_builder_append_integer(string_builder *sb, INT64 value, unsigned base, int flags,
                                   size_t min_width, size_t precision);
// Appends the quoted rendering of s from start, stopping before the builder
// passes limit characters; returns the position reached in s.
ptrdiff_t string_builder_quote_string(string_builder *sb, const vesk_string *s, ptrdiff_t start,
                                      ptrdiff_t limit, int flags);
void reset_string_builder(string_builder *sb);
void free_string_builder(string_builder *sb);
// Ends the string and hands it over; the builder is not used afterwards.
vesk_string *finish_string_builder(string_builder *sb);
}
