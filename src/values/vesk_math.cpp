/*
 * Parses integers out of text of any character width, with a few small numeric helpers beside it.
 * The other integer entry points end up in charspan_to_svalue_inumber, which works in 32-bit
 * unsigned arithmetic and hands the digits to the bignum code once they no longer fit. Failure
 * gives the integer 0 and an end position at the start of the text.
 */
#include "values/vesk_math.h"

#include <array>
#include <cctype>
#include <cstdlib>

#include "runtime/bignum.h"
#include "runtime/error.h"
#include "base/fatal.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

extern "C" {
// Entries are the characters '0' and '1', both nonzero, so a test must compare with '0'.
const char Vesk_is8bitalnum_vector[257] =
    "00000000000000000000000000000000"  // 0-31
    "00000000000000001111111111000000"  // 32-63: 0-9
    "01111111111111111111111111100001"  // 64-95: A-Z, _
    "01111111111111111111111111100000"  // 96-127: a-z
    "00000000000000000000000000000000"  // 128-159
    "10111101011000101011011001101110"  // 160-191
    "11111111111111111111111011111111"  // 192-223: all but 215
    "11111111111111111111111011111111"; // 224-255: all but 247
}

namespace {
// The value of a digit (0-9, then a-z or A-Z as 10 to 35); 36 for any other
// character, so that no base accepts it.
int digit_value(INT_TYPE c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 36;
}

// isspace is defined only for unsigned char values and EOF, so wider or negative characters are
// ruled out first.
bool is_8bit_space(INT_TYPE c) { return c >= 0 && c < 256 && isspace(c); }

// The letter of the prefix that names base 16 or 2 after a '0'.
bool is_base_letter(INT_TYPE c, int base) {
    switch (base) {
        case 16: return c == 'x' || c == 'X';
        case 2: return c == 'b' || c == 'B';
    }
    return false;
}

// n counts characters; the shift turns it into bytes.
CHARSPAN advance(CHARSPAN p, ptrdiff_t n) {
    return CHARSPAN{static_cast<char *>(p.ptr) + (n << p.shift), p.shift};
}

// floor(log2 i) for i from 1 to 255; entry 0 answers n = 0.
constexpr std::array<int8_t, 256> log2_table = [] {
    std::array<int8_t, 256> t{};
    for (int i = 2; i < 256; i++) t[i] = int8_t(t[i / 2] + 1);
    return t;
}();
} // namespace

