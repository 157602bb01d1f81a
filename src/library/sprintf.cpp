/*
 * Turns a format and its stack arguments into text in two steps: a pass reads the format from left
 * to right, pushing one field for each directive or stretch of plain text, and then hands its
 * fields to the layout writer. The fields live in one growing array shared by nested passes, so a
 * field is kept by index and looked up again after anything that may push more. Nested passes
 * arise from array iteration and from %{ %} bodies, and each has its own argument cursor. Field
 * texts may point straight into the format or the arguments, so both must stay on the stack until
 * the fields are written. Error handlers free the field array and the string builders when an
 * error leaves the code midway.
 */
#include "library/sprintf.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/heap.h"
#include "library/sprintf_field.h"
#include "library/sprintf_float.h"
#include "library/sprintf_layout.h"
#include "program/builtin_constants.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/cyclic.h"
#include "values/describe_svalue.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"

// Builds the message in two bounded buffers, cutting it at 511 characters; the second has 16 bytes
// more to hold the prefix. The result goes on as an argument of "%s", so a percent sign taken from
// the user's format is not read as a directive again.
void sprintf_error(const char *fmt, ...) {
    char message[512];
    char full[sizeof message + 16];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    snprintf(full, sizeof full, "sprintf: %s", message);
    Vesk_error("%s", full);
}

