// The introsort that every sort of the system uses: a quicksort on the
// middle element that hands a range to heap sort once its depth budget runs
// out, so that it never takes more than O(n log n) comparisons, and that
// recurses only into the smaller part, so that its depth stays about log2 n.
// It needs no memory beyond its recursion.
//
// The elements are positions in a range; the caller's Ops says how to
// compare and swap two of them:
//   int ops.compare(ptrdiff_t a, ptrdiff_t b)  negative, 0 or positive when
//                                              a sorts before, with or after b
//   void ops.swap(ptrdiff_t a, ptrdiff_t b)    never called with a == b
// The comparison may be inconsistent (or raise): the sort still ends, and
// the elements stay a permutation of what they were. Elements that compare
// 0 end in no particular order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>


namespace introsort_detail {
template <class Ops> void sift_down(Ops &ops, ptrdiff_t lo, ptrdiff_t k, ptrdiff_t size) {
    for (;;) {
        ptrdiff_t child = 2 * k + 1;
        if (child >= size) return;
        // The right child, unless the left one compares greater.
        if (child + 1 < size && ops.compare(lo + child, lo + child + 1) <= 0) child++;
        if (ops.compare(lo + k, lo + child) > 0) return;
        ops.swap(lo + k, lo + child);
        k = child;
    }
}

template <class Ops> void heap_sort(Ops &ops, ptrdiff_t lo, ptrdiff_t hi) {
    const ptrdiff_t n = hi - lo + 1;
    for (ptrdiff_t k = (n - 2) / 2; k >= 0; k--) sift_down(ops, lo, k, n);
    for (ptrdiff_t last = n - 1; last > 0; last--) {
        ops.swap(lo, lo + last);
        sift_down(ops, lo, 0, last);
    }
}
} // namespace introsort_detail

// The depth budget for a range whose ends lie span apart (n - 1 for n
// elements): 2 * floor(log2 span), span taken as at most 2^32 - 1.
inline int introsort_budget(size_t span) {
    uint32_t n = span > UINT32_MAX ? UINT32_MAX : uint32_t(span);
    return n ? 2 * (std::bit_width(n) - 1) : 0;
}

// Sorts the inclusive range [lo, hi].
template <class Ops> void introsort(Ops &ops, ptrdiff_t lo, ptrdiff_t hi, int budget) {
    while (lo < hi) {
        if (hi - lo == 1) {
            if (ops.compare(lo, hi) > 0) ops.swap(lo, hi);
            return;
        }
        if (--budget <= 0) {
            introsort_detail::heap_sort(ops, lo, hi);
            return;
        }
        // The middle element is the pivot, kept at lo while the rest is
        // partitioned. Both scans stop at elements equal to the pivot, so
        // that runs of equal elements split evenly.
        ops.swap(lo + (hi - lo) / 2, lo);
        ptrdiff_t i = lo, j = hi + 1;
        for (;;) {
            while (++i <= hi && ops.compare(i, lo) < 0) {
            }
            while (--j > lo && ops.compare(lo, j) < 0) {
            }
            if (i >= j) break;
            ops.swap(i, j);
        }
        if (j != lo) ops.swap(lo, j);
        if (j - lo < hi - j) {
            introsort(ops, lo, j - 1, budget);
            lo = j + 1;
        } else {
            introsort(ops, j + 1, hi, budget);
            hi = j - 1;
        }
    }
}
