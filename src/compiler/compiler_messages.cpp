#include "compiler/compiler_messages.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "runtime/interpret.h"
#include "program/program.h"
#include "values/stralloc.h"
#include "values/format.h"
#include "values/string_builder.h"

int num_parse_error_outside = 0;

namespace {
void report(const char *prefix, const char *fmt, va_list args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_strcat(&sb, prefix);
    string_builder_vsprintf(&sb, fmt, args);
    vesk_string *text = finish_string_builder(&sb);
    // Wide characters are written in UTF-8.
    for (ptrdiff_t i = 0; i < text->len; i++) {
        uint32_t c = uint32_t(index_shared_string(text, i));
        if (c < 0x80) {
            fputc(int(c), stderr);
        } else if (c < 0x800) {
            fputc(int(0xc0 | (c >> 6)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        } else if (c < 0x10000) {
            fputc(int(0xe0 | (c >> 12)), stderr);
            fputc(int(0x80 | ((c >> 6) & 0x3f)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        } else {
            fputc(int(0xf0 | ((c >> 18) & 0x07)), stderr);
            fputc(int(0x80 | ((c >> 12) & 0x3f)), stderr);
            fputc(int(0x80 | ((c >> 6) & 0x3f)), stderr);
            fputc(int(0x80 | (c & 0x3f)), stderr);
        }
    }
    fputc('\n', stderr);
    free_string(text);
}
void count_error() {
    if (Vesk_compiler)
        Vesk_compiler->num_parse_error++;
    else
        num_parse_error_outside++;
}

void report_line(const char *prefix, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report(prefix, fmt, args);
    va_end(args);
}
} // namespace

extern "C" {

void my_yyerror(const char *fmt, ...) {
    count_error();
    va_list args;
    va_start(args, fmt);
    report("", fmt, args);
    va_end(args);
}

void yywarning(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report("Warning: ", fmt, args);
    va_end(args);
}

void yytype_report(int severity, vesk_string *, INT_TYPE, vesk_type *expected, vesk_string *,
                   INT_TYPE, vesk_type *got, INT_TYPE count, const char *fmt, ...) {
    const char *prefix = severity >= REPORT_ERROR ? "" : "Warning: ";
    if (severity >= REPORT_ERROR) count_error();
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        report(prefix, fmt, args);
        va_end(args);
    }
    if (expected) report_line(prefix, "Expected: %T.", expected);
    if (got) report_line(prefix, "Got     : %T.", got);
    pop_n_elems(count);
}
}
