#include "library/operators.h"

#include <cstdio>
#include <cstring>

#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/string_ops.h"

namespace {
// A set of operand kinds: bit 1 << tag, so that tags beyond 15 are kept too.
using kind_set = uint32_t;
constexpr kind_set KINDS_OF_NUMBERS = BIT_INT | BIT_FLOAT;

kind_set kinds_of(const svalue *s, int n) {
    kind_set kinds = 0;
    for (int i = 0; i < n; i++) kinds |= 1u << (s[i].type & 31);
    return kinds;
}

[[noreturn]] void incompatible(const char *name, svalue *args, int n) {
    if (args[0].type == T_FUNCTION || args[0].type == T_PROGRAM)
        bad_arg_error(name, args, n, 1, "string|object|int|float|array|mapping|multiset", &args[0],
                      "Bad argument %d to %s(). Expected %s.\n", 1, name,
                      "string|object|int|float|array|mapping|multiset");
    bad_arg_error(name, args, n, 1, "string|object|int|float|array|mapping|multiset", &args[0],
                  "Incompatible types\n");
}

// Replaces the n values at s by the int sum, through the big-integer hook
// when it does not fit.
void add_ints(svalue *s, int n) {
    INT64 sum = 0;
    for (int i = 0; i < n; i++) sum += s[i].u.integer;
    pop_n_elems(n);
    if (sum >= MIN_INT_TYPE && sum <= MAX_INT_TYPE)
        push_int(INT_TYPE(sum));
    else
        push_int64(sum);
}

// The sum of n numbers into *sum: an int when all are ints and the sum fits,
// a float when any is a float; false for an int sum beyond 32 bits.
bool add_numbers(const svalue *s, int n, svalue *sum) {
    if (kinds_of(s, n) == BIT_INT) {
        INT64 total = 0;
        for (int i = 0; i < n; i++) total += s[i].u.integer;
        if (total < MIN_INT_TYPE || total > MAX_INT_TYPE) return false;
        *sum = {T_INT, 0, {.integer = INT_TYPE(total)}};
        return true;
    }
    double total = 0;
    for (int i = 0; i < n; i++)
        total += s[i].type == T_INT ? double(s[i].u.integer) : double(s[i].u.float_number);
    *sum = {T_FLOAT, 0, {.float_number = FLOAT_TYPE(total)}};
    return true;
}

// The text of a number as concatenation writes it.
int number_text(const svalue *s, char *buf, size_t size) {
    if (s->type == T_INT) return snprintf(buf, size, "%ld", long(s->u.integer));
    int n = snprintf(buf, size, "%.*g", 6, double(s->u.float_number));
    if (!strpbrk(buf, ".e") && n + 2 < int(size)) {
        memcpy(buf + n, ".0", 3);
        n += 2;
    }
    return n;
}

// Concatenates the n values at s (strings, ints and floats, the first or
// second a string) into one string that replaces them.
void concatenate(svalue *s, int n) {
    ptrdiff_t room = 0;
    int shift = 0;
    for (int i = 0; i < n; i++) {
        if (s[i].type == T_STRING) {
            room += s[i].u.string->len;
            if (s[i].u.string->size_shift > shift) shift = s[i].u.string->size_shift;
        } else {
            room += s[i].type == T_INT ? 12 : 19;
        }
    }
    vesk_string *r = debug_begin_wide_shared_string(room, shift);
    ptrdiff_t at = 0;
    for (int i = 0; i < n; i++) {
        if (s[i].type == T_STRING) {
            vesk_string *part = s[i].u.string;
            charspan_memcpy(r->str + (at << shift), shift, part->str, part->size_shift, part->len);
            at += part->len;
        } else {
            char text[40];
            int len = number_text(&s[i], text, sizeof text);
            charspan_memcpy(r->str + (at << shift), shift, text, 0, len);
            at += len;
        }
    }
    pop_n_elems(n);
    push_string(end_and_resize_shared_string(r, at));
}
} // namespace

extern "C" {

void f_add(int args) {
    svalue *s = Vesk_sp() - args;
    if (args == 0) wrong_number_of_args_error("`+", 0, 1);
    if (args == 1) return;
    kind_set kinds = kinds_of(s, args);
    if (kinds == BIT_INT) {
        add_ints(s, args);
    } else if (kinds == BIT_FLOAT && args == 2) {
        s[0].u.float_number = FLOAT_TYPE(double(s[0].u.float_number) + double(s[1].u.float_number));
        Vesk_sp()--;
    } else if (kinds == KINDS_OF_NUMBERS && args == 2) {
        double sum = (s[0].type == T_INT ? double(s[0].u.integer) : double(s[0].u.float_number)) +
                     (s[1].type == T_INT ? double(s[1].u.integer) : double(s[1].u.float_number));
        Vesk_sp() -= 2;
        push_float(FLOAT_TYPE(sum));
    } else if ((kinds & BIT_STRING) && !(kinds & ~(BIT_STRING | KINDS_OF_NUMBERS))) {
        if (s[0].type != T_STRING && s[1].type != T_STRING) {
            // The leading numbers are added as numbers first.
            int first = 2;
            while (s[first].type != T_STRING) first++;
            svalue sum;
            if (!add_numbers(s, first, &sum)) incompatible("`+", s, args);
            s[0] = sum;
            memmove(&s[1], &s[first], size_t(args - first) * sizeof(svalue));
            Vesk_sp() -= first - 1;
            args -= first - 1;
        }
        concatenate(s, args);
    } else {
        incompatible("`+", s, args);
    }
}

void o_subtract(void) {
    svalue *s = Vesk_sp() - 2;
    if (s[0].type == T_INT && s[1].type == T_INT) {
        INT64 d = INT64(s[0].u.integer) - INT64(s[1].u.integer);
        Vesk_sp() -= 2;
        if (d >= MIN_INT_TYPE && d <= MAX_INT_TYPE)
            push_int(INT_TYPE(d));
        else
            push_int64(d);
    } else if ((kinds_of(s, 2) & ~KINDS_OF_NUMBERS) == 0) {
        double d = (s[0].type == T_INT ? double(s[0].u.integer) : double(s[0].u.float_number)) -
                   (s[1].type == T_INT ? double(s[1].u.integer) : double(s[1].u.float_number));
        Vesk_sp() -= 2;
        push_float(FLOAT_TYPE(d));
    } else {
        bad_arg_error("`-", s, 2, 1, "int|float", &s[0], "Bad argument %d to %s(). Expected %s.\n", 1,
                      "`-", "int|float");
    }
}
}
