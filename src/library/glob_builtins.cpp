/*
 * Tests strings against patterns with "*" and "?". f_glob cuts its arguments to two, checks that
 * arrays hold nothing but strings, and asks any_matches, which tries the patterns in order and
 * stops at the first success. glob_match and match_subject choose the character width of subject
 * and pattern in turn, so the one loop in match_chars serves every pairing.
 */
#include "library/glob_builtins.h"

#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {
// Matching keeps only the latest "*": a later star can absorb whatever an
// earlier one could, so on a mismatch it suffices to let the latest star
// take one more character. Each subject position is retried at most once
// per pattern position, which bounds the work by their product.
template <class S, class P> int match_chars(const S *s, ptrdiff_t n, const P *p, ptrdiff_t m) {
    // star is the pattern index of the latest "*", or -1 before one is met; resume is the subject
    // position from which the pattern after it was last tried.
    ptrdiff_t i = 0, j = 0, star = -1, resume = 0;
    while (i < n) {
        // The star is tested before equality, so a "*" in the subject cannot use up the pattern's
        // star as a plain character.
        if (j < m && p[j] == '*') {
            star = j++;
            resume = i;
        } else if (j < m && (p[j] == '?' || INT_TYPE(p[j]) == INT_TYPE(s[i]))) {
            i++;
            j++;
        } else if (star >= 0) {
            // For "*ab" on "aab", "b" fails against the second "a"; the star then absorbs the
            // first "a", and "ab" is tried again from position 1 and matches.
            j = star + 1;
            i = ++resume;
        } else {
            return 0;
        }
    }
    while (j < m && p[j] == '*') j++;
    // Once the subject is used up, only stars may be left over: "a*" matches "a", but "a?" does
    // not.
    return j == m;
}

template <class S> int match_subject(const S *s, ptrdiff_t n, const vesk_string *pattern) {
    switch (pattern->size_shift) {
        case 0: return match_chars(s, n, reinterpret_cast<const p_wchar0 *>(pattern->str), pattern->len);
        case 1: return match_chars(s, n, reinterpret_cast<const p_wchar1 *>(pattern->str), pattern->len);
        default: return match_chars(s, n, reinterpret_cast<const p_wchar2 *>(pattern->str), pattern->len);
    }
}

[[noreturn]] void bad_argument(int which, const char *expected) {
    svalue *base = Vesk_sp() - 2;
    bad_arg_error("glob", base, 2, which, expected, &base[which - 1], "Bad argument %d to %s(). Expected %s.\n",
                  which, "glob", expected);
}

bool holds_only_strings(array *a) {
    if (!(a->type_field & ~BIT_STRING)) return true;
    // The type field may name more types than the array holds, so it is recomputed before the
    // array is refused.
    return !(array_fix_type_field(a) & ~BIT_STRING);
}

// Whether some pattern of the first argument matches the subject.
bool any_matches(const svalue *patterns, vesk_string *subject) {
    if (patterns->type == T_STRING) {
        // The pointer comparison is a shortcut: a pattern always matches its own text, since "*"
        // and "?" also match themselves.
        return patterns->u.string == subject || glob_match(subject, patterns->u.string);
    }
    array *a = patterns->u.array;
    // Items are read as strings unchecked, which relies on holds_only_strings having run. An empty
    // array matches nothing.
    for (int i = 0; i < a->size; i++) {
        if (a->item[i].u.string == subject || glob_match(subject, a->item[i].u.string)) return true;
    }
    return false;
}
} // namespace

extern "C" {

int glob_match(const vesk_string *subject, const vesk_string *pattern) {
    switch (subject->size_shift) {
        case 0: return match_subject(reinterpret_cast<const p_wchar0 *>(subject->str), subject->len, pattern);
        case 1: return match_subject(reinterpret_cast<const p_wchar1 *>(subject->str), subject->len, pattern);
        default: return match_subject(reinterpret_cast<const p_wchar2 *>(subject->str), subject->len, pattern);
    }
}

void f_glob(int args) {
    if (args < 2) wrong_number_of_args_error("glob", args, 2);
    if (args > 2) pop_n_elems(args - 2);
    svalue *patterns = Vesk_sp() - 2, *subjects = Vesk_sp() - 1;
    if (patterns->type != T_STRING && (patterns->type != T_ARRAY || !holds_only_strings(patterns->u.array))) {
        bad_argument(1, "string|array(string)");
    }
    if (subjects->type == T_STRING) {
        INT_TYPE found = any_matches(patterns, subjects->u.string);
        pop_n_elems(2);
        push_int(found);
        return;
    }
    if (subjects->type != T_ARRAY || !holds_only_strings(subjects->u.array)) {
        bad_argument(2, "string|array(string)");
    }
    array *in = subjects->u.array;
    int found = 0;
    // A first pass counts the matches so the result can be allocated at its exact size.
    for (int i = 0; i < in->size; i++) found += any_matches(patterns, in->item[i].u.string);
    array *out = allocate_array(found);
    // Stops when the last counted match is stored, so subjects after it are not tested again.
    for (int i = 0, k = 0; k < found; i++) {
        if (!any_matches(patterns, in->item[i].u.string)) continue;
        // The result needs its own reference, because popping the arguments releases theirs.
        out->item[k++] = svalue{T_STRING, 0, {.string = add_ref(in->item[i].u.string)}};
    }
    if (found) out->type_field = BIT_STRING;
    pop_n_elems(2);
    push_array(out);
}
}
