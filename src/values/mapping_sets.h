// Mappings combined by their keys: the binary operators -, &, | and ^ of two
// mappings, - and & of a mapping and an array of keys, and + of several
// mappings. Which entry (key and value) survives is what these define; the
// order of the result's entries is the mapping's own.
//
// The operation words are those of the array set operations (array_sets.h).
// The four operator words are served by hashing, starting from a shared or
// reused copy of one operand; any other word merges the operands' keys
// sorted by the set order. "A copy of x" below is reuse_or_copy_mapping (x).
//
// The arguments' references stay with the caller; each result is one new
// reference. A `== method that raises during a merge leaves the operands
// unchanged, except an operand reused as the result, which keeps the changes
// made so far (it had no other holder).
#pragma once

#include "values/svalue.h"

struct array;
struct mapping;

extern "C" {
// SET_OP_INTERSECTION_B (&): b's entries whose keys are in a.
// SET_OP_DIFFERENCE (-): a's entries whose keys are not in b.
// SET_OP_SYMMETRIC_DIFFERENCE (^): the entries whose keys are in only one.
// SET_OP_UNION (|): every key, b's entry winning where both have the key.
// Mappings that share a block count as having the same keys.
mapping *merge_mappings(mapping *a, mapping *b, INT_TYPE word);
// The entries of m whose keys are in (SET_OP_INTERSECTION_B) or not in
// (SET_OP_DIFFERENCE) the key array, which is sorted by the set order; each
// surviving entry keeps m's own key and value. Another word is fatal
// ("merge_mapping_array on other than AND or SUB\n").
mapping *merge_mapping_array_ordered(mapping *m, array *keys, INT_TYPE word);
// The same for a key array in any order.
mapping *merge_mapping_array_unordered(mapping *m, array *keys, INT_TYPE word);
// The union of the n mappings in consecutive value slots, a later operand's
// entry winning for an equal key. The first non-empty operand itself is the
// result when it has no other holder, no hard links and no weak flag.
mapping *add_mappings(svalue *slots, INT_TYPE n);

// The += of a mapping literal on a place: the n stack entries are the
// place's lvalue pair, a slot, and n - 3 values taken as key, value pairs.
// A mapping that only the place and the slot hold, in a place whose
// assignment runs no indexing methods, gets the pairs in place; otherwise
// the place gets the sum of its value and the pairs' mapping. Either way a
// later pair wins for an equal key, as in aggregate_mapping. The n entries
// are replaced by the place's new value. Raises "Uneven number of arguments
// to aggregate_mapping.\n" for an odd number of values.
void append_mapping_in_place(INT_TYPE n);
}
