/*
 * Checks a constant format in one walk from left to right. Literal characters widen the character
 * range, and each '%' goes to directive_at, which reads the modifiers and hands the closing
 * character to conversion. That pushes the type of the value consumed, so the order of pushes is
 * the order of the arguments and must not change. An iteration body is walked by a nested checker
 * that widens the same range and hands its status back. An error sets the status to -1 while the
 * walk continues, so one format can yield several diagnostics.
 */
#include "library/sprintf_check.h"

#include <cctype>

#include "compiler/compiler_messages.h"
#include "library/sprintf_field.h"
#include "program/program_passes.h"
#include "types/literal_types.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {
// What the next number or '*' in a directive sets. It starts as width and stays in force until a
// modifier changes it.
enum class target { width, width_and_precision, precision, column_width, negative_precision };

struct format_checker {
    CHARSPAN format;
    ptrdiff_t length;
    int status;
    int marker;
    INT_TYPE *lowest;
    INT_TYPE *highest;
    int severity;

    // Reads past the end give 0, so the modifier loop needs no bounds check: a format that stops
    // inside a directive reaches conversion with 0 and is reported there.
    INT_TYPE at(ptrdiff_t i) const { return i < length ? index_charspan(format, i) : 0; }

    // Both ends are tested each time because the range starts inverted, and the first character
    // has to set both.
    void widen(INT_TYPE low, INT_TYPE high) {
        if (*lowest > low) *lowest = low;
        if (*highest < high) *highest = high;
    }

    // The -1 replaces bits gathered earlier, and later bits cannot alter it.
    void report(const char *fmt, INT_TYPE value = 0) {
        yyreport(severity, type_check_system_string, 0, fmt, value);
        status = -1;
    }

    static void push_text_type(const char *text) {
        vesk_type *t = parse_type(text);
        push_existing_type(t);
        drop_type_ref(t);
    }

    // Every character, or the argument's own through the marker; the type
    // pushed is int or the marker assigned int.
    void push_character_type() {
        // The marker node takes the type just pushed as the one it assigns, so the push comes
        // first.
        push_existing_type(int_type_string);
        if (marker) {
            push_assign_type_node(marker);
            if (status >= 0) status |= SPRINTF_CHECK_MARKED;
        } else {
            widen(MIN_INT_TYPE, MAX_INT_TYPE);
        }
    }

    // T_STRING turns the character type on top of the stack into a string of such characters.
    void push_string_of_characters() {
        push_character_type();
        push_type(T_STRING);
    }

    // Joins object to the type on top of the stack, so the conversion's own type must already be
    // there.
    static void push_object_or_top() {
        push_text_type("object");
        push_type(T_OR);
    }

    // Each '@' adds one array level around the type on top: "%@@d" expects
    // array(array(int|object)).
    void expect_wrapped(int at_count) {
        for (int k = 0; k < at_count; k++) push_type(T_ARRAY);
    }

    // Reads the number at i into *n; returns the position of its last digit.
    ptrdiff_t number_at(ptrdiff_t i, INT_TYPE *n) const {
        CHARSPAN end;
        // Positions count characters while the pointer counts bytes, hence the shift here and its
        // reverse below. For "%12d" and i = 1 the number ends at 3 and the result is 2, so that
        // the caller's loop increment lands on 'd'.
        CHARSPAN from = CHARSPAN{static_cast<char *>(format.ptr) + (i << format.shift), format.shift};
        *n = STRTOL_CHARSPAN(from, &end, 10);
        return i + ((static_cast<char *>(end.ptr) - static_cast<char *>(from.ptr)) >> format.shift) - 1;
    }

    void walk() {
        for (ptrdiff_t i = 0; i < length;) {
            INT_TYPE c = at(i);
            if (c != '%') {
                widen(c, c);
                i++;
                continue;
            }
            // The position may lie past the length after an unfinished directive, which also ends
            // the loop.
            i = directive_at(i);
        }
    }

