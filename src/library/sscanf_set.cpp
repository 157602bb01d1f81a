/*
 * Parses the text of a scan set into a 256-entry table plus a sorted list of wide ranges, and
 * answers membership questions on the result. read_sscanf_set walks the text once and passes
 * members to add_members, which splits them between table and list. The list is then sorted and
 * checked for overlap, because sscanf_set_matches finds wide characters by binary search. After a
 * successful read the set owns the list until free_sscanf_set; a failed read releases it itself.
 */
#include "library/sscanf_set.h"

#include <algorithm>
#include <cstring>

#include "base/heap.h"
#include "base/vesk_memory.h"
#include "strings/stralloc.h"

namespace {

// The growing list of wide ranges while a set is read.
struct range_list {
    // Allocated by read_sscanf_set at its largest possible size, so add_wide appends without a
    // capacity check.
    sscanf_range *items;
    ptrdiff_t count;
};

// Adds [low, high] for characters outside the table. A single character
// one above the end of the latest range extends it; so does a range that
// starts within the latest range or right after it (a range starts at the
// latest single member, which is in the latest range).
void add_wide(range_list *list, INT_TYPE low, INT_TYPE high, bool single) {
    if (list->count) {
        sscanf_range *latest = &list->items[list->count - 1];
        bool adjacent = latest->high != MAX_INT_TYPE && latest->high + 1 == low;
        // A repeated wide single is not merged: 0x100 given twice makes two equal ranges, which
        // the overlap check later rejects. In 0x100-0x105 the single 0x100 comes first and the
        // range then widens it.
        if (single ? adjacent : (adjacent || (low >= latest->low && low <= latest->high))) {
            if (high > latest->high) latest->high = high;
            return;
        }
    }
    list->items[list->count++] = {low, high};
}

// Adds [low, high] (low <= high): the part from 0 to 255 to the table, a
// part below 0 and a part above 255 as ranges.
void add_members(sscanf_set *set, range_list *list, INT_TYPE low, INT_TYPE high, bool single) {
    // For example, -5 to 300 becomes the range -5 to -1, the whole table, and the range 256 to
    // 300.
    if (low < 0) add_wide(list, low, std::min<INT_TYPE>(high, -1), single);
    for (INT_TYPE c = std::max<INT_TYPE>(low, 0); c <= std::min<INT_TYPE>(high, 255); c++) set->table[c] = true;
    if (high > 255) add_wide(list, std::max<INT_TYPE>(low, 256), high, single);
}

template <class F> INT_TYPE code(F c) { return INT_TYPE(c); }

} // namespace

template <class F>
const char *read_sscanf_set(const F *format, ptrdiff_t start, ptrdiff_t length, int flags,
                            sscanf_set *set, ptrdiff_t *close, INT_TYPE inverted[2]) {
    set->negated = false;
    memset(set->table, 0, sizeof set->table);
    set->ranges = nullptr;
    set->range_count = 0;
    // Every wide member makes at most two ranges.
    range_list list = {nullptr, 0};
    if (sizeof(F) > 1) list.items = static_cast<sscanf_range *>(debug_xalloc(sizeof(sscanf_range) * size_t(2 * (length - start) + 2)));
    const char *error = nullptr;
    ptrdiff_t p = start;
    // Replaced before use: a leading '-' is taken as a member below, so a '-' met in the loop has
    // a real start.
    INT_TYPE last = 0;
    bool first_done = false;
    if (p < length && format[p] == '^') {
        // "[^-z]" is thus the range '^' to 'z', while "[^-]" matches all but '-'.
        if (!(flags & SSCANF_COMPAT_SETS) && p + 2 < length && format[p + 1] == '-' && format[p + 2] != ']') {
            // '^' starts a range.
            last = '^';
            add_members(set, &list, last, last, true);
            p++;
            first_done = true;
        } else {
            set->negated = true;
            if (++p == length) {
                error = "Unterminated negated sscanf set.\n";
                goto done;
            }
        }
    }
    // In first place, also after a negating '^', these two are plain members: "[]a]" holds ']' and
    // 'a'.
    if (!first_done && p < length && (format[p] == ']' || format[p] == '-')) {
        last = code(format[p]);
        add_members(set, &list, last, last, true);
        if (++p == length) {
            error = "Empty sscanf range.\n";
            goto done;
        }
    }
    for (;;) {
        if (p >= length) {
            error = "Unterminated sscanf set.\n";
            goto done;
        }
        INT_TYPE c = code(format[p]);
        if (c == ']') {
            *close = p;
            break;
        }
        if (c == '-') {
            if (p + 1 == length) {
                error = "Unterminated sscanf range.\n";
                goto done;
            }
            INT_TYPE high = code(format[p + 1]);
            if (high == ']') {
                add_members(set, &list, '-', '-', true);
                *close = p + 1;
                break;
            }
            if (high < last) {
                inverted[0] = last;
                inverted[1] = high;
                error = "Inverted sscanf range [%c-%c].\n";
                goto done;
            }
            // last keeps the start of the range, so "a-c-e" adds a to c and then a to e.
            add_members(set, &list, last, high, false);
            p += 2;
            continue;
        }
        last = c;
        add_members(set, &list, c, c, true);
        p++;
    }
    if constexpr (sizeof(F) > 1) {
        if (list.count) {
            std::sort(list.items, list.items + list.count,
                      [](const sscanf_range &a, const sscanf_range &b) { return a.low < b.low; });
            // With the list sorted by low, comparing neighbours is enough to find an overlap.
            for (ptrdiff_t i = 1; i < list.count; i++)
                if (list.items[i].low <= list.items[i - 1].high) {
                    error = "Overlapping ranges in sscanf not supported.\n";
                    goto done;
                }
            // Ownership moves to the set here, so this return must bypass the release at done.
            set->ranges = list.items;
            set->range_count = list.count;
            return nullptr;
        }
    }
// Also reached on success when there are no wide members; error is then null.
done:
    if (list.items) dlfree(list.items);
    return error;
}

template const char *read_sscanf_set(const p_wchar0 *, ptrdiff_t, ptrdiff_t, int, sscanf_set *, ptrdiff_t *, INT_TYPE[2]);
template const char *read_sscanf_set(const p_wchar1 *, ptrdiff_t, ptrdiff_t, int, sscanf_set *, ptrdiff_t *, INT_TYPE[2]);
template const char *read_sscanf_set(const p_wchar2 *, ptrdiff_t, ptrdiff_t, int, sscanf_set *, ptrdiff_t *, INT_TYPE[2]);

void free_sscanf_set(sscanf_set *set) {
    if (set->ranges) dlfree(set->ranges);
    set->ranges = nullptr;
    set->range_count = 0;
}

bool sscanf_set_matches(const sscanf_set *set, INT_TYPE ch) {
    bool member;
    if (ch >= 0 && ch <= 255) {
        member = set->table[ch];
    } else {
        const sscanf_range *end = set->ranges + set->range_count;
        // Finds the first range starting above ch; only the one before it can hold ch. With ranges
        // 0x100-0x10f and 0x200-0x20f, 0x180 selects the first and fails its high bound.
        const sscanf_range *r = std::upper_bound(static_cast<const sscanf_range *>(set->ranges), end, ch,
                                                 [](INT_TYPE c, const sscanf_range &x) { return c < x.low; });
        member = r != set->ranges && ch <= r[-1].high;
    }
    return member != set->negated;
}
