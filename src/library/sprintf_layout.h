// How the fields of one pass are written: fill, alignment and truncation of
// a text, line breaking, the column modes and groups of multi-line fields.
#pragma once

#include <cstddef>

#include "library/sprintf_field.h"

struct string_builder;

// Writes one text into a field of the width.
void fill_field(string_builder *out, CHARSPAN text, ptrdiff_t length, int flags, int width, CHARSPAN pad,
                ptrdiff_t pad_length, char sign);
// Writes the field's next line and advances it: true when text remains.
bool emit_field_line(sprintf_state *state, string_builder *out, sprintf_field *field);
// Lays out the fields from first to the top of the stack and writes them.
void write_sprintf_fields(sprintf_state *state, string_builder *out, ptrdiff_t first);
