/*
 * Converts strings between arbitrary code points and a basic set, using the parameters each object
 * keeps in its storage. Creation checks the nine arguments and stores them together; encoding and
 * decoding then only read them. Both directions keep the same running state of code point, delta
 * and bias, and share the threshold and bias adaptation, so a change to either must suit both. The
 * coding loops report overflow or bad input through their return value, which lets the method
 * around them release its buffers before it raises the script error.
 */
#include "classes/bootstring.h"

#include <cstddef>
#include <cstring>

#include "base/heap.h"
#include "classes/builtin_classes_internal.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

namespace {

// Must equal this class's local number in the class table, since the storage offset is looked up
// by it.
constexpr int BOOTSTRING_CLASS = 9;

constexpr char STRING_TYPE[] = "\x06";

constexpr const char *INVALID_INTEGER = "Invalid variable-length integer.\n";
constexpr const char *ENCODE_OVERFLOW = "Bootstring encoding needs numbers beyond 32 bits.\n";

// Reads the current frame, so it works only while a method of the object is running.
const bootstring_storage *this_coder() {
    return static_cast<const bootstring_storage *>(builtin_class_this_storage(BOOTSTRING_CLASS));
}

// The bias adaptation over 64-bit numbers: false when a product would
// overflow even those.
bool adapt(const bootstring_storage *p, int64_t delta, int64_t numpoints, bool first, int64_t *bias) {
    delta = first ? delta / p->damp : delta / 2;
    delta += delta / numpoints;
    // With base 36, tmin 1, tmax 26, skew 38 and damp 700, span is 35 and limit 455. A first delta
    // of 745 with 6 points becomes 1, and the new bias is 36 * 1 / 39 = 0.
    int64_t span = int64_t(p->base) - p->tmin;
    int64_t limit = span * p->tmax / 2;
    int64_t k = 0;
    while (delta > limit) {
        delta /= span;
        k += p->base;
    }
    int64_t scaled;
    if (__builtin_mul_overflow(span + 1, delta, &scaled)) return false;
    return !__builtin_add_overflow(k, scaled / (delta + p->skew), bias);
}

// The threshold for the digit at position k: k - bias, held within tmin and tmax. With tmin 1,
// tmax 26 and bias 72, k = 72 gives 1 and k = 108 gives 26.
int64_t threshold(const bootstring_storage *p, int64_t k, int64_t bias) {
    if (k <= bias + p->tmin) return p->tmin;
    if (k >= bias + p->tmax) return p->tmax;
    return k - bias;
}

// On failure the target keeps its old value.
bool add32(int32_t *to, int64_t amount) {
    int64_t sum = int64_t(*to) + amount;
    if (sum > INT32_MAX || sum < INT32_MIN) return false;
    *to = int32_t(sum);
    return true;
}

// The string returned still belongs to the stack, so callers pop it only after their last use.
vesk_string *string_argument(const char *name, int args) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument(name, args, 1, "string");
    return Vesk_sp()[-1].u.string;
}

void put_digit(const bootstring_storage *p, string_builder *out, int64_t d) {
    string_builder_putchar(out, index_shared_string(p->digits, ptrdiff_t(d)));
}

// The output, or null (the builder freed) when a number leaves 32 bits.
vesk_string *encode(const bootstring_storage *p, const vesk_string *s) {
    string_builder out;
    init_string_builder(&out, 0);
    int64_t h = 0;
    for (ptrdiff_t j = 0; j < s->len; j++) {
        INT_TYPE x = index_shared_string(s, j);
        if (x < p->initial_n) {
            string_builder_putchar(&out, x);
            h++;
        }
    }
    const int64_t b = h;
    // Written even if no other characters follow, but left out when there are no basic ones; the
    // decoder relies on both.
    if (b > 0) string_builder_putchar(&out, p->delim);
    int32_t n = p->initial_n, delta = 0;
    int64_t bias = p->initial_bias;
    while (h < s->len) {
        // Find the smallest code point not yet handled; everything below n is already in the
        // output.
        INT_TYPE m = MAX_INT_TYPE;
        for (ptrdiff_t j = 0; j < s->len; j++) {
            INT_TYPE x = index_shared_string(s, j);
            if (x >= n && x < m) m = x;
        }
        int64_t step;
        // Skipping from n to m passes h + 1 insertion places for each code point. For "bücher"
        // with n 128 and h 5, that is (252 - 128) * 6 = 744.
        if (__builtin_mul_overflow(int64_t(m) - n, h + 1, &step) || !add32(&delta, step)) goto overflow;
        n = m;
        for (ptrdiff_t j = 0; j < s->len; j++) {
            INT_TYPE x = index_shared_string(s, j);
            // Each smaller character passed is one more insertion place, so the "b" before "ü"
            // makes the delta 745.
            if (x < n && !add32(&delta, 1)) goto overflow;
            if (x != n) continue;
            int64_t q = delta;
            for (int64_t k = p->base;; k += p->base) {
                int64_t t = threshold(p, k, bias);
                // A digit below its threshold ends the number, so no separator is needed. With the
                // parameters above and bias 72, 745 gives digits 10, 21 and 0.
                if (q < t) break;
                put_digit(p, &out, t + (q - t) % (p->base - t));
                q = (q - t) / (p->base - t);
            }
            put_digit(p, &out, q);
            if (!adapt(p, delta, h + 1, h == b, &bias)) goto overflow;
            delta = 0;
            h++;
        }
        if (!add32(&delta, 1) || !add32(&n, 1)) goto overflow;
    }
    return finish_string_builder(&out);
overflow:
    free_string_builder(&out);
    return nullptr;
}