    // Checks the directive at the '%' at start; returns the position after it.
    ptrdiff_t directive_at(ptrdiff_t start) {
        target number_target = target::width;
        bool word_wrap = false, hard_wrap = false;
        int at_count = 0;
        INT_TYPE width = 0;
        // A continue inside the switch advances this loop, so each modifier must leave i on the
        // last character it used.
        for (ptrdiff_t i = start + 1;; i++) {
            INT_TYPE c = at(i);
            switch (c) {
                // These modifiers can put line breaks (10) into the text as well as the spaces
                // (32) added by the fallthrough.
                case '#': case '$': case '>': widen(10, 10); [[fallthrough]];
                case ' ': case '+': case '|': widen(32, 32); continue;
                case '=':
                case '/':
                    if ((c == '=' && hard_wrap) || (c == '/' && word_wrap))
                        report("Can not use both the modifiers / and =.");
                    if (c == '=') {
                        word_wrap = true;
                        widen(10, 32);
                    } else {
                        hard_wrap = true;
                    }
                    continue;
                case '!': case '^': case '_': continue;
                case '.': number_target = target::precision; continue;
                case ':': number_target = target::width_and_precision; continue;
                case ';': number_target = target::column_width; continue;
                case '-':
                    // The minus sign counts only after '.'; elsewhere it leaves the target as it
                    // is.
                    if (number_target == target::precision) number_target = target::negative_precision;
                    continue;
                case '0':
                    // Ahead of a width a zero is a flag, not a digit: in "%05d" it is skipped and
                    // 5 becomes the width. After '.' it starts a number, as in "%.0f".
                    if (number_target == target::width || number_target == target::width_and_precision) continue;
                    [[fallthrough]];
                case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                    INT_TYPE n;
                    i = number_at(i, &n);
                    if (number_target == target::width || number_target == target::width_and_precision) {
                        if (n < 0) {
                            report("Illegal width %d.", n);
                            continue;
                        }
                        width = n;
                        // A width above zero may pad with spaces. Precisions and column widths are
                        // read past without being recorded.
                        if (n) widen(32, 32);
                    }
                    continue;
                }
                case '*':
                    // The value for '*' comes before the one the directive formats, so its type is
                    // pushed at once. Only a plain width excludes negative integers.
                    push_text_type(number_target == target::width ? "int(0..2147483647)|mapping(string:int)"
                                                                  : "int|mapping(string:int)");
                    continue;
                case '\'': {
                    // The first quote found closes the pad string; there is no escape for one
                    // inside it.
                    ptrdiff_t end = i + 1;
                    while (end < length && at(end) != '\'') end++;
                    if (end >= length) {
                        report("Unfinished pad string in format string.");
                        // Without a closing quote the rest of the format would belong to the pad
                        // string, so the walk ends here.
                        return length;
                    }
                    for (ptrdiff_t k = i + 1; k < end; k++) widen(at(k), at(k));
                    i = end;
                    continue;
                }
                // The pad text is an argument taken ahead of the formatted value, and its
                // characters can appear in the result.
                case '~': push_string_of_characters(); continue;
                case '<':
                    if (status >= 0) status |= SPRINTF_CHECK_POSITIONAL;
                    continue;
                case '[':
                    if (status >= 0) status |= SPRINTF_CHECK_POSITIONAL;
                    i++;
                    if (at(i) == '*') {
                        push_text_type("int(0..2147483647)");
                        i++;
                    } else if (at(i) >= '0' && at(i) <= '9') {
                        INT_TYPE ignored;
                        // number_at stops on the last digit, so one more step reaches the expected
                        // ']'. In "%[2]d" that is from position 2 to 3.
                        i = number_at(i, &ignored) + 1;
                    }
                    if (at(i) != ']') {
                        report("Expected ] in format string, not %c.", at(i));
                        i--; // the character goes on as part of the directive
                    }
                    continue;
                case '@': at_count++; continue;
                default: return conversion(i, c, width, at_count);
            }
        }
    }

    ptrdiff_t conversion(ptrdiff_t i, INT_TYPE c, INT_TYPE width, int at_count) {
        switch (c) {
            // Returns without the array wrapping below, since no value is consumed and no type was
            // pushed.
            case '%': widen(37, 37); return i + 1;
            case 'n':
                // Consumes a value only under '@', where the element type is zero.
                if (at_count) {
                    push_int_range_type(0, 0);
                    expect_wrapped(at_count);
                }
                return i + 1;
            case 'c':
                // With a width the text is limited to characters 0 to 255 and the marker is not
                // involved; otherwise the integer is itself the character.
                if (width) {
                    push_existing_type(int_type_string);
                    widen(0, 255);
                } else {
                    push_character_type();
                }
                push_object_or_top();
                break;
            case 's': case 'q': push_string_of_characters(); push_object_or_top(); break;
            case 'H': push_text_type("string(0..255)|object"); widen(0, 255); break;
            case 'E': case 'F': case 'G': case 'e': case 'f': case 'g':
                push_text_type("float|object");
                widen(43, 101);
                break;
            case 'x': case 'X': push_text_type("int|object"); widen(43, 102); break;
            // The integer ranges start at '+' (43), which takes in '-' (45), and end at the
            // highest digit: '9' is 57, '7' is 55, '1' is 49, and 'f' for hexadecimal is 102.
            case 'd': case 'u': push_text_type("int|object"); widen(43, 57); break;
            case 'o': push_text_type("int|object"); widen(43, 55); break;
            case 'b': push_text_type("int|object"); widen(43, 49); break;
            case 'O': push_text_type("mixed"); widen(MIN_INT_TYPE, MAX_INT_TYPE); break;
            case 't': push_text_type("mixed"); widen(97, 122); break;
            // Returns directly because iteration applies the '@' wrapping itself.
            case '{': return iteration(i, at_count);
            default:
                // The bounds come first because isprint is defined only for unsigned char values
                // and EOF, while format characters can be wider.
                if (c >= 0 && c < 256 && isprint(int(c)))
                    report("Error in format string, %c is not a format.", c);
                else
                    report("Error in format string, U%08x is not a format.", c);
                return i + 1;
        }
        expect_wrapped(at_count);
        return i + 1;
    }

    // "%{" at i: the body's types and zero joined into T; the directive
    // expects array(T|array(T)).
    ptrdiff_t iteration(ptrdiff_t i, int at_count) {
        ptrdiff_t body = i + 1;
        ptrdiff_t close = sprintf_body_end(format, length, body);
        if (close < 0) {
            report("Missing %%} in format string.");
            return length;
        }
        // The inner mark counts the types the body pushes; the outer one delimits the single type
        // they are joined into.
        push_type_mark(); // around the joined element
        push_type_mark(); // around the body's types
        format_checker inner{CHARSPAN{static_cast<char *>(format.ptr) + (body << format.shift), format.shift},
                             close - body, status, marker, lowest, highest, severity};
        inner.walk();
        // The nested checker works on its own copy of the status, so it is copied back; the range
        // needs no copy, being shared by pointer.
        status = inner.status;
        push_int_range_type(0, 0);
        // n types need n - 1 joins. The body "%d%s" leaves two types plus zero, so T_OR is pushed
        // twice; an empty body leaves only zero and needs none.
        for (INT_TYPE n = pop_type_mark(); n > 1; n--) push_type(T_OR);
        vesk_type *element = pop_unfinished_type();
        // From T, T the stack goes to T, array(T), then to T|array(T), and the last T_ARRAY wraps
        // that. The reference taken by the pop is dropped once both pushes are done.
        push_existing_type(element);
        push_existing_type(element);
        drop_type_ref(element);
        push_type(T_ARRAY);
        push_type(T_OR);
        push_type(T_ARRAY);
        expect_wrapped(at_count);
        // Skips the two characters of "%}".
        return close + 2;
    }
};
} // namespace

int check_sprintf_format(const char *chars, int shift, ptrdiff_t length, int status, int marker,
                         INT_TYPE *lowest, INT_TYPE *highest, int severity) {
    // The cast only fits the CHARSPAN member; the checker never writes to the format.
    format_checker checker{CHARSPAN{const_cast<char *>(chars), shift}, length, status, marker, lowest, highest,
                           severity};
    checker.walk();
    return checker.status;
}
