// Conversions between strings of any width and UTF-8 or UTF-16 byte
// strings. Faults raise bad-argument errors naming the conversion.
#pragma once

struct vesk_string;

// Flags of the UTF-8 conversions.
enum : int {
    UTF8_EXTENDED = 1,   // characters beyond Unicode and lone surrogates, in longer forms
    UTF8_SURROGATES = 2, // characters above 0xFFFF as two three-byte surrogates
};

extern "C" {
// New references; the argument is kept.
vesk_string *string_to_utf8(vesk_string *s, int flags);
vesk_string *utf8_to_string(vesk_string *s, int flags);
// byte_order: 0 big-endian, 1 little-endian, 2 the machine's (little-endian).
vesk_string *string_to_unicode(vesk_string *s, int byte_order);
// A leading byte-order mark decides the order and is dropped; orders below 0
// read as 0.
vesk_string *unicode_to_string(vesk_string *s, int byte_order);
// s with every character that is no Unicode scalar value (below 0, above
// 0x10FFFF, or a surrogate) replaced by U+FFFD; s itself (a new reference)
// when every character is one. The second argument is not used.
vesk_string *string_filter_non_unicode(vesk_string *s, int);
}
