#include "library/case_mapping.h"

#include <cstdint>

#include "program/module_support.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

namespace {

// A row governs the codes from its start up to the next row's start; the
// modes are described in tools/case_ranges/gen_case_ranges.cpp.
struct case_range {
    int32_t start;
    uint16_t mode;
    int16_t d;
};

constexpr case_range case_ranges[] = {
#include "library/case_ranges.inc"
};
constexpr ptrdiff_t num_case_ranges = sizeof case_ranges / sizeof case_ranges[0];

// The rows that start below 256, which are all that bytes need.
constexpr ptrdiff_t count_8bit_ranges() {
    ptrdiff_t n = 0;
    while (case_ranges[n].start < 256) n++;
    return n;
}
constexpr ptrdiff_t num_8bit_ranges = count_8bit_ranges();

constexpr int32_t LAST_MAPPED = 0xEFFFF;

// The last row at or below k among the first n rows, by bisection,
// remembered in *last so that the next code of the same range needs no
// search. The remembered rows are shared by all threads, which run these
// functions under the interpreter lock.
const case_range &find_range(INT_TYPE k, ptrdiff_t n, ptrdiff_t *last) {
    ptrdiff_t at = *last;
    if (case_ranges[at].start <= k && (at + 1 >= n || case_ranges[at + 1].start > k)) return case_ranges[at];
    ptrdiff_t lo = 0, hi = n;
    while (hi > lo + 1) {
        ptrdiff_t mid = (lo + hi) / 2;
        if (case_ranges[mid].start < k) lo = mid;
        else if (case_ranges[mid].start == k) {
            lo = mid;
            break;
        } else hi = mid;
    }
    *last = lo;
    return case_ranges[lo];
}

ptrdiff_t last_wide_range, last_8bit_range;

INT_TYPE lower_by_range(const case_range &r, INT_TYPE k) {
    INT_TYPE d = r.d;
    switch (r.mode) {
        case 1: return k + d;
        case 3: return k | d;
        case 4: return d + ((k - d) | d);
        case 5: return d >= 1 ? k + d + 32767 : k + d - 32768;
        default: return k;
    }
}

INT_TYPE upper_by_range(const case_range &r, INT_TYPE k) {
    INT_TYPE d = r.d;
    switch (r.mode) {
        case 2: return k - d;
        case 3: return k & ~d;
        case 4: return d + ((k - d) & ~d);
        case 6: return d >= 1 ? k - d - 32767 : k - d + 32768;
        default: return k;
    }
}

INT_TYPE lower_byte(INT_TYPE k) {
    if (k >= 'A' && k <= 'Z') return k + 32;
    if (k <= 180) return k;
    return lower_by_range(find_range(k, num_8bit_ranges, &last_8bit_range), k);
}

INT_TYPE upper_byte(INT_TYPE k) {
    if (k >= 'a' && k <= 'z') return k - 32;
    if (k <= 180) return k;
    return upper_by_range(find_range(k, num_8bit_ranges, &last_8bit_range), k);
}

// The string with each character mapped, at the narrowest width that holds
// the results.
vesk_string *map_string(vesk_string *s, INT_TYPE (*map)(INT_TYPE)) {
    CHARSPAN from = string_charspan(s);
    int shift = s->size_shift;
    for (;;) {
        vesk_string *r = debug_begin_wide_shared_string(s->len, shift);
        CHARSPAN to = string_charspan(r);
        INT_TYPE limit = shift == 0 ? 0xff : shift == 1 ? 0xffff : MAX_INT_TYPE;
        ptrdiff_t i = 0;
        for (; i < s->len; i++) {
            INT_TYPE c = map(index_charspan(from, i));
            if (c < 0 ? shift < 2 : c > limit) break;
            set_index_charspan(to, i, c);
        }
        if (i == s->len) return end_shared_string(r);
        do_free_unlinked_vesk_string(r);
        shift = shift == 0 ? 1 : 2;
    }
}

} // namespace

extern "C" {

INT_TYPE lower_case_code(INT_TYPE k) {
    if (k < 0 || k > LAST_MAPPED) return k;
    if (k <= 180) return k >= 'A' && k <= 'Z' ? k + 32 : k;
    return lower_by_range(find_range(k, num_case_ranges, &last_wide_range), k);
}

INT_TYPE upper_case_code(INT_TYPE k) {
    if (k < 0 || k > LAST_MAPPED) return k;
    if (k <= 180) return k >= 'a' && k <= 'z' ? k - 32 : k;
    return upper_by_range(find_range(k, num_case_ranges, &last_wide_range), k);
}

void f_lower_case(int args) {
    check_all_args("lower_case", args, BIT_STRING | BIT_INT, 0u);
    svalue *x = Vesk_sp() - args;
    if (x->type == T_INT) {
        INT_TYPE r = lower_case_code(x->u.integer);
        pop_n_elems(args);
        push_int(r);
        return;
    }
    vesk_string *s = x->u.string;
    vesk_string *r = s->flags & STR_NO_UPPER ? add_ref(s)
                                             : map_string(s, s->size_shift ? lower_case_code : lower_byte);
    r->flags |= STR_NO_UPPER;
    pop_n_elems(args);
    push_string(r);
}

void f_upper_case(int args) {
    check_all_args("upper_case", args, BIT_STRING | BIT_INT, 0u);
    svalue *x = Vesk_sp() - args;
    if (x->type == T_INT) {
        INT_TYPE r = upper_case_code(x->u.integer);
        pop_n_elems(args);
        push_int(r);
        return;
    }
    vesk_string *s = x->u.string;
    vesk_string *r = s->flags & STR_NO_LOWER ? add_ref(s)
                                             : map_string(s, s->size_shift ? upper_case_code : upper_byte);
    r->flags |= STR_NO_LOWER;
    pop_n_elems(args);
    push_string(r);
}
}