namespace {

// The identity of the recursion guard of objects' _sprintf.
const char object_sprintf_guard = 0;

// The span n characters further on. Pointers count bytes, so n is shifted by the character width:
// 3 characters at shift 1 move the pointer by 6 bytes.
CHARSPAN advanced(CHARSPAN p, ptrdiff_t n) {
    return CHARSPAN{static_cast<char *>(p.ptr) + (n << p.shift), p.shift};
}

// An 8-bit span over text that must outlive the field. No owner is recorded, so nothing frees it;
// the const_cast is there because the span type holds a plain pointer.
CHARSPAN static_text(const char *text) { return CHARSPAN{const_cast<char *>(text), 0}; }

// Adds a field holding empty text, a one-blank pad and unset width and precision. Growing may move
// the whole array, so a field pointer from before this call must not be used after it.
sprintf_field *push_field(sprintf_state *state) {
    if (state->top == state->capacity) {
        ptrdiff_t capacity = state->capacity * 2;
        // The result goes into a separate variable, so on failure state->fields still names the
        // old block and the error handler can free it.
        void *grown = dlrealloc(state->fields, size_t(capacity) * sizeof(sprintf_field));
        if (!grown) sprintf_error("Cannot allocate more sprintf stack.\n");
        state->fields = static_cast<sprintf_field *>(grown);
        state->capacity = capacity;
    }
    sprintf_field *f = &state->fields[state->top++];
    *f = sprintf_field{nullptr, nullptr, static_text(""), 0, SPRINTF_UNSET, SPRINTF_UNSET, static_text(" "), 1,
                       0, 0, 0, 0, 0};
    return f;
}

// Serves both as the error handler and as the normal ending. It frees what each remaining field
// owns, then the array; texts that a field merely points to belong to others and are left alone.
void release_sprintf_state(void *arg) {
    sprintf_state *state = static_cast<sprintf_state *>(arg);
    while (state->top > 0) {
        sprintf_field *f = &state->fields[--state->top];
        if (f->owned_buffer) dlfree(f->owned_buffer);
        if (f->owned_string) free_string(f->owned_string);
    }
    dlfree(state->fields);
    state->fields = nullptr;
}

// Gives free_string_builder the signature that set_onerror expects.
void dispose_builder(void *arg) { free_string_builder(static_cast<string_builder *>(arg)); }

// An 8-bit text in a heap buffer owned by the field.
void set_owned_text(sprintf_field *f, const char *bytes, ptrdiff_t length) {
    // One byte more than the length keeps the request above zero for an empty text.
    char *buffer = static_cast<char *>(dlmalloc(size_t(length) + 1));
    memcpy(buffer, bytes, size_t(length));
    f->owned_buffer = buffer;
    f->text = CHARSPAN{buffer, 0};
    f->length = length;
}

// Takes over the caller's reference to s, which release_sprintf_state later drops. A caller that
// wants to keep its own reference has to add one first, as ask_object does.
void set_owned_string(sprintf_field *f, vesk_string *s) {
    f->owned_string = s;
    f->text = string_charspan(s);
    f->length = s->len;
}

// Callers pass number() after take has moved the cursor, so for the first value after the format
// the cursor is 1 and the message names argument 2, counting the format as argument 1.
[[noreturn]] void wrong_type(int number, const char *expected, const svalue *value) {
    sprintf_error("Wrong type for argument %d: expected %s, got %s.\n", number, expected,
                  get_name_of_type(value->type));
}

// The digits of bases 16, 8 and 2 as the field's text: a positive
// precision p keeps the p lowest digits, and a negative value then shows
// as many of its two's-complement digits.
void set_based_digits(sprintf_field *f, INT_TYPE value, int bits, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // An unset, zero or negative precision becomes 0, which means no limit on the digits and a
    // minus sign for negative values. A positive one is a maximum and not a minimum: 5 in base 2
    // with precision 4 gives 101, without leading zeros.
    INT64 p = f->precision != SPRINTF_UNSET && f->precision > 0 ? f->precision : 0;
    if (p > SPRINTF_MAX_LENGTH) sprintf_error("Precision %ld too large.\n", long(p));
    // A non-negative 32-bit value has at most 32 digits in any of the bases.
    INT64 room = p > 33 ? p : 33;
    // The digits are produced lowest first, so they are written from the end of the buffer
    // backwards. The minimum of 33 leaves space for 32 binary digits and a minus sign.
    char *buffer = static_cast<char *>(dlmalloc(size_t(room)));
    f->owned_buffer = buffer;
    char *end = buffer + room, *at = end;
    if (p == 0 && value < 0) {
        // Negating in unsigned arithmetic also works for the smallest integer, whose magnitude,
        // 2147483648, does not fit the signed type. For -255 in base 16 this branch gives -ff.
        uint32_t magnitude = uint32_t(0) - uint32_t(value);
        do {
            *--at = digits[magnitude & ((1u << bits) - 1)];
            magnitude >>= bits;
        } while (magnitude);
        *--at = '-';
    } else {
        // The signed shift keeps copying the sign bit, so a negative value never reaches 0 and the
        // precision alone ends the loop: -1 in base 16 with precision 4 gives ffff. For a value of
        // 0 the do loop still writes one digit.
        int32_t v = value;
        do {
            *--at = digits[v & ((1 << bits) - 1)];
            v >>= bits;
        } while (v != 0 && (p == 0 || end - at < p));
    }
    // The digits move to the start of the buffer, where the field's text begins. Source and target
    // can overlap, hence memmove.
    memmove(buffer, at, size_t(end - at));
    f->text = CHARSPAN{buffer, 0};
    f->length = end - at;
}

// Quotes s as %q does (octal false) or as the compatibility %O does;
// The text before the closing quote, opening quote included, stays within
// limit - 1 characters.
vesk_string *quoted(const vesk_string *s, bool octal_compat, INT64 limit) {
    // The builder is guarded by an error handler until the string is finished. The caller receives
    // the reference to the new string.
    string_builder b;
    init_string_builder(&b, 0);
    onerror_entry cleanup;
    set_onerror(&cleanup, dispose_builder, &b);
    string_builder_putchar(&b, '"');
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE ch = index_shared_string(s, i);
        // The following character decides how a control character may be written; 0 stands for the
        // end of the string and is not a digit.
        INT_TYPE next = i + 1 < s->len ? index_shared_string(s, i + 1) : 0;
        char escape[24];
        const char *text = nullptr;
        switch (ch) {
            case '"': text = "\\\""; break;
            case '\\': text = "\\\\"; break;
            case 7: text = "\\a"; break;
            case 8: text = "\\b"; break;
            case 9: text = "\\t"; break;
            case 10: text = "\\n"; break;
            case 11: text = "\\v"; break;
            case 12: text = "\\f"; break;
            case 13: text = "\\r"; break;
            case 27: text = "\\e"; break;
            default:
                // Printable ASCII and 160 to 255 stand for themselves. The escape buffer then
                // holds one byte, so the length test below counts one character.
                if ((ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255)) {
                    escape[0] = char(ch);
                    escape[1] = 0;
                } else if (ch >= 0 && ch < 160) {
                    bool digit_follows = next >= '0' && next <= '7';
                    if (!digit_follows)
                        snprintf(escape, sizeof escape, "\\%o", unsigned(ch));
                    else if (octal_compat)
                        snprintf(escape, sizeof escape, "\\%o\"\"", unsigned(ch));
                    else
                        snprintf(escape, sizeof escape, "\\u%04x", unsigned(ch));
                } else if (ch >= 256 && ch <= 65535) {
                    snprintf(escape, sizeof escape, "\\u%04x", unsigned(ch));
                } else {
                    snprintf(escape, sizeof escape, "\\U%08x", unsigned(ch));
                }
                text = escape;
        }
        ptrdiff_t n = ptrdiff_t(strlen(text));
        // Stops before an escape that would not fit whole, so none is cut in half. With limit 5
        // the text "abcd" gives the quote and abc, 4 characters, and the closing quote makes 5. A
        // very small limit still yields both quotes.
        if (INT64(b.s->len) + n > limit - 1) break;
        if (ch >= 160 && ch <= 255)
            string_builder_putchar(&b, ch);
        else
            string_builder_strcat(&b, text);
    }
    string_builder_putchar(&b, '"');
    // The handler is removed before the builder is finished, because finishing hands its string to
    // the caller.
    unset_onerror(&cleanup);
    return finish_string_builder(&b);
}

// Where the next number in a directive is stored. Reading starts at width; '.' selects the
// precision, ':' both width and precision, ';' the column width, and '-' after '.' a negated
// precision.
enum class target { width, width_and_precision, precision, column_width, negative_precision };

// What is known while one directive is read, besides its field: the value chosen by '<' or '[n]',
// the number of '@' seen so far, the destination of the next number and the indent for %O.
struct directive {
    const svalue *selection = nullptr;
    int at_count = 0;
    target number_target = target::width;
    int indent = 0;
};

// The reading of one format over one list of values. Nested passes share the field array through
// state but have their own cursor, so a body cannot read the values of the format around it.
struct pass {
    sprintf_state *state;
    CHARSPAN format;
    ptrdiff_t length;
    const svalue *argv;
    int argc;
    int depth;
    int compat;
    // Index of the next unread value; values chosen by '<' or '[n]' do not move it.
    int counter = 0;
    // The value most recently taken in order, for '<'. It stays null until one is taken.
    const svalue *last = nullptr;

