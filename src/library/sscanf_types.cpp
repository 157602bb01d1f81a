/*
 * Works out, from a constant scan format, the types of the values it yields, and rebuilds a
 * function type around them. format_typer walks the format and leaves one type per value on the
 * shared type stack; push_value_types counts them with a mark, and push_joined_value_types folds
 * them into a union. refined_signature first locates the marked parameter, rest or return type,
 * then pushes a whole new signature in its place. Marks must be popped on each way out, since
 * callers count what lies above their own.
 */
#include "library/sscanf_types.h"

#include <cstring>

#include "compiler/compiler_messages.h"
#include "library/format_attribute.h"
#include "library/sscanf_set.h"
#include "program/program_passes.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/type_queries.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {

constexpr int REPORT_SEVERITY = 2;

// A walk over the part of a format that stops before end. Positions count from the start of the
// whole format, also in nested bodies, so reported offsets do too.
struct format_typer {
    CHARSPAN format;
    ptrdiff_t end;
    int flags;

    INT_TYPE at(ptrdiff_t i) const { return index_charspan(format, i); }

    // Passes c twice because the unknown-token message prints it both as a character and in hex;
    // the other messages use none of the values.
    static void report(const char *fmt, INT_TYPE c = 0, INT_TYPE offset = 0) {
        yyreport(REPORT_SEVERITY, type_check_system_string, 0, fmt, int(c), unsigned(c), int(offset));
    }

    // A set whose text starts at i; the position of its ']', or -1.
    ptrdiff_t set_end(ptrdiff_t i) const {
        // The set is read only to find its end and to reject broken ones. The specific error text
        // is dropped, as walk reports a general one.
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
            // Steps over both characters, so the second '%' of "%%" cannot pair with a following
            // '}'. In "%{%d%}" the body starts at 2 and 4 is returned.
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
                // No mark is set yet for this directive, so there is nothing to pop.
                if (j >= end) {
                    report("Error in sscanf format string.");
                    return false;
                }
                c = at(j);
                if (c == '*') ignore = true;
                else if (!(c == '!' || c == '+' || c == '-' || (c >= '0' && c <= '9'))) break;
            }
            // One mark per directive lets '*' or an error discard whatever the directive pushed;
            // types from earlier directives stay.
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
                    // A second mark counts the body's types apart from the directive's own.
                    push_type_mark();
                    if (!walk_body(j + 1, close)) {
                        // Both marks set for this directive have to go: the body's and the outer
                        // one.
                        type_stack_pop_to_mark();
                        type_stack_pop_to_mark();
                        return false;
                    }
                    // The zero joins the union and gives an empty body a type too. "%{%d%s%}"
                    // leaves int, string and zero, so n is 3 and two T_OR join them before the two
                    // arrays are applied.
                    push_int_range_type(0, 0);
                    for (INT_TYPE n = pop_type_mark(); n > 1; n--) push_type(T_OR);
                    push_type(T_ARRAY);
                    push_type(T_ARRAY);
                    // close is at the '%' of "%}", so this puts j on the '}'.
                    j = close + 1;
                    break;
                }
                default:
                    type_stack_pop_to_mark();
                    report("Unknown sscanf token %%%c(0x%02x) at offset %d.", c, j - 1);
                    return false;
            }
            // A dropped value loses its type with the mark; otherwise only the mark goes and the
            // type stays.
            if (ignore) type_stack_pop_to_mark();
            else pop_type_mark();
            i = j + 1;
        }
        return true;
    }

    bool walk_body(ptrdiff_t start, ptrdiff_t stop) {
        // Ending the inner walk at stop keeps a directive in the body from reading past the
        // closing "%}".
        format_typer inner{format, stop, flags};
        return inner.walk(start);
    }
};

} // namespace

void parse_sscanf_format_types(const void *chars, int shift, ptrdiff_t end, ptrdiff_t start, int flags) {
    format_typer typer{CHARSPAN{const_cast<void *>(chars), shift}, end, flags};
    // The result is not passed on: after a report, the types pushed before the broken directive
    // remain and are counted by push_value_types.
    typer.walk(start);
}

