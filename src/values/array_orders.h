// The three orders of values (set, switch and alpha), each a three-way
// comparison: negative when the first value goes first, 0 when the two are
// equal in that order, positive when the first goes last. Objects take part
// through their `<, `> and `== methods. Also the sorts of arrays by these
// orders, the ordered lookup of switch and the application of permutations.
//
// Permutations are heap blocks of element numbers; free them with dlfree.
// Where an order is by identity, strings compare by their characters,
// arrays, mappings, multisets and types by creation serial, programs by id,
// objects by program id and creation serial, native functions by name.
#pragma once

#include <cstdint>

#include "values/svalue.h"

// Objects were asked through their methods and none answered true. Sorts
// take it as "after", the stable sort as a tie.
constexpr int32_t ORDER_UNORDERED = 0x40000000;
// Neither value is an object with `< or `>; only order_by_methods gives it.
constexpr int32_t ORDER_NO_METHODS = int32_t(0xc0000000u);

extern "C" {
typedef int svalue_order(const svalue *a, const svalue *b);

// Asks a's `<, `> and `== (in that order, `== only when a has one of the
// others), then b's the other way round: -1, 0 or 1 from the first method
// that answers true, else ORDER_UNORDERED when one of them had `< or `>,
// else ORDER_NO_METHODS. Destructed objects have no methods.
int order_by_methods(const svalue *a, const svalue *b);
// Two objects, or two functions: destructed ones last; native functions
// after the functions of objects; functions by program, then by function;
// objects by their methods, else by program and creation order.
int object_order(const svalue *a, const svalue *b);

// Different kinds by kind number (asking the methods when one is an
// object); integers and floats by value (NaN equals every float); objects
// and functions by object_order; everything else by identity.
int set_svalue_compare(const svalue *a, const svalue *b);
// As the set order, but different kinds never ask methods and strings
// compare by their characters.
int switch_svalue_compare(const svalue *a, const svalue *b);
// As the set order, but strings compare by their characters, and arrays and
// multisets by their first elements (an empty one first). Raises "C stack
// overflow.\n" when nested containers go deeper than the native stack
// allows.
int alpha_svalue_compare(const svalue *a, const svalue *b);

// The permutation that sorts the array by the order (position i holds the
// number of the element that sorts i-th; equal elements keep their order),
// or null for an empty array. Freed if a comparison raises.
INT_TYPE *get_order_by(array *a, svalue_order *order);
INT_TYPE *get_set_order(array *a);
INT_TYPE *get_switch_order(array *a);
INT_TYPE *get_alpha_order(array *a);

// Sorts the elements in place by the alpha order; equal elements end in no
// particular order.
void sort_array_destructively(array *a);
// Sorts the elements in place by the alpha order, keeping equal (and
// unordered) elements in their order; returns the permutation (position i
// holds the starting position of the element now at i), null for an empty
// array.
INT_TYPE *stable_sort_array_destructively(array *a);

// The element number of the key in an array sorted by the switch order, or
// ~(the position it would be inserted at).
INT_TYPE switch_lookup(array *a, const svalue *key);

// Permutes the elements in place so that element i becomes the old element
// permutation[i]; returns the array.
array *order_array(array *a, const INT_TYPE *permutation);
// A new array whose element i is a copy of element permutation[i].
array *reorder_and_copy_array(array *a, const INT_TYPE *permutation);
}