    // Reads 0 past the end, so the directive reader needs no length test of its own: an unfinished
    // directive such as "%5" reaches conversion with 0 and raises an error there.
    INT_TYPE at(ptrdiff_t i) const { return i < length ? index_charspan(format, i) : 0; }
    sprintf_field *field(ptrdiff_t i) const { return &state->fields[i]; }

    // Looks at the value without using it up, so an object that declines to format itself is still
    // there for the ordinary conversion. A selected value needs no range test, since it was
    // checked when it was chosen.
    const svalue *peek(const directive &d) const {
        if (d.selection) return d.selection;
        if (counter >= argc) sprintf_error("Too few arguments to sprintf.\n");
        return &argv[counter];
    }
    // Uses up the next value and remembers it for '<'. A selected value changes neither the cursor
    // nor last.
    const svalue *take(const directive &d) {
        if (d.selection) return d.selection;
        const svalue *v = peek(d);
        counter++;
        last = v;
        return v;
    }
    int number() const { return counter + 1; }

    // A width read through '*' may be negative and is rejected; precision and column width accept
    // negative numbers. As an example, ":5" sets width and precision to 5, and ".-3" sets the
    // precision to -3.
    void store_number(ptrdiff_t fi, directive &d, INT_TYPE n) {
        sprintf_field *f = field(fi);
        switch (d.number_target) {
            case target::width:
                if (n < 0) sprintf_error("Illegal width %d.\n", n);
                f->width = n;
                break;
            case target::width_and_precision:
                if (n < 0) sprintf_error("Illegal width %d.\n", n);
                f->width = f->precision = n;
                break;
            case target::precision: f->precision = n; break;
            case target::column_width: f->column_width = n; break;
            case target::negative_precision: f->precision = -n; break;
        }
    }

    // Applies a mapping given for '*'. Its precision, width and flag_left keys are the ones
    // ask_object passes to _sprintf, so an object can hand its options on to an inner sprintf.
    // Entries that are not integers are ignored, as are a negative width or indent; a flag_left of
    // 0 clears the flag, while a missing one leaves it as it was.
    void apply_format_mapping(ptrdiff_t fi, directive &d, mapping *m) {
        sprintf_field *f = field(fi);
        if (svalue *v = simple_mapping_string_lookup(m, "precision"); v && v->type == T_INT)
            f->precision = v->u.integer;
        if (svalue *v = simple_mapping_string_lookup(m, "width"); v && v->type == T_INT && v->u.integer >= 0)
            f->width = v->u.integer;
        if (svalue *v = simple_mapping_string_lookup(m, "flag_left"); v && v->type == T_INT) {
            if (v->u.integer)
                f->flags |= left_justify;
            else
                f->flags &= uint16_t(~left_justify);
        }
        if (svalue *v = simple_mapping_string_lookup(m, "indent"); v && v->type == T_INT && v->u.integer >= 0)
            d.indent = v->u.integer;
    }