extern "C" {

int charspan_to_svalue_inumber(svalue *r, CHARSPAN str, CHARSPAN *end, int base,
                               ptrdiff_t maxlength) {
    *r = svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
    // Set before any check, so that each early return leaves the end at the start.
    if (end) *end = str;
    if (base < 0 || base > 36 || maxlength < 0) return 0;

    ptrdiff_t i = 0;
    while (is_8bit_space(index_charspan(str, i))) i++;
    bool negative = false;
    if (index_charspan(str, i) == '-' || index_charspan(str, i) == '+')
        negative = index_charspan(str, i++) == '-';

    // Base 0 lets the text choose: "0x1f" is base 16, "0b101" base 2, "017" base 8 and "42" base
    // 10.
    if (base == 0) {
        if (index_charspan(str, i) != '0') base = 10;
        else if (is_base_letter(index_charspan(str, i + 1), 16)) base = 16;
        else if (is_base_letter(index_charspan(str, i + 1), 2)) base = 2;
        else base = 8;
    }
    if (digit_value(index_charspan(str, i)) >= base) return 0;
    // The prefix is skipped only when a valid digit follows; "0xg" reads as 0 and ends at the x.
    if (index_charspan(str, i) == '0' && is_base_letter(index_charspan(str, i + 1), base) &&
        digit_value(index_charspan(str, i + 2)) < base)
        i += 2;

    // Digits accumulate unsigned up to the magnitude the sign allows; a digit
    // that would pass it (the quotient by the base exceeded, or reached with
    // a digit above the remainder) is an overflow, after which the remaining
    // digits are only scanned.
    const ptrdiff_t first_digit = i;
    // A negative number may reach one further. With MAX_INT_TYPE 2147483647 and base 10, most is
    // 214748364 and the last digit may be 7, or 8 after a minus.
    const uint32_t limit = negative ? uint32_t(MAX_INT_TYPE) + 1 : uint32_t(MAX_INT_TYPE);
    const uint32_t most = limit / uint32_t(base), last_digit_max = limit % uint32_t(base);
    uint32_t value = 0;
    bool overflow = false;
    // maxlength counts digits only, not spaces, sign or prefix; 0 means no limit.
    for (ptrdiff_t n = 0; maxlength == 0 || n < maxlength; n++, i++) {
        int digit = digit_value(index_charspan(str, i));
        if (digit >= base) break;
        if (overflow) continue;
        if (value > most || (value == most && uint32_t(digit) > last_digit_max))
            overflow = true;
        else
            value = value * uint32_t(base) + uint32_t(digit);
    }
    if (end) *end = advance(str, i);

    // The bignum code gets bare digits and the sign apart. Otherwise the negation is unsigned, so
    // that the lowest integer needs no signed overflow.
    if (overflow)
        convert_digits_to_bignum(r, advance(str, first_digit), i - first_digit, base, negative);
    else
        r->u.integer = negative ? INT_TYPE(0u - value) : INT_TYPE(value);
    return 1;
}

int chars_to_svalue_inumber(svalue *r, void *str, void **end, int base, ptrdiff_t maxlength,
                            int shift) {
    CHARSPAN stop;
    int found = charspan_to_svalue_inumber(r, CHARSPAN{str, shift}, &stop, base, maxlength);
    if (end) *end = stop.ptr;
    return found;
}

int safe_string_to_number(svalue *r, void *str, void **end, int base, ptrdiff_t maxlength,
                          int shift) {
    recovery_context recovery;
    // Reached again when the conversion throws. The end was not yet written then, so both outputs
    // are set here.
    if (SETJMP(recovery)) {
        UNSETJMP(recovery);
        call_handle_error();
        *r = svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
        if (end) *end = str;
        return 0;
    }
    int found = chars_to_svalue_inumber(r, str, end, base, maxlength, shift);
    UNSETJMP(recovery);
    return found;
}

void convert_stack_top_string_to_inumber(int base) {
    svalue *top = Vesk_sp() - 1;
    if (top->type != T_STRING) Vesk_error("Cannot convert stack top to integer number.\n");
    vesk_string *s = top->u.string;
    svalue value;
    charspan_to_svalue_inumber(&value, string_charspan(s), nullptr, base, 0);
    // Freed only after parsing, which reads its characters; text without a number leaves 0 on the
    // stack.
    free_string(s);
    *top = value;
}

double my_strtod(const char *text, char **end) {
    char *stop;
    double d = strtod(text, &stop);
    // A trailing point is given back: "1." yields 1 with the end at the point. The first test
    // keeps stop[-1] inside the text.
    if (stop > text && stop[-1] == '.') stop--;
    if (end) *end = stop;
    return d;
}

// Looks up the highest nonzero byte and adds its bit position: 0x12345 gives log2_table[1] + 16 =
// 16.
int my_log2(uint32_t n) {
    if (n >> 24) return log2_table[n >> 24] + 24;
    if (n >> 16) return log2_table[n >> 16] + 16;
    if (n >> 8) return log2_table[n >> 8] + 8;
    return log2_table[n];
}

uint64_t find_next_power(uint32_t n) {
    if (n == 0) return 1;
    // Taking n - 1 keeps exact powers from 2 up unchanged: 4 gives 4, 5 gives 8. The 64-bit shift
    // has room for 2^32.
    return uint64_t{1} << (my_log2(n - 1) + 1);
}

uint32_t my_sqrt(uint32_t n) {
    uint32_t root = 0;
    // Finds one bit of the root per step, from the largest power of 4 in 32 bits down. For 10,
    // mask 4 leaves n = 6 and root = 4, then mask 1 leaves n = 1 and root = 3, the root rounded
    // down.
    for (uint32_t mask = 0x40000000; mask; mask >>= 2) {
        if (n >= mask + root) {
            n -= mask + root;
            root = (root >> 1) + mask;
        } else {
            root >>= 1;
        }
    }
    return root;
}
}
