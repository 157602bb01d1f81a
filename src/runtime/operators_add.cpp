// `+: sums of numbers, concatenation of strings (with numbers written as
// text) and of containers, and the methods of objects.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/operators.h"
#include "base/int_text.h"
#include "runtime/operators_internal.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/array_sets.h"
#include "values/mapping.h"
#include "values/mapping_sets.h"
#include "values/multiset_sets.h"
#include "strings/string_ops.h"

namespace {
constexpr const char *ADD = "`+";
constexpr const char *ANY_ADDABLE = "string|object|int|float|array|mapping|multiset";

[[noreturn]] void incompatible(svalue *s, int n) {
    if (s[0].type == T_FUNCTION || s[0].type == T_PROGRAM) bad_operand(ADD, n, 1, ANY_ADDABLE);
    bad_arg_error(ADD, s, n, 1, ANY_ADDABLE, &s[0], "Incompatible types\n");
}

// Replaces the n ints at s by their sum, a big integer when it leaves 32
// bits (64 bits hold the sum of any count of ints the stack can hold).
void add_ints(svalue *s, int n) {
    INT64 sum = 0;
    for (int i = 0; i < n; i++) sum += s[i].u.integer;
    Vesk_sp() = s;
    push_int_result(sum);
}

// The min-heap by magnitude over the n floats at s: the child takes the
// parent's place only when strictly smaller, so ties keep the parent, then
// the left child, and a NaN never moves up.
void sift_down(svalue *s, int n, int p) {
    for (;;) {
        int smallest = p, left = 2 * p + 1, right = left + 1;
        if (left < n && std::fabs(s[left].u.float_number) < std::fabs(s[smallest].u.float_number))
            smallest = left;
        if (right < n && std::fabs(s[right].u.float_number) < std::fabs(s[smallest].u.float_number))
            smallest = right;
        if (smallest == p) return;
        svalue t = s[p];
        s[p] = s[smallest];
        s[smallest] = t;
        p = smallest;
    }
}

// The sum of the two floats at s in their place.
inline void add_two_floats(svalue *s) {
    s[0].u.float_number = FLOAT_TYPE(double(s[0].u.float_number) + double(s[1].u.float_number));
    Vesk_sp() = s + 1;
}

// The sum of the n floats at s, always adding the two smallest magnitudes.
// Two are added as they stand: their order does not change their sum.
void add_floats(svalue *s, int n) {
    for (int p = n / 2 - 1; n > 2 && p >= 0; p--) sift_down(s, n, p);
    while (n > 2) {
        double taken = s[0].u.float_number;
        s[0] = s[--n];
        sift_down(s, n, 0);
        s[0].u.float_number = FLOAT_TYPE(taken + double(s[0].u.float_number));
        sift_down(s, n, 0);
    }
    add_two_floats(s);
}

// Ints and floats: the floats move first, the ints are summed (by `+, so
// that an overflow gives a big integer) and cast to float; the count of
// operands left, all floats.
int fold_ints_into_floats(svalue *s, int n) {
    int j = 0, l = n - 1;
    while (j < l) {
        while (l > j && s[l].type != T_FLOAT) l--;
        while (j < l && s[j].type != T_INT) j++;
        if (j >= l) break;
        svalue t = s[j];
        s[j] = s[l];
        s[l] = t;
    }
    int floats = 0;
    while (floats < n && s[floats].type == T_FLOAT) floats++;
    if (n - floats >= 2) f_add(n - floats);
    cast_to_float(&s[floats]);
    return floats + 1;
}

// The text of a number as concatenation writes it.
int number_text(const svalue *s, char *buf, size_t size) {
    if (s->type == T_INT) return write_int_text(buf, s->u.integer);
    int n = snprintf(buf, size, "%.*g", 6, double(s->u.float_number));
    if (!strpbrk(buf, ".e") && n + 2 < int(size)) {
        memcpy(buf + n, ".0", 3);
        n += 2;
    }
    return n;
}

// The most characters number_text writes for a float: "%.6g" of a float
// ("-1.17549e-38") or an integral one with ".0" ("-123456.0").
constexpr int FLOAT_TEXT_BOUND = 16;

// Copies n characters of width from_shift to `to` at width shift (at least
// from_shift): bytes as they are when the widths agree.
inline void put_chars(char *to, int shift, const void *from, int from_shift, ptrdiff_t n) {
    if (shift == from_shift)
        copy_bytes(to, static_cast<const char *>(from), size_t(n) << shift);
    else
        charspan_memcpy(to, shift, from, from_shift, n);
}

// The n strings and numbers at s as one string that replaces them. The
// length is counted first, so that the result is made in one allocation: at
// its size, or, with a float among the operands (formatted once, when it is
// written), at a bound cut to size at the end. Every operand string is in its
// narrowest width, so the widest of them is the result's and the result
// needs no narrowing.
void concatenate(svalue *s, int n) {
    ptrdiff_t length = 0;
    int shift = 0;
    bool floats = false;
    char text[40];
    for (int i = 0; i < n; i++) {
        if (s[i].type == T_STRING) {
            length += s[i].u.string->len;
            shift = std::max(shift, int(s[i].u.string->size_shift));
        } else if (s[i].type == T_INT) {
            length += int_text_length(s[i].u.integer);
        } else {
            length += FLOAT_TEXT_BOUND;
            floats = true;
        }
    }
    vesk_string *r = debug_begin_wide_shared_string(length, shift);
    char *to = r->str;
    for (int i = 0; i < n; i++) {
        if (s[i].type == T_STRING) {
            vesk_string *part = s[i].u.string;
            put_chars(to, shift, part->str, part->size_shift, part->len);
            to += size_t(part->len) << shift;
            free_string(part);
        } else {
            int len = number_text(&s[i], text, sizeof text);
            put_chars(to, shift, text, 0, len);
            to += size_t(len) << shift;
        }
    }
    Vesk_sp() = s;
    push_string(floats ? end_and_resize_shared_string(r, (to - r->str) >> shift) : low_end_shared_string(r));
}

// Strings only: an operand that makes up the whole total is the result;
// otherwise the first string grows to hold the others, in place when the
// stack holds its only reference.
void add_strings(svalue *s, int n) {
    ptrdiff_t total = 0;
    int shift = 0;
    for (int i = 0; i < n; i++) {
        total += s[i].u.string->len;
        shift = std::max(shift, int(s[i].u.string->size_shift));
    }
    if (total == s[0].u.string->len) {
        pop_n_elems(n - 1);
        return;
    }
    if (n == 2 && total == s[1].u.string->len) {
        free_svalue(&s[0]);
        s[0] = s[1];
        Vesk_sp()--;
        return;
    }
    vesk_string *first = s[0].u.string;
    ptrdiff_t at = first->len;
    // The slot gives its reference to the result.
    s[0] = svalue_int_zero;
    if (n == 2) {
        write_pointer_svalue(s, T_STRING, append_to_shared_string(first, s[1].u.string));
        pop_n_elems(1);
        return;
    }
    vesk_string *r = resize_shared_string_to_shift(first, total, shift);
    for (int i = 1; i < n; i++) {
        vesk_string *part = s[i].u.string;
        if (!part->len) continue;
        charspan_memcpy(r->str + (at << shift), shift, part->str, part->size_shift, part->len);
        update_flags_for_add(r, part);
        at += part->len;
    }
    write_pointer_svalue(s, T_STRING, end_shared_string(r));
    pop_n_elems(n - 1);
}

// The numbers before the first string at s are added as numbers; the count
// of operands left: their sum, then the operands from the first string on.
int add_leading_numbers(svalue *s, int n) {
    int first = 0;
    while (s[first].type != T_STRING) first++;
    for (int i = 0; i < first; i++) push_svalue(&s[i]);
    f_add(first);
    s[first - 1] = *--Vesk_sp();
    memmove(&s[0], &s[first - 1], size_t(n - first + 1) * sizeof(svalue));
    Vesk_sp() -= first - 1;
    return n - first + 1;
}

// The containers of one kind at s, joined.
void add_containers(svalue *s, int n) {
    switch (s[0].type) {
    case T_ARRAY: {
        array *r = add_arrays(s, n);
        for (int i = 0; i < n; i++)
            if (s[i].type != T_FREE) free_svalue(&s[i]);
        Vesk_sp() = s;
        push_array(r);
        return;
    }
    case T_MAPPING: {
        mapping *r = add_mappings(s, n);
        pop_n_elems(n);
        write_pointer_svalue(Vesk_sp()++, T_MAPPING, r);
        return;
    }
    default: {
        multiset *r = add_multisets(s, n);
        pop_n_elems(n);
        write_pointer_svalue(Vesk_sp()++, T_MULTISET, r);
    }
    }
}

// Containers of one kind with ints: only UNDEFINED, first, may join them.
void add_containers_with_ints(svalue *s, int n, int kind) {
    const char *kind_name = kind == T_ARRAY ? "array" : kind == T_MAPPING ? "mapping" : "multiset";
    bool undefined_first = s[0].type == T_INT && s[0].subtype == UNDEFINED;
    int wanted = undefined_first || s[0].type != T_INT ? kind : T_INT;
    for (int i = 1; i < n; i++)
        if (s[i].type != wanted) bad_operand(ADD, n, i + 1, wanted == T_INT ? "int" : kind_name);
    // Only UNDEFINED first gets here: every other case has raised above.
    memmove(&s[0], &s[1], size_t(n - 1) * sizeof(svalue));
    Vesk_sp()--;
    add_containers(s, n - 1);
}

// The object rules; the count of operands left to add, 1 when done.
int add_objects(svalue *s, int n) {
    if (s[0].type == T_OBJECT) {
        int ref = s[0].u.object->refs == 1 ? operator_method(&s[0], LFUN_ADD_EQ) : -1;
        if (ref < 0) ref = operator_method(&s[0], LFUN_ADD);
        if (ref >= 0) {
            call_method_into(&s[0], ref, n - 1);
            return 1;
        }
    }
    for (int i = 1; i < n; i++) {
        int ref = operator_method(&s[i], LFUN_RADD);
        if (ref >= 0) return low_rop(s[i].u.object, ref, i, n);
    }
    incompatible(s, n);
}

// The rules in their order.
[[gnu::noinline]] void add_by_rules(svalue *s, int args) {
    if (args == 0) wrong_number_of_args_error(ADD, 0, 1);
    while (args > 1) {
        kind_set kinds = kinds_of(s, args);
        constexpr kind_set numbers = kind_bit(T_INT) | kind_bit(T_FLOAT);
        // Objects first: no other rule takes operands that include one.
        if (kinds & kind_bit(T_OBJECT)) {
            args = add_objects(s, args);
        } else if (kinds == kind_bit(T_INT)) {
            add_ints(s, args);
            return;
        } else if (kinds == kind_bit(T_FLOAT)) {
            add_floats(s, args);
            return;
        } else if (kinds == numbers) {
            args = fold_ints_into_floats(s, args);
        } else if (kinds == kind_bit(T_STRING)) {
            add_strings(s, args);
            return;
        } else if ((kinds & kind_bit(T_STRING)) && !(kinds & ~(kind_bit(T_STRING) | numbers))) {
            if (s[0].type != T_STRING && s[1].type != T_STRING) {
                args = add_leading_numbers(s, args);
                continue;
            }
            concatenate(s, args);
            return;
        } else if (kinds == kind_bit(T_ARRAY) || kinds == kind_bit(T_MAPPING) ||
                   kinds == kind_bit(T_MULTISET)) {
            add_containers(s, args);
            return;
        } else if (kinds == (kind_bit(T_INT) | kind_bit(T_ARRAY)) ||
                   kinds == (kind_bit(T_INT) | kind_bit(T_MAPPING)) ||
                   kinds == (kind_bit(T_INT) | kind_bit(T_MULTISET))) {
            add_containers_with_ints(s, args, std::countr_zero(kinds & ~kind_bit(T_INT)));
            return;
        } else {
            incompatible(s, args);
        }
    }
}
// The general case of f_add. Two operands that small_integer_operands
// accepts come first, without the saved registers of the rules.
[[gnu::noinline]] void add_values(svalue *s, int args) {
    INT64 a, b, sum;
    if (args == 2 && small_integer_operands(s, &a, &b) && !__builtin_add_overflow(a, b, &sum))
        return put_small_integer_result(2, sum);
    add_by_rules(s, args);
}
} // namespace

extern "C" {

// Two ints whose sum fits and two floats are added without calls, so that
// these cases need no saved registers.
void f_add(int args) {
    svalue *s = Vesk_sp() - args;
    if (args == 2) {
        INT_TYPE sum;
        if (s[0].type == T_INT && s[1].type == T_INT) {
            if (!__builtin_add_overflow(s[0].u.integer, s[1].u.integer, &sum)) {
                write_int_svalue(s, sum);
                Vesk_sp() = s + 1;
                return;
            }
        } else if (s[0].type == T_FLOAT && s[1].type == T_FLOAT) {
            add_two_floats(s);
            return;
        }
    }
    add_values(s, args);
}
}