    // Asks an object's _sprintf for the conversion: true when it answered.
    bool ask_object(ptrdiff_t fi, const svalue *value, int conversion) {
        if (value->type != T_OBJECT) return false;
        object *o = value->u.object;
        // An object without a program cannot be asked. The subtype tells through which inherited
        // program the object is seen, and the lookup is made in that one.
        if (!o->prog || value->subtype >= o->prog->num_inherits) return false;
        const inherit *inh = &o->prog->inherits[value->subtype];
        int ref = lookup_lfun(inh->prog, LFUN__SPRINTF);
        if (ref < 0) return false;
        // The lookup gives a number relative to the inherited program; adding its level turns it
        // into one valid for the whole object, as mega_apply is given the object itself.
        ref += inh->identifier_level;
        cyclic_record guard;
        // If this _sprintf is already running for the same object in this thread, the object is
        // treated as having declined, which stops a method that formats its own object from
        // recursing without end.
        if (begin_cyclic(&guard, &object_sprintf_guard, current_thread_id(), o,
                         reinterpret_cast<const void *>(intptr_t(ref)))) {
            unlink_cyclic(&guard);
            return false;
        }
        sprintf_field *f = field(fi);
        push_int(conversion);
        // The mapping goes on the stack before it is filled, so the stack owns it while the keys
        // are inserted. It comes after the conversion character, which makes it the second
        // argument.
        mapping *options = allocate_mapping(3);
        *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = options}};
        if (f->precision != SPRINTF_UNSET) insert_option(options, "precision", f->precision);
        if (f->width != SPRINTF_UNSET) insert_option(options, "width", f->width);
        if (f->flags & left_justify) insert_option(options, "flag_left", 1);
        mega_apply(APPLY_LOW, 2, o, ref);
        unlink_cyclic(&guard);
        svalue *result = Vesk_sp() - 1;
        if (result->type == T_STRING) {
            // The field needs a reference of its own, because popping the result drops the one
            // held by the stack.
            set_owned_string(field(fi), add_ref(result->u.string));
            pop_stack();
            return true;
        }
        // Integer 0, or an object or function that counts as false, leaves the value to the
        // ordinary conversion; other results are errors. This is worked out before the pop, while
        // the result still exists.
        bool leaves = (result->type == T_INT && result->u.integer == 0) ||
                      ((result->type == T_OBJECT || result->type == T_FUNCTION) && !svalue_is_true(result));
        pop_stack();
        if (!leaves) sprintf_error("(object) returned illegal value from _sprintf()\n");
        return false;
    }

    // The key made here is released after the insertion, so the mapping has to hold its own
    // reference.
    static void insert_option(mapping *options, const char *name, INT_TYPE value) {
        vesk_string *key = make_shared_string(name);
        svalue n = {T_INT, 0, {.integer = value}};
        mapping_string_insert(options, key, &n);
        free_string(key);
    }

    // Interprets text as a whole format over the values into a new string.
    vesk_string *run_nested(CHARSPAN text, ptrdiff_t text_length, const svalue *values, int count, int depth);

    // Runs the same directive once for each array element, one '@' level deeper. For "%@d" the
    // first level has 1 > 0 and iterates, while the nested one has 1 > 1 false and formats a plain
    // integer; "%@@d" iterates twice, for arrays of arrays. An empty array gives empty text.
    void iterate_at(ptrdiff_t fi, directive &d, ptrdiff_t start, ptrdiff_t end) {
        const svalue *value = take(d);
        if (value->type != T_ARRAY) wrong_type(number(), "array", value);
        array *a = value->u.array;
        string_builder b;
        init_string_builder(&b, 0);
        onerror_entry cleanup;
        set_onerror(&cleanup, dispose_builder, &b);
        for (int i = 0; i < a->size; i++) {
            // The element is placed on the stack to serve as the one-value argument list of the
            // nested pass, and must stay there until that pass has written its text.
            push_svalue(&a->item[i]);
            vesk_string *s = run_nested(advanced(format, start), end - start, Vesk_sp() - 1, 1, depth + 1);
            pop_stack();
            string_builder_shared_strcat(&b, s);
            free_string(s);
        }
        unset_onerror(&cleanup);
        // Looked up after the loop, since the nested passes may have moved the field array.
        sprintf_field *f = field(fi);
        set_owned_string(f, finish_string_builder(&b));
        // The nested passes have already applied width, padding and flags to each element.
        // Resetting them here keeps the joined text from being laid out a second time.
        f->width = f->precision = SPRINTF_UNSET;
        f->pad = static_text(" ");
        f->pad_length = 1;
        f->flags = 0;
        f->sign = 0;
    }

    // Runs the body once per element. An element that is an array is spread out as separate
    // values, another one is the single value: ({ ({1, "a"}), 5 }) gives a pass with two values
    // and then a pass with one.
    void iterate_body(ptrdiff_t fi, directive &d, ptrdiff_t body, ptrdiff_t end) {
        const svalue *value = take(d);
        if (value->type != T_ARRAY) wrong_type(number(), "array", value);
        array *a = value->u.array;
        string_builder b;
        init_string_builder(&b, 0);
        onerror_entry cleanup;
        set_onerror(&cleanup, dispose_builder, &b);
        for (int i = 0; i < a->size; i++) {
            const svalue *element = &a->item[i];
            int count = 1;
            if (element->type == T_ARRAY) {
                array *inner = element->u.array;
                for (int j = 0; j < inner->size; j++) push_svalue(&inner->item[j]);
                count = inner->size;
            } else {
                push_svalue(element);
            }
            // The values start count places below the top; an empty inner array gives an empty
            // list. The depth begins again at 0 because the body is a format of its own, whose '@'
            // marks are counted afresh.
            vesk_string *s = run_nested(advanced(format, body), end - body, Vesk_sp() - count, count, 0);
            pop_n_elems(count);
            string_builder_shared_strcat(&b, s);
            free_string(s);
        }
        unset_onerror(&cleanup);
        set_owned_string(field(fi), finish_string_builder(&b));
    }

    // Decimal conversions use a small local buffer that is copied into the field; the bases go to
    // set_based_digits with 4, 3 or 1 bits per digit. The default case is 'b', the one letter left
    // of those the caller sends here.
    void convert_int(ptrdiff_t fi, const svalue *value, int c) {
        if (value->type != T_INT) wrong_type(number(), "integer", value);
        INT_TYPE v = value->u.integer;
        sprintf_field *f = field(fi);
        char buffer[48];
        ptrdiff_t length;
        switch (c) {
            case 'd': length = snprintf(buffer, sizeof buffer, "%d", v); break;
            case 'u': length = snprintf(buffer, sizeof buffer, "%u", uint32_t(v)); break;
            case 'x': set_based_digits(f, v, 4, false); return;
            case 'X': set_based_digits(f, v, 4, true); return;
            case 'o': set_based_digits(f, v, 3, false); return;
            default: set_based_digits(f, v, 1, false); return;
        }
        set_owned_text(f, buffer, length);
    }

    void convert_char(ptrdiff_t fi, const svalue *value) {
        if (value->type != T_INT) wrong_type(number(), "integer", value);
        INT_TYPE v = value->u.integer;
        sprintf_field *f = field(fi);
        // Without a width the value becomes one character, in the narrowest string that holds it.
        // Values below 256 keep their low byte, negative ones included.
        if (f->width == SPRINTF_UNSET) {
            vesk_string *s;
            if (v < 256) {
                char byte = char(v & 255);
                s = make_shared_binary_string(&byte, 1);
            } else if (v < 65536) {
                p_wchar1 ch = p_wchar1(v);
                s = make_shared_binary_string1(&ch, 1);
            } else {
                p_wchar2 ch = v;
                s = make_shared_binary_string2(&ch, 1);
            }
            set_owned_string(f, s);
            return;
        }
        // With a width the value is written as that many bytes, highest first, or lowest first
        // with '-': 258 at width 2 gives bytes 1, 2 or 2, 1. A width of 0 counts as 1.
        INT64 w = f->width < 1 ? 1 : f->width;
        if (w > SPRINTF_MAX_LENGTH) sprintf_error("Field width %ld too large.\n", long(w));
        char *buffer = static_cast<char *>(dlmalloc(size_t(w)));
        for (INT64 j = 0; j < w; j++) {
            INT64 shift = 8 * (f->flags & left_justify ? j : w - 1 - j);
            // Shifting a 64-bit number by 64 or more is undefined, so the shift stops at 63. The
            // extra bytes of a wide field then repeat the sign: 0 for positive values, 255 for
            // negative ones.
            buffer[j] = char(INT64(v) >> (shift > 63 ? 63 : shift));
        }
        f->owned_buffer = buffer;
        f->text = CHARSPAN{buffer, 0};
        f->length = ptrdiff_t(w);
    }

    // Writes the string's length as a binary number and then its bytes. The width is the size of
    // the length in bytes, 1 if not given: "abc" with %2H gives bytes 0 and 3, then abc. With '-'
    // the lowest length byte comes first.
    void convert_length_prefixed(ptrdiff_t fi, const svalue *value) {
        if (value->type != T_STRING) wrong_type(number(), "string", value);
        const vesk_string *s = value->u.string;
        sprintf_field *f = field(fi);
        if (s->size_shift) sprintf_error("%%H requires all characters in the string to be at most eight bits large\n");
        // The digit 0 sets the zero flag, so the flag without a positive width means that a width
        // of zero was asked for.
        if (f->width <= 0 && (f->flags & zero_pad)) sprintf_error("Length of string to %%H is 0.\n");
        INT64 n = f->width > 0 ? f->width : 1;
        // Checks that the length fits its prefix: with one byte 255 passes, and 256 leaves 1 after
        // the shift and fails. Below 4 bytes the shift is at most 24.
        if (n < 4 && (INT64(s->len) >> (8 * n)) != 0) sprintf_error("Length of string to %%%dH too large.\n", int(n));
        if (n + s->len > SPRINTF_MAX_LENGTH) sprintf_error("Field width %ld too large.\n", long(n));
        char *buffer = static_cast<char *>(dlmalloc(size_t(n + s->len)));
        for (INT64 j = 0; j < n; j++) {
            INT64 shift = 8 * (f->flags & left_justify ? j : n - 1 - j);
            // The length is never negative, so bytes beyond the 64-bit number are plainly 0.
            buffer[j] = shift > 63 ? 0 : char(INT64(s->len) >> shift);
        }
        memcpy(buffer + n, s->str, size_t(s->len));
        f->owned_buffer = buffer;
        f->text = CHARSPAN{buffer, 0};
        f->length = ptrdiff_t(n + s->len);
    }

    // Writes the value's IEEE bits as 4 or 8 raw bytes, 4 if no width is given. Taking bytes by
    // shifting puts the highest first whatever the machine's byte order: 1.0 at width 4 gives 3f
    // 80 00 00 in hexadecimal. With '-' they are reversed.
    void convert_ieee(ptrdiff_t fi, const svalue *value) {
        if (value->type != T_FLOAT) wrong_type(number(), "float", value);
        sprintf_field *f = field(fi);
        int size = f->width > 0 ? f->width : 4;
        if (size != 4 && size != 8) sprintf_error("Invalid IEEE width %ld.\n", long(size));
        unsigned char bytes[8];
        if (size == 4) {
            uint32_t bits;
            memcpy(&bits, &value->u.float_number, 4);
            for (int j = 0; j < 4; j++) bytes[j] = uint8_t(bits >> (24 - 8 * j));
        } else {
            // The value is widened to double first, so the 8-byte form adds no precision to the
            // stored number.
            double d = value->u.float_number;
            uint64_t bits;
            memcpy(&bits, &d, 8);
            for (int j = 0; j < 8; j++) bytes[j] = uint8_t(bits >> (56 - 8 * j));
        }
        if (f->flags & left_justify)
            for (int j = 0; j < size / 2; j++) {
                unsigned char t = bytes[j];
                bytes[j] = bytes[size - 1 - j];
                bytes[size - 1 - j] = t;
            }
        set_owned_text(f, reinterpret_cast<char *>(bytes), size);
    }

    void convert_description(ptrdiff_t fi, const directive &d, const svalue *value) {
        // Under a compatibility version from 1 to 76 a string is quoted with the older octal rule;
        // nested values inside arrays or mappings do not pass through here.
        if (compat >= 1 && compat <= 76 && value->type == T_STRING)
            return set_owned_string(field(fi), quoted(value->u.string, true, INT64_MAX));
        size_t length;
        int indent = d.indent;
        char *text = described_text([=] { describe_svalue(value, indent, nullptr); }, &length);
        sprintf_field *f = field(fi);
        // The field takes over the text's buffer and frees it with the others.
        f->owned_buffer = text;
        f->text = CHARSPAN{text, 0};
        f->length = ptrdiff_t(length);
    }

    // Reads the directive at the '%' at start; returns the position after it.
    ptrdiff_t directive_at(ptrdiff_t start) {
        // Kept as an index: the pointer from push_field would go stale if a nested pass enlarged
        // the array.
        ptrdiff_t fi = push_field(state) - state->fields;
        directive d;
        ptrdiff_t i = start + 1;
        // Each modifier continues the loop, which steps to the next character, so a case that
        // reads several characters must leave i on the last of them. A character that is no
        // modifier ends the loop as the conversion.
        for (;; i++) {
            INT_TYPE c = at(i);
            sprintf_field *f = field(fi);
            switch (c) {
                case ' ': f->sign = ' '; continue;
                case '+': f->sign = '+'; continue;
                case '-':
                    // After '.' the minus is the sign of the precision; elsewhere it asks for left
                    // justification.
                    if (d.number_target == target::precision)
                        d.number_target = target::negative_precision;
                    else
                        f->flags |= left_justify;
                    continue;
                case '|': f->flags |= centre_text; continue;
                case '0':
                    // A 0 read while the width is expected is the zero flag, so "%05d" sets the
                    // flag and then width 5. After '.' it is an ordinary digit. The 0 in "%10d"
                    // does not arrive here, as the whole number is read at the 1.
                    if (d.number_target == target::width || d.number_target == target::width_and_precision) {
                        f->flags |= zero_pad;
                        continue;
                    }
                    [[fallthrough]];
                case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                    CHARSPAN end;
                    INT_TYPE n = STRTOL_CHARSPAN(advanced(format, i), &end, 10);
                    // The pointer difference is in bytes and is shifted back to characters; the
                    // step back by one then makes up for the loop's own increment.
                    i += (static_cast<char *>(end.ptr) - static_cast<char *>(advanced(format, i).ptr)) >> format.shift;
                    i--;
                    store_number(fi, d, n);
                    continue;
                }
                case '*': {
                    const svalue *v = take(d);
                    // A selection made before '*' is used up by it: "%[0]*d" takes the width from
                    // value 0 and the number to print from the next unread value.
                    d.selection = nullptr;
                    if (v->type == T_INT)
                        store_number(fi, d, v->u.integer);
                    else if (v->type == T_MAPPING)
                        apply_format_mapping(fi, d, v->u.mapping);
                    else
                        wrong_type(number(), "int|mapping(string:int)", v);
                    continue;
                }
                case '.': d.number_target = target::precision; continue;
                case ':': d.number_target = target::width_and_precision; continue;
                case ';': d.number_target = target::column_width; continue;
                case '!': f->flags ^= truncate_text; continue;
                case '=':
                    // The two wrapping modes exclude each other, so each of the two modifiers
                    // tests for the other and the order in the format does not matter.
                    if (f->flags & hard_wrap) sprintf_error("Combining modifiers '=' and '/' is not allowed.\n");
                    f->flags |= word_wrap;
                    continue;
                case '/':
                    if (f->flags & word_wrap) sprintf_error("Combining modifiers '=' and '/' is not allowed.\n");
                    f->flags |= hard_wrap;
                    continue;
                case '#': f->flags |= table_columns; continue;
                case '$': f->flags |= row_columns; continue;
                case '^': f->flags |= repeat_text; continue;
                case '_': f->flags |= width_of_text; continue;
                case '>': f->flags |= detached; continue;
                case '@':
                    // Levels handled by enclosing passes do not count: the flag is set when there
                    // are more '@' marks than the current depth.
                    if (++d.at_count > depth) f->flags |= iterate_array;
                    continue;
                case '<':
                    if (!last) sprintf_error("No last argument.\n");
                    d.selection = last;
                    continue;
                case '[': {
                    INT_TYPE position;
                    // Positions count from 0 among the values after the format. "[*]" reads the
                    // position itself from an argument.
                    i++;
                    if (at(i) == '*') {
                        const svalue *v = take(d);
                        if (v->type != T_INT) wrong_type(number(), "integer", v);
                        position = v->u.integer;
                        i++;
                    } else {
                        CHARSPAN end;
                        position = STRTOL_CHARSPAN(advanced(format, i), &end, 10);
                        i += (static_cast<char *>(end.ptr) - static_cast<char *>(advanced(format, i).ptr)) >>
                             format.shift;
                    }
                    if (at(i) != ']') sprintf_error("Expected ] in format string, not %c.\n", int(at(i)));
                    // This test is what lets peek and take return a selected value without looking
                    // at argc.
                    if (position < 0 || position >= argc) sprintf_error("Not enough arguments to [%d].\n", position);
                    d.selection = &argv[position];
                    continue;
                }
                case '\'': {
                    // The pad text runs to the next quote and is not copied; the field points into
                    // the format. An empty pair of quotes leaves the former pad, so its length
                    // stays at least 1.
                    ptrdiff_t from = i + 1, end = from;
                    while (end < length && at(end) != '\'') end++;
                    if (end >= length) sprintf_error("Unfinished pad string in format string.\n");
                    if (end > from) {
                        f->pad = advanced(format, from);
                        f->pad_length = end - from;
                    }
                    i = end;
                    continue;
                }
                case '~': {
                    const svalue *v = take(d);
                    d.selection = nullptr;
                    if (v->type != T_STRING) wrong_type(number(), "string", v);
                    // The pad points into the argument's string, and an empty string leaves the
                    // former pad in place.
                    if (v->u.string->len) {
                        f->pad = string_charspan(v->u.string);
                        f->pad_length = v->u.string->len;
                    }
                    continue;
                }
                default: return conversion(fi, d, start, i, c);
            }
        }
    }

    // Carries out the conversion c and returns the position where reading goes on. Iteration is
    // tried first, then an object's own _sprintf, and last the built-in conversions.
    ptrdiff_t conversion(ptrdiff_t fi, directive &d, ptrdiff_t start, ptrdiff_t i, INT_TYPE c) {
        ptrdiff_t after = i + 1;
        ptrdiff_t body = 0, close = 0;
        if (c == '{') {
            body = i + 1;
            close = sprintf_body_end(format, length, body);
            if (close < 0) sprintf_error("Missing %%} in format string.\n");
            // close is the position of the '%' in the closing "%}", so the format goes on two
            // characters later.
            after = close + 2;
        }
        // The range test comes before strchr, which would also find the terminating zero for c =
        // 0.
        if ((field(fi)->flags & iterate_array) && c < 128 && c > 0 && strchr("EFGHOXbcdefgnoqstux{", int(c))) {
            iterate_at(fi, d, start, after);
            return after;
        }
        // %n and %{ are missing from this list, as neither hands its value to an object. The
        // object's text fills the field, whose width and flags stay set; the value is used up
        // after the object has answered.
        if (c > 0 && c < 128 && strchr("EFGHOXbcdefgoqstux", int(c))) {
            const svalue *v = peek(d);
            if (ask_object(fi, v, int(c))) {
                take(d);
                return after;
            }
        }
        sprintf_field *f = field(fi);
        switch (c) {
            case '%':
                f->text = static_text("%");
                f->length = 1;
                // Replaces a width given in the directive, so that the percent sign is not padded.
                f->width = 1;
                break;
            // Takes no value and leaves the field's text empty.
            case 'n': break;
            case 'c': convert_char(fi, take(d)); break;
            case 't': {
                const char *name = get_name_of_type(take(d)->type);
                // The type name is borrowed and not copied.
                f->text = static_text(name);
                f->length = ptrdiff_t(strlen(name));
                break;
            }
            case 's': {
                const svalue *v = take(d);
                if (v->type != T_STRING) wrong_type(number(), "string", v);
                // The string is not copied: the text is a view of the argument, and the precision
                // just shortens the view. "abcdef" with precision 3 shows abc, and a negative
                // precision shows nothing.
                f->text = string_charspan(v->u.string);
                f->length = v->u.string->len;
                if (f->precision != SPRINTF_UNSET && f->precision < f->length)
                    f->length = f->precision > 0 ? f->precision : 0;
                break;
            }
            case 'q': {
                const svalue *v = take(d);
                if (v->type != T_STRING) wrong_type(number(), "string", v);
                // Here the precision limits the quoted text, quotes included, and not the number
                // of source characters.
                set_owned_string(f, quoted(v->u.string, false, f->precision == SPRINTF_UNSET ? INT64_MAX : f->precision));
                break;
            }
            case 'O': convert_description(fi, d, take(d)); break;
            case 'H': convert_length_prefixed(fi, take(d)); break;
            case 'F': convert_ieee(fi, take(d)); break;
            case 'd': case 'u': case 'x': case 'X': case 'o': case 'b': convert_int(fi, take(d), int(c)); break;
            case 'e': case 'E': case 'f': case 'g': case 'G': {
                const svalue *v = take(d);
                if (v->type != T_FLOAT) wrong_type(number(), "float", v);
                format_float_field(f, v->u.float_number, int(c));
                break;
            }
            case '{': iterate_body(fi, d, body, close); break;
            default:
                // isprint is defined for values of an unsigned char, hence the range test. Other
                // characters are shown by number, including the 0 read at the end of an unfinished
                // directive.
                if (c >= 0 && c < 256 && isprint(int(c)))
                    sprintf_error("Error in format string, %c is not a format.\n", int(c));
                sprintf_error("Error in format string, U%08x is not a format.\n", unsigned(c));
        }
        return after;
    }

    void run(string_builder *out) {
        // Nested passes come back here by recursion, so the C stack is checked before each one
        // goes deeper.
        check_c_stack(8192);
        // Marks where this pass's fields begin; those below belong to the passes around it and
        // must not be written here.
        ptrdiff_t first = state->top;
        for (ptrdiff_t i = 0; i < length;) {
            if (at(i) == '%') {
                i = directive_at(i);
                continue;
            }
            ptrdiff_t end = i;
            while (end < length && at(end) != '%') end++;
            // Plain text becomes a field too, with its own length as width, so it keeps its place
            // among the converted fields.
            sprintf_field *f = push_field(state);
            f->text = advanced(format, i);
            f->length = end - i;
            f->width = int(end - i);
            i = end;
        }
        // Nothing is written until the whole format has been read, so an error in a late directive
        // comes before this pass adds any text to out.
        write_sprintf_fields(state, out, first);
    }
};

