// Compact type strings: the byte encoding of a type that native code hands
// to the registration functions and that the literal types are made from.
//
// A string encodes exactly one type, read from its first byte. Value kinds
// 0 to 15 are written as the kind XOR 8, every other kind as its own number;
// 0x12 is the full int and 0xEF a string with a character range. Numbers
// are 32-bit big-endian. What follows each code:
//   0x00 array, 0x02 multiset, 0x05 program, 0x07 type, 0xFD not: one type
//   0x01 mapping, 0x11 many, 0xF0 ring, 0xF4 tuple, 0xFE and, 0xFF or: two
//     types, the first becoming the car
//   0x03 object: a byte, 1 "is" or 0 "implements", then the program id
//   0x04 function: the argument types, 0x11, the type of further arguments
//     (0x10 for none), then the return type
//   0x06 string: nothing (all characters); 0xEF string: the range type
//   0x08 int: smallest and largest value ((0, 0) is zero)
//   0x09 float, 0x0E zero, 0x10 void, 0x12 int, 0x30-0x39 markers,
//     0xF7 unknown, 0xFB mixed: nothing
//   0xEE attribute, 0xF1 name: a width byte (low two bits the character
//     width shift; 4 set: least significant byte first), the characters up
//     to and including a zero character, then the type
//   0xF5 assign: the marker character '0' to '9', then the type
// Malformed strings (an unknown code, a bad width byte or marker, or bytes
// that end inside the encoding) are fatal: registrations pass constants.
#pragma once

#include <cstddef>

struct vesk_type;
struct vesk_string;

extern "C" {
// Decodes the type starting at cursor, reading no byte at or after limit,
// pushes it on the type stack and stores the position after it in *end.
void low_make_vesk_type(const char *cursor, const char *limit, const char **end);
// The type encoded by the first bytes of the length given, as a new
// reference. A type that uses or assigns markers, or an and or or whose car
// is a function type, comes wrapped in scope(0, ...).
vesk_type *type_from_compact_string(const char *bytes, size_t length);

// Appends the encoding of t to the global buffer. Raises
// "low_type_to_string(): Unsupported node: %d\n" for a kind the encoding
// lacks (unknown) and for a signature that does not end in a many node.
void low_type_to_string(const vesk_type *t);
// The encoding as an 8-bit shared string (new reference). Raises as
// low_type_to_string does, before the global buffer is touched.
vesk_string *type_to_string(const vesk_type *t);
}
