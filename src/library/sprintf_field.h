// The records of one formatting call: a field per directive or literal run,
// kept on a growable stack shared by the nested passes of the iterations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

struct vesk_string;

// A field width or precision that was not given.
constexpr int SPRINTF_UNSET = -1027;
// The longest text a call produces, so that a huge width or precision from
// a script is an error before anything is allocated for it.
constexpr INT64 SPRINTF_MAX_LENGTH = INT64(1) << 30;

enum sprintf_flag : uint16_t {
    left_justify = 1 << 0,
    centre_text = 1 << 1,
    word_wrap = 1 << 2,
    table_columns = 1 << 3,
    zero_pad = 1 << 4,
    hard_wrap = 1 << 5,
    truncate_text = 1 << 6,
    repeat_text = 1 << 7,
    iterate_array = 1 << 8,
    row_columns = 1 << 9,
    joins_group = 1 << 10,
    width_of_text = 1 << 11,
    detached = 1 << 12,
    multi_line = word_wrap | table_columns | hard_wrap | repeat_text | row_columns | joins_group,
};

struct sprintf_field {
    void *owned_buffer;        // freed with dlfree when the field is popped, or null
    vesk_string *owned_string; // released when the field is popped, or null
    CHARSPAN text;
    ptrdiff_t length; // of text, in characters
    int width;
    int precision;
    CHARSPAN pad;
    ptrdiff_t pad_length;
    int column_entries;
    uint16_t flags;
    char sign; // 0, ' ' or '+'
    int column_width;
    int rows;
};

struct sprintf_state {
    sprintf_field *fields;
    ptrdiff_t capacity;
    ptrdiff_t top; // fields in use
};

// Raises "sprintf: " followed by the message formatted with its arguments.
// The caller's cleanup releases the fields.
VESK_NORETURN void sprintf_error(const char *fmt, ...);

// The end of a "%{" body that starts at from: the position of its matching
// "%}", or -1.
ptrdiff_t sprintf_body_end(CHARSPAN format, ptrdiff_t length, ptrdiff_t from);
