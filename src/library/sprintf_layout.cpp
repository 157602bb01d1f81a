/*
 * Lays out the finished fields of a formatting pass and appends them to the builder.
 * write_sprintf_fields first fixes widths and column measures, then joins plain fields to a
 * multi-line field on their right, and only then writes. A group is written one output line at a
 * time: emit_field_line picks the layout by flags, writes one line and moves the field's text and
 * length past what it used, until no field in the group has text left. Every layout finally pads
 * through fill_field.
 */
#include "library/sprintf_layout.h"

#include "base/heap.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

namespace {

CHARSPAN advanced(CHARSPAN p, ptrdiff_t n) {
    return CHARSPAN{static_cast<char *>(p.ptr) + (n << p.shift), p.shift};
}

// Raises before a fill that would make the output longer than any call may.
void check_room(const string_builder *out, INT64 count) {
    if (INT64(out->s->len) + count > SPRINTF_MAX_LENGTH)
        sprintf_error("Field width %ld too large.\n", long(count));
}

// Offset is the position in the pad pattern to start from. Callers may pass a zero or negative
// count, but a positive one needs a pad that is not empty, because of the modulo.
void put_fill(string_builder *out, INT64 count, CHARSPAN pad, ptrdiff_t pad_length, ptrdiff_t offset) {
    if (count <= 0) return;
    check_room(out, count);
    string_builder_fill(out, ptrdiff_t(count), pad, pad_length, offset % pad_length);
}

ptrdiff_t find_char(const sprintf_field *f, INT_TYPE ch, ptrdiff_t from) {
    for (ptrdiff_t i = from; i < f->length; i++)
        if (index_charspan(f->text, i) == ch) return i;
    return -1;
}

// Items per row of the column modes.
int columns_of(const sprintf_field *f) {
    // Each item is reckoned at one character more than the column width: width 20 with columns of
    // 4 gives 20 / 5 = 4 items. The result is at least 1, so a row always takes an item.
    int n = f->column_width + 1 > 0 ? f->width / (f->column_width + 1) : 1;
    return f->column_width < 1 || n < 1 ? 1 : n;
}

void fill_item(string_builder *out, const sprintf_field *f, CHARSPAN text, ptrdiff_t length) {
    fill_field(out, text, length, f->flags, f->column_width, f->pad, f->pad_length, f->sign);
}

// One line broken at the field width; returns the characters consumed.
ptrdiff_t emit_broken_line(string_builder *out, const sprintf_field *f) {
    if (f->width == SPRINTF_UNSET) sprintf_error("Must have field width for linebreak.\n");
    ptrdiff_t newline = -1, space = -1, i = 0;
    // The test includes position width, so a break just after a full line is found: "hello world"
    // at width 5 sees the space at 5, writes "hello" and consumes 6.
    for (; i < f->length && i <= f->width; i++) {
        INT_TYPE ch = index_charspan(f->text, i);
        if (ch == '\n') {
            newline = i;
            break;
        }
        // Only word wrap remembers spaces; hard wrap breaks at a newline or at the width.
        if (ch == ' ' && (f->flags & word_wrap)) space = i;
    }
    ptrdiff_t line, consumed;
    if (i == f->length && f->length <= f->width) {
        line = consumed = f->length;
    } else if (newline < 0 && space < 0) {
        // A line takes one character at least, so that width 0 ends.
        line = consumed = f->length < f->width ? f->length : f->width > 0 ? f->width : 1;
    } else {
        // A newline wins over an earlier space. The breaking character is consumed but not
        // written.
        line = newline >= 0 ? newline : space;
        consumed = line + 1;
    }
    fill_field(out, f->text, line, f->flags, f->width, f->pad, f->pad_length, f->sign);
    return consumed;
}

// Writes successive lines of the text side by side, in reading order, and returns the position
// after the last one used.
ptrdiff_t emit_row_columns(string_builder *out, const sprintf_field *f) {
    if (f->width == SPRINTF_UNSET) sprintf_error("Must have field width for column mode.\n");
    int n = columns_of(f);
    ptrdiff_t at = 0;
    for (int item = 0; item < n; item++) {
        if (at >= f->length) break;
        ptrdiff_t end = at;
        while (end < f->length && index_charspan(f->text, end) != '\n' && index_charspan(f->text, end) != 0) end++;
        fill_item(out, f, advanced(f->text, at), end - at);
        // A character 0 ends the text: what follows it is dropped.
        if (end < f->length && index_charspan(f->text, end) == 0) return f->length;
        at = end < f->length ? end + 1 : end;
    }
    return at;
}

// Writes one row of a table that is read down its columns. With 5 lines in 2 columns, rows is 3,
// so the calls write items 0 and 3, then 1 and 4, then 2.
ptrdiff_t emit_table_row(string_builder *out, sprintf_field *f) {
    if (f->width == SPRINTF_UNSET) sprintf_error("Must have field width for column mode.\n");
    int n = columns_of(f);
    ptrdiff_t line = 0; // start of the current item
    for (int item = 0; item < n; item++) {
        ptrdiff_t end = find_char(f, '\n', line);
        if (end < 0) end = f->length;
        fill_item(out, f, advanced(f->text, line), end - line);
        f->column_entries--;
        // The next item of the row lies rows lines further on.
        ptrdiff_t next = line;
        for (int r = 0; r < f->rows && next >= 0; r++) {
            next = find_char(f, '\n', next);
            if (next >= 0) next++;
        }
        if (next < 0) break;
        line = next;
    }
    // Once every entry is written, the text still holds items that appeared in right-hand columns,
    // so all of it is consumed. Before that only the first line is dropped, which moves each
    // column down by one.
    if (f->column_entries <= 0) return f->length;
    ptrdiff_t first_end = find_char(f, '\n', 0);
    return first_end < 0 ? f->length : first_end + 1;
}

// Sets column_entries and rows for emit_table_row, and the column width where it is 0. A trailing
// newline counts as one more, empty line.
void measure_columns(sprintf_field *f) {
    int lines = 1, longest = 0, current = 0;
    for (ptrdiff_t i = 0; i < f->length; i++) {
        if (index_charspan(f->text, i) == '\n') {
            lines++;
            current = 0;
        } else if (++current > longest) {
            longest = current;
        }
    }
    if (f->column_width == 0) f->column_width = longest + 1;
    // A width that was not given is negative and leads to one column here; the error for it is
    // raised when the field is written.
    int n = f->column_width + 1 > 0 && f->width >= 0 ? f->width / (f->column_width + 1) : -1;
    if (f->column_width < 1 || n < 1) n = 1;
    f->column_entries = lines;
    // Rounds up, so 5 lines in 2 columns take 3 rows.
    f->rows = (lines + n - 1) / n;
}

void release_field(sprintf_field *f) {
    if (f->owned_buffer) dlfree(f->owned_buffer);
    if (f->owned_string) free_string(f->owned_string);
    // Cleared so that releasing the same record again frees nothing.
    f->owned_buffer = nullptr;
    f->owned_string = nullptr;
}

} // namespace

