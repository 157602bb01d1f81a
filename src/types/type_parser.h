// The parser of type texts in the language's own syntax, for the
// registrations that take a type as text and for the script built-in that
// parses a type. Problems are compile errors (compiler_messages.h) and the
// parse goes on: mixed stands in for each part that fails, so the result is
// always one type.
//
// Loosest first: "|" alternatives; "&" (grouping to the right); a postfix
// "*" for array; a prefix "!" for not, or a parenthesised type; then a word:
// a marker digit (with "=" and a type: the marker assigned that type),
// array(T), multiset(T), mapping(K:V), function(A, B, R ...: T) (":" at once
// for no arguments; bare: every function), float, int(min..max),
// string(min..max) (either bound may be left out; numbers in C notation),
// mixed, void, zero, unknown, object(is ID), object(implements ID),
// object(this_program), program, type, tuple(A, B),
// __attribute__("name", T) and __deprecated__(T). Without their
// parentheses array, multiset, mapping, object and tuple are of mixed, and
// __attribute__ is mixed.
#pragma once

struct vesk_type;

extern "C" {
// The type the text denotes (a new reference); a null text reads as empty.
vesk_type *parse_type(const char *text);
}
