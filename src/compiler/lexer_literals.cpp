// Numbers, character constants, string literal bodies and escapes.
#include <gmp.h>

#include "compiler/compiler_messages.h"
#include "compiler/lexer_internal.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "strings/escape_reader.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"
#include "values/svalue.h"

namespace lexer_detail {
namespace {
svalue integer_value(INT_TYPE i) { return svalue{T_INT, SUBTYPE_NUMBER, {.integer = i}}; }

// The value of z: an integer when it fits, else a big integer through the
// big-integer hooks. An error on the way (no big-integer class loaded) is
// reported through call_handle_error and gives 0.
svalue value_of_mpz(mpz_srcptr z) {
    // Values that fit an int return here and need neither the recovery context nor the evaluation
    // stack.
    if (mpz_fits_sint_p(z)) return integer_value(INT_TYPE(mpz_get_si(z)));
    recovery_context recovery;
    // An error raised below lands here with a nonzero result. Both ways out call UNSETJMP, so the
    // recovery context is never left registered after the function returns.
    if (SETJMP(recovery)) {
        UNSETJMP(recovery);
        call_handle_error();
        return integer_value(0);
    }
    // Raises the conversion error while no big-integer class is installed.
    get_auto_bignum_program();
    push_bignum(z);
    reduce_stack_top_bignum();
    UNSETJMP(recovery);
    // Takes the value off the evaluation stack without freeing it: its reference passes to the
    // caller, which must release it.
    return *--Vesk_sp();
}
} // namespace

// Prefixed numbers are read on their own path. Otherwise the text is converted both as a float and
// as an integer from the same start, and the float wins only if it reaches farther: "1.5" is a
// float, while "12" ends at the same place both ways and is an integer.
template <class C> int text_scanner<C>::read_number(token_value *value) {
    const lexer_services *services = state->services;
    const C *start = pos;
    svalue number;
    // Setting bit 0x20 turns 'X' and 'B' into lower case, so both spellings of a prefix match.
    INT_TYPE prefix = at(start) == '0' ? at(start + 1) | 0x20 : 0;
    if (prefix == 'x' || prefix == 'b') {
        // The digits after the prefix; none give 0. A number too large for
        // the big-integer conversion still ends after its digits.
        int base = prefix == 'x' ? 16 : 2;
        const C *digits_end = start + 2;
        for (;; digits_end++) {
            INT_TYPE c = at(digits_end);
            bool digit = base == 2 ? c == '0' || c == '1'
                                   : is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
            if (!digit) break;
        }
        if (digits_end == start + 2)
            number = integer_value(0);
        else
            safe_string_to_number(&number, const_cast<C *>(start), nullptr, base, 0, shift);
        pos = digits_end;
        value->n = services->make_node_from_value(&number);
        // make_node_from_value leaves the value with the caller, so it is released here, which
        // matters when it is a big integer.
        free_svalue(&number);
        return NUMBER_LITERAL;
    }
    if (at(start) == '0')
        for (const C *p = start + 1; is_digit(at(p)); p++)
            if (at(p) >= '8') my_yyerror("Illegal octal digit '%c'.", int(at(p)));
    CHARSPAN float_end;
    double float_value = STRTOD_CHARSPAN(span(start), &float_end);
    void *integer_end_ptr;
    safe_string_to_number(&number, const_cast<C *>(start), &integer_end_ptr, 0, 0, shift);
    const C *float_stop = static_cast<const C *>(float_end.ptr);
    const C *integer_stop = static_cast<const C *>(integer_end_ptr);
    // For "7.8::" the integer stops at the dot with 7, the minor number is 8, and the token is a
    // version prefix.
    if (integer_stop < float_stop) {
        // major.minor directly before "::" (white space between) is a version.
        if (integer_stop > start && number.type == T_INT && at(integer_stop) == '.' &&
            is_digit(at(integer_stop + 1))) {
            CHARSPAN minor_end;
            INT_TYPE minor = STRTOL_CHARSPAN(span(integer_stop + 1), &minor_end, 10);
            const C *after = static_cast<const C *>(minor_end.ptr);
            const C *p = after;
            while (at(p) == ' ' || at(p) == '\t' || at(p) == '\n') p++;
            if (at(p) == ':' && at(p + 1) == ':') {
                // The look-ahead used p, so white space and the "::" remain unread, and newlines
                // among them are not lost from the line count.
                pos = after;
                value->n = services->make_version_node(number.u.integer, minor);
                return VERSION_PREFIX;
            }
        }
        // The integer part may have become a big integer, as in a float with a very long whole
        // part, so it is released before the float is returned.
        free_svalue(&number);
        pos = float_stop;
        value->number = FLOAT_TYPE(float_value);
        if (is_identifier_char(at(pos))) {
            my_yyerror("Invalid char '%c' in constant.", int(at(pos)));
            // The whole trailing word is dropped after one message, so that "1.5abc" does not also
            // yield the name abc.
            pos = skip_identifier_chars(pos);
        }
        return FLOAT_LITERAL;
    }
    pos = integer_stop;
    int token = NUMBER_LITERAL;
    if (is_identifier_char(at(pos))) {
        const C *word_end = skip_identifier_chars(pos);
        // "32bit" gives BIT_WIDTH with the value 32. Another word, as in "12abc", is reported and
        // skipped, and the number 12 is still returned.
        if (spells(pos, word_end - pos, "bit") || spells(pos, word_end - pos, "bits")) {
            token = BIT_WIDTH;
        } else {
            my_yyerror("Invalid char '%c' in constant.", int(at(pos)));
        }
        pos = word_end;
    }
    value->n = services->make_node_from_value(&number);
    free_svalue(&number);
    return token;
}

// Starts after the opening quote and folds the characters together, each step multiplying by 256:
// 'AB' is 65 * 256 + 66 = 16706, and 'ABC' is 16706 * 256 + 67 = 4276803.
template <class C> int text_scanner<C>::read_character_constant(token_value *value) {
    svalue number;
    if (at(pos) == '\'') {
        pos++;
        my_yyerror("Zero-length character constant.");
        number = integer_value(0);
    } else {
        // The first two characters are combined in 64 bits (the second with
        // a bitwise or), the rest in a library integer.
        INT64 small = 0;
        mpz_t big;
        mpz_init(big);
        bool is_big = false;
        for (int count = 0; at(pos) != '\''; count++) {
            INT_TYPE c = at(pos);
            // The position stays on the terminating 0, and the characters gathered so far still
            // make the value.
            if (c == 0) {
                my_yyerror("Unexpected end of file\n");
                break;
            }
            if (c == '\\') {
                pos++;
                c = read_escape();
            } else {
                if (c == '\n') count_line();
                pos++;
            }
            if (count == 0) {
                small = c;
            } else if (count == 1) {
                // The or differs from an addition once the second character exceeds 255: 0x41
                // followed by 0x141 gives 0x4100 | 0x141 = 0x4141, not 0x4241.
                small = small * 256 | c;
            } else {
                if (!is_big) {
                    mpz_set_si(big, long(small));
                    is_big = true;
                }
                mpz_mul_2exp(big, big, 8);
                // The library calls take unsigned operands, so a negative character is subtracted
                // by its magnitude. It is widened before negation because the lowest 32-bit value
                // has no positive counterpart in 32 bits.
                if (c >= 0)
                    mpz_add_ui(big, big, (unsigned long)c);
                else
                    mpz_sub_ui(big, big, (unsigned long)(-INT64(c)));
            }
        }
        if (at(pos) == '\'') pos++;
        // One or two characters never reached big, so they are moved there now and value_of_mpz
        // can treat both cases alike.
        if (!is_big) mpz_set_si(big, long(small));
        number = value_of_mpz(big);
        mpz_clear(big);
    }
    value->n = state->services->make_node_from_value(&number);
    free_svalue(&number);
    return NUMBER_LITERAL;
}

// Starts after the backslash. Each case decides how far pos moves, and the callers rely on that to
// continue or to stop.
template <class C> INT_TYPE text_scanner<C>::read_escape() {
    p_wchar2 code;
    ptrdiff_t length;
    switch (parse_escape_by_width(pos, shift, &code, &length)) {
        case ESCAPE_OK:
            pos += length;
            return code;
        case ESCAPE_CARRIAGE_RETURN:
            pos++;
            return 13;
        case ESCAPE_NEWLINE:
            pos++;
            // The newline is consumed here, out of sight of the callers' own newline handling, so
            // it must be counted here.
            count_line();
            return 10;
        case ESCAPE_END_OF_TEXT:
            my_yyerror("Unexpected end of file.");
            // The position is not advanced, so the caller's loop meets the terminating 0 itself
            // and ends.
            return 0;
        case ESCAPE_OCTAL_TOO_LARGE:
        case ESCAPE_HEX_TOO_LARGE:
        case ESCAPE_DECIMAL_TOO_LARGE:
            // The other passes skip the message but return the same -1, so the value does not
            // depend on the pass.
            if (in_first_pass()) my_yyerror("Too large character value in escape.");
            pos += length;
            return -1;
        case ESCAPE_SHORT_U:
            if (in_first_pass()) my_yyerror("Too few hex digits in \\u escape.");
            return '\\';
        default: // ESCAPE_SHORT_BIG_U
            if (in_first_pass()) my_yyerror("Too few hex digits in \\U escape.");
            return '\\';
    }
}

template <class C> vesk_string *text_scanner<C>::read_string_body() {
    string_builder sb;
    init_string_builder(&sb, 0);
    for (;;) {
        const C *run = pos;
        for (INT_TYPE c = at(pos); c != '"' && c != '\\' && c != '\n' && c != 0; c = at(++pos)) {
        }
        // Plain characters are copied as one run. The run is empty when an escape or the closing
        // quote comes first.
        string_builder_append(&sb, span(run), pos - run);
        INT_TYPE c = at(pos);
        if (c == '"') {
            pos++;
            break;
        }
        if (c == '\\') {
            pos++;
            string_builder_putchar(&sb, read_escape());
        } else if (c == '\n') {
            // An unescaped newline ends the literal. It is consumed and counted, and the text
            // before it is kept.
            my_yyerror("Newline in string.");
            pos++;
            count_line();
            break;
        } else {
            my_yyerror("End of file in string.");
            break;
        }
    }
    // Errors also leave the loop by this way, so the caller gets a string to release in every
    // case.
    return finish_string_builder(&sb);
}

#define INSTANTIATE_LITERAL_READERS(C)                                        \
    template int text_scanner<C>::read_number(token_value *);                 \
    template int text_scanner<C>::read_character_constant(token_value *);     \
    template INT_TYPE text_scanner<C>::read_escape();                         \
    template vesk_string *text_scanner<C>::read_string_body();
INSTANTIATE_LITERAL_READERS(p_wchar0)
INSTANTIATE_LITERAL_READERS(p_wchar1)
INSTANTIATE_LITERAL_READERS(p_wchar2)

} // namespace lexer_detail