void format_sprintf_directives(sprintf_state *state, string_builder *out, CHARSPAN format, ptrdiff_t length,
                               const svalue *argv, int argc, int depth, int compat) {
    pass p{state, format, length, argv, argc, depth, compat};
    p.run(out);
}

// Formats into a builder of its own, with the same field array and compatibility version. The
// returned string belongs to the caller.
vesk_string *pass::run_nested(CHARSPAN text, ptrdiff_t text_length, const svalue *values, int count, int nested_depth) {
    string_builder b;
    init_string_builder(&b, 0);
    onerror_entry cleanup;
    set_onerror(&cleanup, dispose_builder, &b);
    format_sprintf_directives(state, &b, text, text_length, values, count, nested_depth, compat);
    unset_onerror(&cleanup);
    return finish_string_builder(&b);
}

// The cast of an object format to a string, in place on the stack.
void cast_format_to_string(svalue *format) {
    object *o = format->u.object;
    if (!o->prog) Vesk_error("Cast to string failed.\n");
    const inherit *seen_as = &o->prog->inherits[format->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN_CAST);
    if (ref < 0) Vesk_error("No cast method in object.\n");
    push_text("string");
    // The cast function's number is relative to the program the object is seen as, and is shifted
    // by that program's level.
    mega_apply(APPLY_LOW, 1, o, ref + seen_as->identifier_level);
    if (Vesk_sp()[-1].type != T_STRING) Vesk_error("Cast to string failed.\n");
    // The object is released after the call has finished with it. The result then moves from the
    // top of the stack into the format's place, its reference going along.
    free_svalue(format);
    *format = *--Vesk_sp();
}

