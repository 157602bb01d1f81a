// Arrays as text and back: the printed form of an array, splitting a string
// at a delimiter into an array of strings and joining such an array again,
// splitting and joining arrays at a delimiter array, reversing a range and
// replacing equal elements.
#pragma once

#include "base/global.h"

struct array;
struct comparison_chain;
struct svalue;
struct vesk_string;

extern "C" {
// Appends the description of a to the global buffer: "({ })" when empty;
// "@N" when a is already on the chain of containers being described, N its
// depth there (the innermost enclosing one is 0); otherwise a header with
// the element count, then each element on its own line, indent + 2 spaces
// in and described with indent + 2, and the closing "})" indent - 2 spaces in.
void describe_array(array *a, const comparison_chain *chain, int indent);

// The string split at every non-overlapping occurrence of the delimiter, as
// an array of strings (n delimiters give n + 1 strings, empty ones
// included); an empty delimiter gives one string per character.
array *explode(vesk_string *str, vesk_string *delimiter);
// The strings of the array joined with the delimiter between them; integer
// 0 elements are skipped, any other element raises "Array element %d is not
// a string\n". A single string is returned itself. New reference.
vesk_string *implode(array *a, vesk_string *delimiter);

// The array split at every non-overlapping run of elements equal (is_eq) to
// the delimiter's, as an array of arrays; an empty delimiter gives one
// single-element array per element.
array *explode_array(array *a, array *delimiter);
// The element arrays joined with copies of the delimiter's elements between
// them; raises "Implode array contains non-arrays.\n" for another element.
// An empty array is returned itself.
array *implode_array(array *a, array *delimiter);

// a with the range [start, end] (end cut to the last element, a negative
// start read as 0) reversed: a itself, reversed in place, when it is
// unshared, else a new array. Without such a range, a itself. One new
// reference either way.
array *reverse_array(array *a, INT_TYPE start, INT_TYPE end);
// Replaces every element that is_eq from by to (a reference to a destructed
// object in to is stored as the destructed zero).
void array_replace_in_place(array *a, const svalue *from, const svalue *to);
}
