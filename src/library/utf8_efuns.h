// The script functions over the UTF-8 and UTF-16 conversions.
#pragma once

extern "C" {
// string_to_utf8(string, int|void flags) and utf8_to_string(string(8bit),
// int|void flags).
void f_string_to_utf8(int args);
void f_utf8_to_string(int args);
// string_to_unicode(string, int(0..2)|void byte order) and
// unicode_to_string(string(8bit), int(0..2)|void byte order).
void f_string_to_unicode(int args);
void f_unicode_to_string(int args);
// string_filter_non_unicode(string, int|void): the string with non-scalar
// characters replaced by U+FFFD.
void f_string_filter_non_unicode(int args);
}
