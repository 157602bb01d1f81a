/*
 * Computes the edit distance of two strings, settling equal, empty and wide inputs at once and
 * filling a two-row table for the rest.
 */
#include "library/edit_distance.h"

#include <cstdint>
#include <cstring>

#include "base/heap.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

namespace {

// The distance of two non-empty 8-bit strings over two rows of b's length
// plus one, or -1 when the rows cannot be had.
INT_TYPE byte_distance(const vesk_string *a, const vesk_string *b) {
    size_t n = size_t(b->len) + 1;
    int32_t *rows = static_cast<int32_t *>(dlmalloc(2 * n * sizeof(int32_t)));
    if (!rows) return -1;
    int32_t *previous = rows, *row = rows + n;
    // Turning an empty prefix of a into j characters of b takes j insertions, so the first row is
    // 0, 1, 2 and so on.
    for (size_t j = 0; j < n; j++) row[j] = int32_t(j);
    for (ptrdiff_t i = 0; i < a->len; i++) {
        memcpy(previous, row, n * sizeof(int32_t));
        row[0] = int32_t(i + 1);
        p_wchar0 c = STR0(a)[i];
        // Each cell takes the cheapest of a deletion, an insertion and a substitution, which is
        // free for equal characters. For "ab" against "b" the last column goes 1, 1, 1, giving
        // distance 1.
        for (size_t j = 0; j + 1 < n; j++) {
            int32_t best = previous[j + 1] + 1;
            if (row[j] + 1 < best) best = row[j] + 1;
            int32_t substitute = previous[j] + (c == STR0(b)[j] ? 0 : 1);
            if (substitute < best) best = substitute;
            row[j + 1] = best;
        }
    }
    INT_TYPE result = row[n - 1];
    dlfree(rows);
    return result;
}

} // namespace

extern "C" {

void f_levenshtein_distance(int args) {
    if (args != 2) wrong_number_of_args_error("levenshtein_distance", args, 2);
    for (int which = 1; which <= 2; which++)
        if (Vesk_sp()[which - 3].type != T_STRING) bad_argument("levenshtein_distance", args, which, "string");
    const vesk_string *a = Vesk_sp()[-2].u.string, *b = Vesk_sp()[-1].u.string;
    INT_TYPE result;
    // The empty cases come before the width test, so an empty string against a wide one of 5
    // characters gives 5.
    if (a == b) result = 0;
    else if (!a->len) result = b->len;
    else if (!b->len) result = a->len;
    else if (a->size_shift || b->size_shift) result = -1;
    else result = byte_distance(a, b);
    pop_n_elems(args);
    push_int(result);
}
}
