// Reading integers from characters of any width and base, and small numeric
// utilities shared by the hash tables and sorters: integer logarithms and
// square roots, the next power of two, a float reader, and the table of
// identifier characters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"
#include "values/svalue.h"

extern "C" {
// 256 characters, one per 8-bit character code: '1' for a character that may
// appear in an identifier, '0' otherwise; then a terminating 0.
extern const char Vesk_is8bitalnum_vector[257];

// Reads an integer from the characters at str, which must end with a
// character that cannot continue the number (such as the 0 terminator).
// White space (8-bit characters that isspace accepts) and one '+' or '-' may
// come first. Base 0 takes the base from the digits: "0x" or "0X" 16, "0b"
// or "0B" 2, any other leading '0' 8, else 10. In base 16 a "0x" prefix, and
// in base 2 a "0b" prefix, is skipped when a digit of the base follows it.
// Digits are 0-9, then a-z or A-Z for 10 to 35, below the base; at most
// maxlength of them are read (0: no limit).
//
// Answers 1 with the number in *r and *end (when not null) after the last
// digit. A number that does not fit an integer (above MAX_INT_TYPE, or below
// MIN_INT_TYPE) becomes a big integer (convert_digits_to_bignum). Answers 0,
// with the integer 0 in *r and *end at str, when no digit of the base
// starts the number, or for a base above 36, a negative base or a negative
// maxlength.
int charspan_to_svalue_inumber(svalue *r, CHARSPAN str, CHARSPAN *end, int base,
                               ptrdiff_t maxlength);
// The same for characters of width shift at str, the end given as a pointer.
int chars_to_svalue_inumber(svalue *r, void *str, void **end, int base, ptrdiff_t maxlength,
                            int shift);

// chars_to_svalue_inumber under a recovery point: an error raised while the
// number is made (a big integer while the Gmp module is not loaded) is
// reported through call_handle_error, and the answer is then 0 with the
// integer 0 in *r and *end at str.
int safe_string_to_number(svalue *r, void *str, void **end, int base, ptrdiff_t maxlength,
                          int shift);

// Replaces the string on top of the value stack by the integer it spells in
// the base (0 when it spells none); raises
// "Cannot convert stack top to integer number.\n" for anything else.
void convert_stack_top_string_to_inumber(int base);

// strtod of a 0-terminated text, except that a trailing '.' is left unread.
double my_strtod(const char *text, char **end);

// floor(log2 n); 0 for n = 0.
int my_log2(uint32_t n);
// 1 for n = 0, else 2 to the power (my_log2(n - 1) + 1): the smallest power
// of two not below n, except that n = 1 gives 2.
uint64_t find_next_power(uint32_t n);
// floor(sqrt n).
uint32_t my_sqrt(uint32_t n);
}