void fill_field(string_builder *out, CHARSPAN text, ptrdiff_t length, int flags, int width, CHARSPAN pad,
                ptrdiff_t pad_length, char sign) {
    bool minus = length > 0 && index_charspan(text, 0) == '-';
    // The sign takes one character of the width, unless the text brings its own minus.
    int s = sign && !minus ? 1 : 0;
    // Text without a width, or too long for it, is written whole; only truncate_text lets overlong
    // text go on to be cut below.
    if (width <= 0 || (!(flags & truncate_text) && length + s >= width)) {
        if (s) string_builder_putchar(out, sign);
        string_builder_append(out, text, length);
        return;
    }
    if (flags & zero_pad) {
        INT64 w = width;
        // The sign has to precede the zeros: "-5" at width 4 becomes "-005".
        if (minus) {
            string_builder_putchar(out, '-');
            text = advanced(text, 1);
            length--;
            w--;
        } else if (s) {
            string_builder_putchar(out, sign);
            w--;
        }
        if (w > length) {
            check_room(out, w - length);
            string_builder_putchars(out, '0', ptrdiff_t(w - length));
        }
        string_builder_append(out, text, length);
        return;
    }
    if (flags & (left_justify | centre_text)) {
        INT64 w = width;
        if (flags & centre_text) {
            // An odd remainder goes to the right: 2 characters in width 5 get 1 before and 2
            // after.
            INT64 c = (w - (length + s)) / 2;
            if (c > 0) {
                put_fill(out, c, pad, pad_length, 0);
                w -= c;
            }
        }
        if (s) {
            string_builder_putchar(out, sign);
            w--;
        }
        // Truncation keeps the start of the text here, while right justification below keeps its
        // end.
        ptrdiff_t n = length < w ? length : ptrdiff_t(w > 0 ? w : 0);
        string_builder_append(out, text, n);
        // The pattern goes on as if it had started under the sign and text: after 3 characters a
        // pad "ab" resumes with 'b'.
        put_fill(out, w - n, pad, pad_length, s + n);
        return;
    }
    INT64 f = INT64(width) - (length + s);
    put_fill(out, f, pad, pad_length, 0);
    // Reached only with truncate_text: "abcdef" at width 4 gives "cdef", without a sign.
    if (length > width) {
        string_builder_append(out, advanced(text, length - width), width);
        return;
    }
    // Truncated text that fills the width exactly leaves no room for the sign, which is then
    // dropped.
    if (s && length + s <= width) string_builder_putchar(out, sign);
    string_builder_append(out, text, length);
}

