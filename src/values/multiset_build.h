// Multisets made or remade as a whole: building one from an array, giving
// one another order function (which re-sorts it), the deep copy behind
// copy_value, and the arrays of a range of elements.
//
// Order functions may run script code that throws; partial blocks and the
// references taken are then released, and a multiset being re-sorted keeps
// its old block.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct array;
struct mapping;
struct multiset;

extern "C" {
// A new multiset (refs 1) of the array's elements in the order of the order
// function (null or an integer for the set order); equal elements stay in
// array order, and elements holding destructed values are left out. The
// block has room for 4 more elements (none when the array is empty).
multiset *multiset_from_array(const svalue *cmp_less, array *a);
multiset *mkmultiset(array *a);
// aggregate_multiset: replaces the top n values of the stack by a multiset
// of them.
void f_aggregate_multiset(INT_TYPE n);

// Re-sorts the multiset by the order function (null or an integer for the
// set order); nothing when it already has that one. Node indices stay valid.
// When script code changes the multiset during the re-sort, it starts over.
void multiset_set_order(multiset *m, const svalue *cmp_less);

// A deep copy (refs 1) with m's flags and order function, recorded in the
// seen mapping (when given) before any element is copied; a multiset whose
// elements can hold no references shares m's block.
multiset *multiset_deep_copy(multiset *m, mapping *done);

// The elements from the node index first to the node index last, in order,
// as an array; -1 stands for the first (last) element, and a deleted node
// for the next (previous) live element. A range that ends before it starts
// gives the empty array. multiset_range_values gives as many integer 1s.
array *multiset_range_indices(int32_t first, multiset *m, int32_t last);
array *multiset_range_values(int32_t first, multiset *m, int32_t last);
// The whole multiset.
array *multiset_index_array(multiset *m);
array *multiset_value_array(multiset *m);
}