// Runs low_sprintf_into_builder over all the arguments and leaves the text.
void sprintf_call(int args, int compat_version) {
    // The arguments are popped after the formatting is done, because fields point into them. By
    // then the builder holds a copy of the text, and the result takes the arguments' place on the
    // stack.
    string_builder b;
    init_string_builder(&b, 0);
    onerror_entry cleanup;
    set_onerror(&cleanup, dispose_builder, &b);
    low_sprintf_into_builder(args, compat_version, &b);
    unset_onerror(&cleanup);
    pop_n_elems(args);
    push_string(finish_string_builder(&b));
}

// The reference from parse_type is dropped once the constant has been registered.
void add_type_constant(const char *name, const char *type_text) {
    svalue v = {T_TYPE, 0, {.type = parse_type(type_text)}};
    add_builtin_constant(name, &v);
    free_svalue(&v);
}

// Lets the tree optimiser evaluate calls with constant arguments.
constexpr unsigned OPT_TRY_OPTIMIZE = 16;

} // namespace

// Finds the "%}" that closes a body starting at from, and returns the position of its '%' or -1.
// In "%{a%{b%}c%}", searched from 2, the depth rises to 2 at 3, falls to 1 at 6, and 9 is
// returned.
ptrdiff_t sprintf_body_end(CHARSPAN format, ptrdiff_t length, ptrdiff_t from) {
    int depth = 1;
    for (ptrdiff_t i = from; i + 1 < length; i++) {
        if (index_charspan(format, i) != '%') continue;
        INT_TYPE next = index_charspan(format, i + 1);
        if (next == '{') depth++;
        if (next == '}' && --depth == 0) return i;
        // Skips the character after '%', so in "%%}" the second '%' is not taken for the start of
        // a closing mark.
        i++;
    }
    return -1;
}

