// Sequence algorithms of the Builtin module: diff and its comparison table
// and longest common subsequences, the longest non-decreasing subsequence,
// and packing sets of indices into one row.
#pragma once

extern "C" {
// diff_compare_table(a, b): for each element of a, the ascending positions
// in b of the values equal to it as mapping keys (one array shared between
// equal values), or the empty array.
void f_diff_compare_table(int args);
// diff_longest_sequence(a, b) and diff_dyn_longest_sequence(a, b): the
// ascending positions in b of a longest common subsequence; the first by
// the threshold method, the second by dynamic programming. Both give
// sequences of the same length, not always at the same positions.
void f_diff_longest_sequence(int args);
void f_diff_dyn_longest_sequence(int args);
// diff(a, b): ({ a_parts, b_parts }), two arrays of equal length whose
// entries alternate between differing runs and common runs (a common run is
// one array held by both lists).
void f_diff(int args);
// longest_ordered_sequence(a): the ascending indices of a longest
// non-decreasing subsequence under `<`.
void f_longest_ordered_sequence(int args);
// interleave_array(mappings): an offset per mapping of integer indices so
// that the shifted index sets do not overlap; -1 for an empty mapping.
void f_interleave_array(int args);
}
