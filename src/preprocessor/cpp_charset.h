// Source decoding: automatic detection of UCS-4, UTF-16 and EBCDIC texts,
// removal of U+FEFF from wide texts, and decoding by a named charset through
// the handler chain's decode_charset.
#pragma once

struct cpp_state;
struct vesk_string;

extern "C" {
// The decoded text of an 8-bit string of at least two characters, or the
// text itself when no rule applies or decoding fails. Takes the reference.
vesk_string *recode_source(vesk_string *data, cpp_state *state);
// The string without its U+FEFF characters when it is wide. Takes the
// reference.
vesk_string *filter_bom(vesk_string *s);
// decode_charset(text, charset) on the handler chain: the decoded text (new
// reference), or null with the error in throw_value.
vesk_string *cpp_decode_charset(cpp_state *state, vesk_string *text, vesk_string *charset);
// An included file's text decoded as the run's text was, or null when that
// failed (reported). Takes the reference.
vesk_string *cpp_decode_include(cpp_state *state, vesk_string *contents);
}
