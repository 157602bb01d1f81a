// The character, hexadecimal and string functions of the Builtin module:
// each takes its arguments from the value stack, checks them, pops them and
// pushes one result. The names in the comments are those their errors use.
#pragma once

extern "C" {
// int2char(int|object): the one-character string of a code; an object with
// _sprintf answers the 'c' conversion.
void f_int2char(int args);
// int2hex(int|object): lower-case hexadecimal, '-' and the unsigned 32-bit
// magnitude for a negative value; an object answers the 'x' conversion.
void f_int2hex(int args);
// string2hex(string): two digits per byte; a wide string raises.
void f_string2hex(int args);
// hex2string(string): a byte per pair of digits; odd lengths and wide
// strings raise, other bytes count as the digit 0.
void f_hex2string(int args);
// range(string): ({ lowest, highest }) character code.
void f_string_range(int args);
// string_secure(string): marks the shared string to be wiped when freed.
void f_string_secure(int args);
// count(haystack, needle): non-overlapping occurrences.
void f_string_count(int args);
// width(string): 8, 16 or 32.
void f_string_width(int args);
// trim_whites(string): without leading and trailing spaces and tabs.
void f_string_trim_whites(int args);
// trim_all_whites(string): without leading and trailing whitespace of the
// string's width.
void f_string_trim_all_whites(int args);
// normalize_space(string, string|void set): runs of whitespace collapsed to
// one replacement character, none at the ends.
void f_string_normalize_space(int args);
// status(int verbose): the shared string table's report.
void f_string_status(int args);
}
