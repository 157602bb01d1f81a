// Union and intersection of types.
//
// A union has one canonical form: a right-leaning chain
// or(e1, or(e2, ... or(en-1, en))) whose alternatives are no or nodes, are
// all different, come in a fixed order and are merged where their kinds
// allow (int ranges, arrays, multisets, mappings, strings, objects). So equal
// unions are one node whatever order they were built in.
//
// Order of alternatives: by the kind XOR 0x30 (markers, void, many, int,
// float, zero, array, mapping, multiset, object, function, program, string,
// type, ring, name, scope, tuple, assign, unknown, mixed, not, and, or,
// attribute); within a kind, ints by smallest value and then by largest
// (a range whose largest value is below its smallest is empty but stays an
// alternative), arrays and multisets by the element's kind, mappings by the
// index's and then the value's kind, objects by program id, and otherwise by
// creation serial.
#pragma once

#include "values/svalue.h"

struct vesk_type;

// Zero modes of a union.
enum : int {
    UNION_KEEPS_ZERO = 0, // zero is an alternative like any other
    // zero | T is T, and in merged int ranges a smallest value of 1 and a
    // largest value of -1 count as 0.
    UNION_ABSORBS_ZERO = 1,
    // As UNION_ABSORBS_ZERO; merged int ranges are also widened as a bitwise
    // or of their values would be: bounds are taken to reach 0, the largest
    // value is the or of the largest values and, when both smallest values
    // are negative, the smallest value is their and.
    UNION_BITWISE = 3,
};

extern "C" {
// The union as a new type; the zero mode is at least UNION_ABSORBS_ZERO.
// A null argument stands for no type: or_types(a, null) is a, and two nulls
// give void.
vesk_type *or_types(vesk_type *a, vesk_type *b, int zero_mode);
// Pushes the union onto the type stack, with the zero mode as given
// (push_type with or uses UNION_KEEPS_ZERO).
void push_or_of_types(vesk_type *a, vesk_type *b, int zero_mode);

// The intersection as a new type. Null and void give void, zero gives zero,
// mixed gives the other operand; an attribute gives way to the type it
// marks; ints, floats, strings and scopes intersect
// directly; otherwise the result is the union of zero, the intersections of
// the int, float and string alternatives, and the and of the remaining
// alternatives of both operands.
vesk_type *and_types(vesk_type *a, vesk_type *b);
void push_and_of_types(vesk_type *a, vesk_type *b);

// Pushes the type of the values whose kinds a type_field holds (zero for no
// kind, mixed for all of them, else zero or'ed with a general type per kind).
// Needs the literal types.
void push_type_of_type_field(type_field bits);
}
