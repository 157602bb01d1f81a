#include "library/sscanf_types.h"

#include "compiler/compiler_messages.h"
#include "library/sscanf_set.h"
#include "program/program_passes.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "values/stralloc.h"

namespace {

constexpr int REPORT_SEVERITY = 2;

struct format_typer {
    CHARSPAN format;
    ptrdiff_t end;
    int flags;

    INT_TYPE at(ptrdiff_t i) const { return index_charspan(format, i); }

    static void report(const char *fmt, INT_TYPE c = 0, INT_TYPE offset = 0) {
        yyreport(REPORT_SEVERITY, type_check_system_string, 0, fmt, int(c), unsigned(c), int(offset));
    }

    // A set whose text starts at i; the position of its ']', or -1.
    ptrdiff_t set_end(ptrdiff_t i) const {
        sscanf_set set;
        ptrdiff_t close = -1;
        INT_TYPE inverted[2];
        const char *error;
        switch (format.shift) {
            case 0: error = read_sscanf_set(static_cast<const p_wchar0 *>(format.ptr), i, end, flags, &set, &close, inverted); break;
            case 1: error = read_sscanf_set(static_cast<const p_wchar1 *>(format.ptr), i, end, flags, &set, &close, inverted); break;
            default: error = read_sscanf_set(static_cast<const p_wchar2 *>(format.ptr), i, end, flags, &set, &close, inverted); break;
        }
        if (error) return -1;
        free_sscanf_set(&set);
        return close;
    }

    // The "%}" closing the body that starts at i, or -1.
    ptrdiff_t body_end(ptrdiff_t i) const {
        int depth = 1;
        while (i + 1 < end) {
            if (at(i) != '%') {
                i++;
                continue;
            }
            if (at(i + 1) == '{') depth++;
            if (at(i + 1) == '}' && !--depth) return i;
            i += 2;
        }
        return -1;
    }

    // Walks start to end; false after a report.
    bool walk(ptrdiff_t i) {
        while (i < end) {
            if (at(i) != '%') {
                i++;
                continue;
            }
            if (i + 1 < end && at(i + 1) == '%') {
                i += 2;
                continue;
            }
            ptrdiff_t j = i + 1;
            bool ignore = false;
            INT_TYPE c;
            for (;; j++) {
                if (j >= end) {
                    report("Error in sscanf format string.");
                    return false;
                }
                c = at(j);
                if (c == '*') ignore = true;
                else if (!(c == '!' || c == '+' || c == '-' || (c >= '0' && c <= '9'))) break;
            }
            push_type_mark();
            switch (c) {
                case 'D': case 'b': case 'c': case 'd': case 'i': case 'n': case 'o': case 'x':
                    push_existing_type(int_type_string);
                    break;
                case 'F': case 'f': push_existing_type(float_type_string); break;
                case 'H': case 's': push_existing_type(string_type_string); break;
                case 'O': push_existing_type(mixed_type_string); break;
                case '[': {
                    ptrdiff_t close = set_end(j + 1);
                    if (close < 0) {
                        type_stack_pop_to_mark();
                        report("Error in sscanf format string.");
                        return false;
                    }
                    push_existing_type(string_type_string);
                    j = close;
                    break;
                }
                case '{': {
                    ptrdiff_t close = body_end(j + 1);
                    if (close < 0) {
                        type_stack_pop_to_mark();
                        report("Missing %%} in format string.");
                        return false;
                    }
                    push_type_mark();
                    if (!walk_body(j + 1, close)) {
                        type_stack_pop_to_mark();
                        type_stack_pop_to_mark();
                        return false;
                    }
                    push_int_range_type(0, 0);
                    for (INT_TYPE n = pop_type_mark(); n > 1; n--) push_type(T_OR);
                    push_type(T_ARRAY);
                    push_type(T_ARRAY);
                    j = close + 1;
                    break;
                }
                default:
                    type_stack_pop_to_mark();
                    report("Unknown sscanf token %%%c(0x%02x) at offset %d.", c, j - 1);
                    return false;
            }
            if (ignore) type_stack_pop_to_mark();
            else pop_type_mark();
            i = j + 1;
        }
        return true;
    }

    bool walk_body(ptrdiff_t start, ptrdiff_t stop) {
        format_typer inner{format, stop, flags};
        return inner.walk(start);
    }
};

} // namespace

void parse_sscanf_format_types(const void *chars, int shift, ptrdiff_t end, ptrdiff_t start, int flags) {
    format_typer typer{CHARSPAN{const_cast<void *>(chars), shift}, end, flags};
    typer.walk(start);
}