namespace {

// Pushes the format's value types; answers how many.
INT_TYPE push_value_types(vesk_string *format, int flags) {
    push_type_mark();
    parse_sscanf_format_types(format->str, format->size_shift, format->len, 0, flags);
    return pop_type_mark();
}

// Pushes the union of the value types (zero for none) inside the arrays.
void push_joined_value_types(vesk_string *format, int flags, int arrays) {
    INT_TYPE n = push_value_types(format, flags);
    if (!n) push_existing_type(zero_type_string);
    // n types need n - 1 joins; three values take two.
    for (; n > 1; n--) push_type(T_OR);
    for (; arrays > 0; arrays--) push_type(T_ARRAY);
}

// The refined signature, or null when nothing in it carries sscanf_args.
vesk_type *refined_signature(vesk_type *fun, vesk_string *format, int flags) {
    vesk_type *end = fun;
    INT_TYPE parameters = 0, found = -1;
    int depth = -1;
    // Once found is set the test is skipped, so depth stays that of the first marked parameter.
    // The loop leaves end at the node holding the rest type in car and the return type in cdr.
    for (; end->kind == T_FUNCTION; end = signature_rest(end), parameters++)
        if (found < 0 && (depth = attribute_array_depth(end->car.type, "sscanf_args")) >= 0) found = parameters;
    bool in_rest = false;
    if (found < 0 && (depth = attribute_array_depth(end->car.type, "sscanf_args")) >= 0) in_rest = true;
    bool in_return = false;
    if (found < 0 && !in_rest) {
        depth = attribute_array_depth(end->cdr.type, "sscanf_args");
        if (depth < 0) return nullptr;
        in_return = true;
    }
    push_type_mark();
    INT_TYPE pushed = 0;
    vesk_type *t = fun;
    for (INT_TYPE i = 0; t->kind == T_FUNCTION; t = signature_rest(t), i++) {
        // The value types take the place of this parameter and all after it. With two plain
        // parameters before it and "%d%s", pushed ends at 4.
        if (i == found && depth == 0) {
            pushed += push_value_types(format, flags);
            in_rest = true; // no further arguments
            break;
        }
        if (i == found) push_joined_value_types(format, flags, depth);
        else push_existing_type(t->car.type);
        pushed++;
    }
    // found tells a marked rest type from the break above, which also sets in_rest but has already
    // pushed the value types.
    if (in_rest && depth == 0 && found < 0) pushed += push_value_types(format, flags);
    if (in_return) push_joined_value_types(format, flags, depth);
    else push_existing_type(end->cdr.type);
    // A void rest type is what closes the argument list.
    if (in_rest && depth == 0) push_existing_type(void_type_string);
    else if (in_rest) push_joined_value_types(format, flags, depth);
    else push_existing_type(end->car.type);
    push_type(T_MANY);
    // Each round combines the signature built so far with the parameter just below it on the
    // stack, from the last parameter to the first.
    for (; pushed > 0; pushed--) push_reverse_type(T_FUNCTION);
    return pop_unfinished_type();
}

} // namespace

void f___handle_sscanf_format(int args) {
    const char *name = "__handle_sscanf_format";
    check_format_handler_arguments(name, args);
    svalue *base = Vesk_sp() - 4;
    vesk_type *fun = base[3].u.type;
    vesk_type *result = nullptr;
    vesk_string *attribute = base[0].u.string;
    bool compat = c_compare_string(attribute, "sscanf_76_format", 16);
    if (compat || c_compare_string(attribute, "sscanf_format", 13))
        result = refined_signature(fun, base[1].u.string, compat ? SSCANF_COMPAT_SETS : 0);
    // The arguments are released only now, because fun and the format are read while the new type
    // is built.
    pop_n_elems(4);
    if (result) *Vesk_sp()++ = {T_TYPE, 0, {.type = result}};
    else push_undefined();
}