extern "C" {

// Formats the top count stack values, the format first, into out. The values stay on the stack for
// the caller to pop, though a format object is replaced by its string.
void low_sprintf_into_builder(int count, int compat_version, string_builder *out) {
    svalue *argv = Vesk_sp() - count;
    if (count < 1 || (argv[0].type != T_STRING && argv[0].type != T_OBJECT))
        bad_arg_error("sprintf", argv, count, 1, "string|object", count ? argv : nullptr,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "sprintf", "string|object");
    // Done before the field array exists, so a failing cast has nothing of it to clean up.
    if (argv[0].type == T_OBJECT) cast_format_to_string(&argv[0]);
    sprintf_state state;
    // The first size is the smallest power of two above twice the argument count: 3 arguments give
    // 8 fields. It is a starting size, and push_field doubles it when needed.
    ptrdiff_t capacity = 1;
    while (count && capacity <= 2 * INT64(count)) capacity *= 2;
    state.fields = static_cast<sprintf_field *>(dlmalloc(size_t(capacity) * sizeof(sprintf_field)));
    state.capacity = capacity;
    state.top = 0;
    onerror_entry cleanup;
    // Set as soon as the array exists, so an error from a directive or from an object's method
    // frees it.
    set_onerror(&cleanup, release_sprintf_state, &state);
    const vesk_string *format = argv[0].u.string;
    // The values begin after the format, which is why positions in "[n]" do not count it.
    format_sprintf_directives(&state, out, string_charspan(format), format->len, argv + 1, count - 1, 0,
                              compat_version);
    // The handler is removed first, so the fields are released once, by the call that follows.
    unset_onerror(&cleanup);
    release_sprintf_state(&state);
}

// Version 0 turns the compatibility quoting of %O off.
void f_sprintf(int args) { sprintf_call(args, 0); }

// Version 76 is the highest for which %O quotes strings by the older rule.
void f_sprintf_76(int args) { sprintf_call(args, 76); }

// Makes the attributed types available as builtin constants. The two format types accept
// string|object, the same types that low_sprintf_into_builder accepts for its first argument.
void init_sprintf_constants(void) {
    add_type_constant("sprintf_format", "__attribute__(\"sprintf_format\", string|object)");
    add_type_constant("strict_sprintf_format", "__attribute__(\"strict_sprintf_format\", string|object)");
    add_type_constant("sprintf_args", "__attribute__(\"sprintf_args\", mixed)");
    add_type_constant("sprintf_result", "__attribute__(\"sprintf_result\", string)");
}
}
