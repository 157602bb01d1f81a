// Arrays as multisets of values: difference, intersection, union and
// symmetric difference through one merge of the operands sorted by the set
// order, concatenation that reuses an unshared operand, and the element-wise
// equality behind the script function equal.
//
// A set operation is steered by an operation word of three 4-bit groups,
// chosen by the set order of the current elements x of a and y of b: bits 8
// to 11 when x sorts first, 4 to 7 when they are equal, 0 to 3 otherwise
// (ORDER_UNORDERED included). In a group, 1 takes x, 2 steps past x, 4 takes
// y and 8 steps past y (x is taken before y). Bit 0x100 also takes a's
// elements left over when b runs out, bit 4 b's left over when a runs out.
//
// A result list is a heap block of INT_TYPE (free it with dlfree): the count
// of entries, then the entries; an entry e >= 0 names element e of a, e < 0
// names element ~e of b.
//
// Results of subtract_arrays, subtract_one_value and add_arrays may be an
// operand (with a reference added, or taken over as add_arrays says); the
// arguments' references stay with the caller.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct comparison_chain;

constexpr INT_TYPE SET_OP_DIFFERENCE = 0x328;     // a's elements not in b
constexpr INT_TYPE SET_OP_INTERSECTION = 0x2b8;   // a's elements that are in b
constexpr INT_TYPE SET_OP_INTERSECTION_B = 0x2e8; // b's elements that are in a
constexpr INT_TYPE SET_OP_UNION = 0x3bc;
constexpr INT_TYPE SET_OP_SYMMETRIC_DIFFERENCE = 0x3ac;

extern "C" {
// The result list of merging two arrays sorted by the set order. A word
// with a group that steps past neither element, or that takes an element
// without stepping past it, is fatal.
INT_TYPE *merge_sorted_arrays(array *a, array *b, INT_TYPE word);
// A new array of copies of the elements the result list names, in its order.
array *array_zip(array *a, array *b, const INT_TYPE *list);
// The set operation of the word on two arrays in any order: the chosen
// elements of a in a's order, then those of b in b's order.
array *merge_array_with_order(array *a, array *b, INT_TYPE word);

// a - b: a without the elements that the set order puts level with one in
// b, whatever b's length.
array *subtract_arrays(array *a, array *b);
// a without the elements equal (is_eq) to the value; a false value (0, or
// an object or function that tests false) removes every false element.
// An unshared a is changed in place.
array *subtract_one_value(array *a, const svalue *value);
// a & b: a's elements that occur in b.
array *and_arrays(array *a, array *b);
// The concatenation of the n arrays in consecutive value slots. An operand
// that the result takes over has its slot's tag set to T_FREE; the caller
// releases the slots afterwards, skipping those.
array *add_arrays(svalue *slots, INT_TYPE n);
// 1 when the arrays are equal element by element under low_is_equal (a
// pair already on the chain counts as equal), else 0.
int array_equal_p(array *a, array *b, const comparison_chain *chain);
}
