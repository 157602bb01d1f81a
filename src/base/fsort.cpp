#include "base/fsort.h"

#include <cstdint>
#include <cstring>

#include "base/introsort_internal.h"
#include "base/vesk_memory.h"

namespace {
struct unit128 {
    uint64_t w[2];
};

// Records that move as one unit of their own size (copied as bytes, so
// that any record type may be sorted).
template <class Unit> struct unit_records {
    char *base;
    fsort_compare cmp;
    char *at(ptrdiff_t i) { return base + size_t(i) * sizeof(Unit); }
    int compare(ptrdiff_t a, ptrdiff_t b) { return cmp(at(a), at(b)); }
    void swap(ptrdiff_t a, ptrdiff_t b) {
        Unit x, y;
        memcpy(&x, at(a), sizeof(Unit));
        memcpy(&y, at(b), sizeof(Unit));
        memcpy(at(a), &y, sizeof(Unit));
        memcpy(at(b), &x, sizeof(Unit));
    }
};

// Records of any size and alignment, exchanged in bounded chunks so that no
// record size can exhaust the native stack.
struct byte_records {
    char *base;
    size_t size;
    fsort_compare cmp;
    char *at(ptrdiff_t i) { return base + size_t(i) * size; }
    int compare(ptrdiff_t a, ptrdiff_t b) { return cmp(at(a), at(b)); }
    void swap(ptrdiff_t a, ptrdiff_t b) { memswap(size, at(a), at(b)); }
};

template <class Unit> bool sort_units(void *base, ptrdiff_t n, size_t size, fsort_compare cmp) {
    if (size != sizeof(Unit) || reinterpret_cast<uintptr_t>(base) % sizeof(Unit)) return false;
    unit_records<Unit> records{static_cast<char *>(base), cmp};
    introsort(records, 0, n - 1, introsort_budget(size_t(n - 1)));
    return true;
}
} // namespace

extern "C" {

void fsort(void *base, ptrdiff_t n, size_t size, fsort_compare cmp) {
    if (n < 2 || !size) return;
    if (sort_units<uint8_t>(base, n, size, cmp) || sort_units<uint16_t>(base, n, size, cmp) ||
        sort_units<uint32_t>(base, n, size, cmp) || sort_units<uint64_t>(base, n, size, cmp) ||
        sort_units<unit128>(base, n, size, cmp))
        return;
    // The budget of the general form counts the bytes between the first and
    // the last record.
    byte_records records{static_cast<char *>(base), size, cmp};
    introsort(records, 0, n - 1, introsort_budget(size_t(n - 1) * size));
}
}