bool emit_field_line(sprintf_state *, string_builder *out, sprintf_field *f) {
    ptrdiff_t consumed;
    if (f->flags & (word_wrap | hard_wrap))
        consumed = emit_broken_line(out, f);
    else if (f->flags & row_columns)
        consumed = emit_row_columns(out, f);
    else if (f->flags & table_columns)
        consumed = emit_table_row(out, f);
    else {
        fill_field(out, f->text, f->length, f->flags, f->width, f->pad, f->pad_length, f->sign);
        consumed = f->length;
    }
    // The text is not consumed, so it appears on every line of the group; false keeps it from
    // prolonging the group by itself.
    if (f->flags & repeat_text) return false;
    if (consumed > f->length) consumed = f->length;
    f->text = advanced(f->text, consumed);
    // A plain or wrapped field that has run out is still written on later lines as padding to its
    // width, which keeps the fields after it aligned.
    f->length -= consumed;
    if (f->length == 0) f->text = CHARSPAN{const_cast<char *>(""), 0};
    return f->length > 0;
}

// Handles the fields from first up; those below belong to an enclosing pass and stay untouched.
// The fields pointer is held throughout, so nothing called from here may grow the stack.
void write_sprintf_fields(sprintf_state *state, string_builder *out, ptrdiff_t first) {
    ptrdiff_t end = state->top;
    sprintf_field *fields = state->fields;
    for (ptrdiff_t i = end - 1; i >= first; i--) {
        sprintf_field *f = &fields[i];
        // Must come before measuring, which divides the width, and before writing, which shortens
        // the length.
        if (f->flags & width_of_text) f->width = int(f->length);
        if ((f->flags & table_columns) || ((f->flags & row_columns) && f->column_width == 0)) measure_columns(f);
    }
    // Runs from right to left because joins_group is itself part of multi_line, so joining one
    // field lets the one before it join too. A field containing a newline stays out, as it would
    // break the group's lines.
    for (ptrdiff_t i = end - 2; i >= first; i--) {
        sprintf_field *f = &fields[i];
        if ((fields[i + 1].flags & multi_line) && !(f->flags & (multi_line | detached)) && find_char(f, '\n', 0) < 0)
            f->flags |= joins_group;
    }
    for (ptrdiff_t i = first; i < end;) {
        if (!(fields[i].flags & multi_line)) {
            emit_field_line(state, out, &fields[i]);
            i++;
            continue;
        }
        ptrdiff_t group_end = i;
        while (group_end < end && (fields[group_end].flags & multi_line)) group_end++;
        // Each pass writes one line of every field in the group. The newline comes only when text
        // remains, so none follows the last line.
        for (;;) {
            bool remains = false;
            for (ptrdiff_t j = i; j < group_end; j++)
                if (emit_field_line(state, out, &fields[j])) remains = true;
            if (!remains) break;
            string_builder_putchar(out, '\n');
        }
        i = group_end;
    }
    while (state->top > first) release_field(&state->fields[--state->top]);
}