// The digit value of code point c: its last index in digits, or -1.
int64_t digit_value(const bootstring_storage *p, INT_TYPE c) {
    for (ptrdiff_t d = p->digits->len - 1; d >= 0; d--)
        if (index_shared_string(p->digits, d) == c) return d;
    return -1;
}

// Decodes into out (room for s's length); the output length, or -1 for an
// invalid or overflowing integer.
ptrdiff_t decode(const bootstring_storage *p, const vesk_string *s, int32_t *out) {
    ptrdiff_t length = 0, pos = 0;
    // Stops before index 0: a delimiter there has no basic characters in front of it and is read
    // as a digit.
    for (ptrdiff_t j = s->len - 1; j > 0; j--)
        if (index_shared_string(s, j) == p->delim) {
            for (; length < j; length++) out[length] = index_shared_string(s, length);
            pos = j + 1;
            break;
        }
    int32_t n = p->initial_n, i = 0;
    int64_t bias = p->initial_bias;
    while (pos < s->len) {
        int32_t oldi = i, w = 1;
        for (int64_t k = p->base;; k += p->base) {
            if (pos >= s->len) return -1;
            int64_t digit = digit_value(p, index_shared_string(s, pos++));
            if (digit < 0) return -1;
            int64_t added;
            if (__builtin_mul_overflow(digit, int64_t(w), &added) || !add32(&i, added)) return -1;
            int64_t t = threshold(p, k, bias);
            if (digit < t) break;
            // w is 32 bits wide, so the builtin reports a product that does not fit it.
            if (__builtin_mul_overflow(w, int32_t(p->base - t), &w)) return -1;
        }
        int64_t count = length + 1;
        // oldi is 0 only for the first insertion, because i is at least 1 after each one.
        if (!adapt(p, int64_t(i) - oldi, count, oldi == 0, &bias)) return -1;
        // i counts places across code points: the quotient advances n and the remainder is the
        // position. 745 with 6 places gives 128 + 124 = 252 at index 1.
        if (!add32(&n, i / count)) return -1;
        i = int32_t(i % count);
        memmove(out + i + 1, out + i, size_t(length - i) * sizeof(int32_t));
        out[i] = n;
        length++;
        i++;
    }
    return length;
}

void bootstring_encode(int args) {
    vesk_string *s = string_argument("encode", args);
    vesk_string *result = encode(this_coder(), s);
    if (!result) Vesk_error(ENCODE_OVERFLOW);
    pop_n_elems(args);
    push_string(result);
}

void bootstring_decode(int args) {
    vesk_string *s = string_argument("decode", args);
    // Each decoded character uses up at least one input character, so the input's length is
    // enough. The extra element keeps the request above zero for an empty string.
    int32_t *out = static_cast<int32_t *>(dlmalloc((size_t(s->len) + 1) * sizeof(int32_t)));
    if (!out) Vesk_error("Out of memory.\n");
    ptrdiff_t length = decode(this_coder(), s, out);
    if (length < 0) {
        dlfree(out);
        Vesk_error(INVALID_INTEGER);
    }
    vesk_string *result = begin_wide_shared_string(length, 2);
    memcpy(result->str, out, size_t(length) * sizeof(int32_t));
    dlfree(out);
    pop_n_elems(args);
    push_string(end_shared_string(result));
}

void bootstring_create(int args) {
    if (args != 9) wrong_number_of_args_error("create", args, 9);
    svalue *base = Vesk_sp() - args;
    for (int which = 1; which <= 8; which++)
        if (base[which - 1].type != T_INT) bad_argument("create", args, which, "int");
    if (base[8].type != T_STRING) bad_argument("create", args, 9, "string");
    // Collected in a local first, so a failed check leaves the object's earlier parameters
    // untouched.
    bootstring_storage v{};
    int32_t *fields[] = {&v.base, &v.tmin, &v.tmax, &v.skew, &v.damp, &v.initial_bias, &v.initial_n, &v.delim};
    for (int i = 0; i < 8; i++) *fields[i] = base[i].u.integer;
    vesk_string *digits = base[8].u.string;
    if (v.base < 2) Vesk_error("Bogus base\n");
    // Keeps base minus any threshold at 1 or more, which the coding loops divide by.
    if (v.tmin < 0 || v.tmax < v.tmin || v.tmax > v.base - 1)
        Vesk_error("Parameters violate 0 <= tmin <= tmax <= base-1\n");
    if (v.skew < 1) Vesk_error("Parameters violate skew >= 1\n");
    if (v.damp < 2) Vesk_error("Parameters violate damp >= 2\n");
    if (v.initial_bias % v.base > v.base - v.tmin) Vesk_error("Parameters violate initial_bias%%base <= base-tmin\n");
    // Lets every digit value from 0 to base - 1 index the string.
    if (digits->len != v.base) Vesk_error("Length of digits string does not match base.\n");
    bootstring_storage *p = static_cast<bootstring_storage *>(builtin_class_this_storage(BOOTSTRING_CLASS));
    vesk_string *old = p->digits;
    // The new reference is taken before the old one is dropped, so calling create again with the
    // same string is fine.
    v.digits = add_ref(digits);
    *p = v;
    if (old) free_string(old);
    pop_n_elems(args);
    push_int(0);
}

const builtin_function_row bootstring_methods[] = {
#include "classes/bootstring_methods.inc"
};

} // namespace

void define_bootstring_class(void) {
    // Needs the class storage reserved beforehand, because the variable is placed at an offset
    // inside it.
    quick_map_variable("digits", 6, builtin_class_storage_offset(BOOTSTRING_CLASS) + offsetof(bootstring_storage, digits),
                       STRING_TYPE, 1, T_STRING, ID_PROTECTED | ID_PRIVATE);
    add_builtin_methods(bootstring_methods, sizeof bootstring_methods / sizeof bootstring_methods[0]);
}
