#include "describe_svalue.h"

#include <cctype>
#include <cstdio>

#include "dynamic_buffer.h"
#include "port.h"
#include "stralloc.h"
#include "svalue.h"
#include "type_printing.h"

namespace {
void append_text(const char *text) { my_strcat(text); }

// A string as one or more adjacent quoted literals, one per line.
void describe_string(const vesk_string *s, int indent) {
    char escape[16];
    my_putchar('"');
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE ch = index_shared_string(s, i);
        switch (ch) {
            case 7: append_text("\\a"); continue;
            case 8: append_text("\\b"); continue;
            case 9: append_text("\\t"); continue;
            case 11: append_text("\\v"); continue;
            case 12: append_text("\\f"); continue;
            case 13: append_text("\\r"); continue;
            case '"': append_text("\\\""); continue;
            case '\\': append_text("\\\\"); continue;
            case '\n':
                append_text("\\n");
                if (i + 1 < s->len) {
                    append_text("\"\n");
                    for (int k = 2; k < indent; k++) my_putchar(' ');
                    my_putchar('"');
                }
                continue;
        }
        if (ch < 0 || ch > 0xffff) {
            snprintf(escape, sizeof escape, "\\U%08x", unsigned(ch));
        } else if (ch > 0xff) {
            snprintf(escape, sizeof escape, "\\u%04x", unsigned(ch));
        } else if (isprint(ch)) {
            my_putchar(ch);
            continue;
        } else {
            // An octal escape must not swallow a digit that follows it.
            INT_TYPE next = i + 1 < s->len ? index_shared_string(s, i + 1) : 0;
            snprintf(escape, sizeof escape, (next >= '0' && next <= '9') ? "\\%o\"\"" : "\\%o",
                     unsigned(ch));
        }
        append_text(escape);
    }
    my_putchar('"');
}
} // namespace

extern "C" {

void describe_svalue(const svalue *value, int indent, void *) {
    char text[VESK_FLOAT_TEXT_SIZE];
    indent += 2;
    switch (value->type) {
        case T_INT:
            snprintf(text, sizeof text, "%ld", long(value->u.integer));
            append_text(text);
            break;
        case T_FLOAT:
            format_vesk_float(text, value->u.float_number);
            append_text(text);
            break;
        case T_STRING: describe_string(value->u.string, indent); break;
        case T_TYPE: describe_type(value->u.type); break;
        default:
            snprintf(text, sizeof text, "<Unknown %d>", int(value->type));
            append_text(text);
    }
}
}
