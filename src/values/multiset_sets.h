// Multisets combined element by element: the binary operators -, &, | and ^,
// the addition of several multisets, and the deep equality behind equal.
//
// merge_multisets walks both operands once from their largest elements down,
// under a mode word of three 4-bit groups chosen by the set order of the
// current elements x of a and y of b (elements that compare 0 are equal
// here; is_eq is not asked): bits 8 to 11 when x sorts after y, 4 to 7 when
// they are equal, 0 to 3 when x sorts before y. In a group, 1 takes x, 2
// skips x, 4 takes y and 8 skips y; with both 1 and 4, y is taken first and
// x is compared again. Bit 0x100 keeps a's elements left when b runs out,
// bit 4 b's elements left when a runs out. With duplicates, equal elements
// are matched one for one from the top: (< 1, 1 >) - (< 1 >) is empty.
//
// MULTISET_MERGE_IN_PLACE makes a itself the result: its kept elements keep
// their nodes, and while node references are outstanding on a the elements
// it drops become deleted nodes, so iterators on a stay valid. When the
// comparisons may call objects' methods and a has no node references, a
// instead takes a merged block at the end, so that script code never sees
// it half merged.
//
// The merge is by the set order only: a result that would have an order
// function raises MULTISET_ORDERED_MERGE_ERROR (unless one of the trivial
// cases answers). An operand b ordered otherwise than a is re-sorted first,
// in a temporary copy. Elements that hold destructed values never reach the
// result. A comparison method that raises leaves every operand consistent
// and no reference behind; in place, a keeps its elements (what was merged
// so far and the elements not yet reached, when it has node references).
#pragma once

#include "values/array_sets.h"
#include "values/svalue.h"

struct comparison_chain;
struct multiset;

constexpr INT_TYPE MULTISET_MERGE_IN_PLACE = 0x2000;
// Every element of both, added into a in place.
constexpr INT_TYPE MULTISET_MERGE_ADD = 0x23fc;

constexpr const char MULTISET_ORDERED_MERGE_ERROR[] =
    "Set operations on multisets with an order function are not supported.\n";

extern "C" {
// The operators use the words of the array set operations:
// SET_OP_DIFFERENCE (-) a's elements equal to none of b; SET_OP_INTERSECTION_B
// (&) for each element of b equal to one of a, b's element; SET_OP_UNION (|)
// a's elements and those of b equal to none of a; SET_OP_SYMMETRIC_DIFFERENCE
// (^) the elements of either equal to none of the other.
// The result: a itself in place (its reference stays with the caller), else
// a new multiset (refs 1) with a's flags and order function. The arguments'
// references stay with the caller.
multiset *merge_multisets(multiset *a, multiset *b, INT_TYPE mode);
// The result for an empty operand or a merge of a multiset with itself, or
// null when the general merge must run.
multiset *merge_multisets_trivial(multiset *a, multiset *b, INT_TYPE mode);
// A new multiset holding every element of the n multisets in consecutive
// value slots; without flags, with the first multiset's order function.
multiset *add_multisets(svalue *slots, INT_TYPE n);

// 1 when the multisets are equal element by element in order under
// low_is_equal (a pair already on the chain counts as equal), else 0. Weak
// multisets, and multisets with different order functions, are never equal.
int multiset_equal_p(multiset *a, multiset *b, const comparison_chain *chain);
}
