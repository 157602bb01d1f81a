/*
 * Reorders, merges, filters or copies script values held in arrays, and also reverses strings and
 * integer bits. The entry points find their arguments on the interpreter stack at Vesk_sp() -
 * args, compute the result while those arguments are still there, and then replace them with it.
 * An argument that is itself the result therefore needs an extra reference before the pop.
 * Unfinished results are pushed in the functions where a later step may raise, so that unwinding
 * the stack frees them.
 */
#include "library/reshape_builtins.h"

#include "base/heap.h"
#include "program/module_support.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/array_orders.h"
#include "values/array_text.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {
// A bad argument error with a message of its own.
[[noreturn]] void bad_argument_with(const char *name, int args, int which, const char *expected, const char *fmt) {
    // The argument number which counts from 1, hence base[which - 1]. The arguments must be the
    // topmost stack values here, or base points at the wrong slots.
    svalue *base = Vesk_sp() - args;
    bad_arg_error(name, base, args, which, expected, &base[which - 1], fmt, which, name, expected);
}

// Takes over one reference to a. The arguments are popped first, so an array that is also an
// argument must already carry a reference of its own.
void return_array(int args, array *a) {
    pop_n_elems(args);
    push_array(a);
}

// Copies the element into a slot that holds an integer.
void copy_into(svalue *to, const svalue *from) {
    // The old content of the slot is overwritten without being freed, which is fine for an integer
    // but would leak a counted value.
    add_ref_svalue(from);
    *to = *from;
}

// Moves the lowest bit of v into r in 32 fixed rounds, so leading zeros become trailing ones: 1
// gives 0x80000000 and 6 gives 0x60000000.
uint32_t reverse_bits(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// Returns a reference the caller owns, to the same string when there is nothing to reverse. A
// negative or too large end means the last character. For "abcdef" with start 1 and end 3 the
// result is "adcbef".
vesk_string *reverse_string(vesk_string *s, INT_TYPE start, INT_TYPE end) {
    if (start < 0) start = 0;
    // An empty string leaves here too, since start 0 is not below length 0; past this line the
    // string has at least one character.
    if (start >= s->len || (end >= 0 && end < s->len && start >= end)) return add_ref(s);
    if (end < 0 || end >= s->len) end = s->len - 1;
    vesk_string *r = begin_wide_shared_string(s->len, s->size_shift);
    CHARSPAN from = string_charspan(s), to = string_charspan(r);
    for (ptrdiff_t i = 0; i < s->len; i++) {
        // Inside the range the index is mirrored, outside it is kept: with start 1 and end 3,
        // position 1 reads position 3 and position 2 reads itself.
        ptrdiff_t j = i >= start && i <= end ? start + end - i : i;
        set_index_charspan(to, i, index_charspan(from, j));
    }
    return low_end_shared_string(r);
}
} // namespace

extern "C" {

void f_reverse(int args) {
    svalue *x;
    INT_TYPE start = 0, end = -1;
    get_all_args("reverse", args, "%*.%d%d", &x, &start, &end);
    switch (x->type) {
        case T_INT: {
            // The cast keeps the low 32 bits; a set lowest bit ends up as bit 31 of the result.
            INT_TYPE r = INT_TYPE(reverse_bits(uint32_t(x->u.integer)));
            pop_n_elems(args);
            push_int(r);
            return;
        }
        case T_ARRAY: {
            array *a = x->u.array;
            if (end < 0 || end >= a->size) end = a->size - 1;
            return_array(args, reverse_array(a, start < 0 ? 0 : start, end));
            return;
        }
        case T_STRING: {
            vesk_string *r = reverse_string(x->u.string, start, end);
            pop_n_elems(args);
            push_string(r);
            return;
        }
        default: bad_argument("reverse", args, 1, "string|int|array");
    }
}

// Checks type and size of all arguments before it touches the first array, so a bad later argument
// leaves everything unsorted. Sorting ({ 3, 1, 2 }) with ({ "c", "a", "b" }) gives ({ 1, 2, 3 })
// and reorders the second to ({ "a", "b", "c" }).
void f_sort(int args) {
    if (args < 1) wrong_number_of_args_error("sort", args, 1);
    svalue *base = Vesk_sp() - args;
    for (int i = 0; i < args; i++) {
        if (base[i].type != T_ARRAY) bad_argument("sort", args, i + 1, "array");
        if (base[i].u.array->size != base[0].u.array->size) {
            bad_argument_with("sort", args, i + 1, "array", "Argument %d has wrong size.\n");
        }
    }
    array *a = base[0].u.array;
    if (args > 1) {
        // The stable sort also yields the permutation it applied, which is what the companion
        // arrays need to follow the first one. The block is owned here and must be freed.
        INT_TYPE *permutation = stable_sort_array_destructively(a);
        if (permutation) {
            for (int i = 1; i < args; i++) order_array(base[i].u.array, permutation);
            dlfree(permutation);
        }
    } else if (array_fix_type_field(a) & 0x3f00) {
        // With a single array the permutation has no use; element types within this mask just go
        // through the stable sort.
        INT_TYPE *permutation = stable_sort_array_destructively(a);
        if (permutation) dlfree(permutation);
    } else {
        sort_array_destructively(a);
    }
    // Without this reference, popping the argument could free the array that is about to be
    // returned.
    a->refs++;
    return_array(args, a);
}

// Keeps the first occurrence of each value in the original order: ({ 1, 2, 1 }) gives ({ 1, 2 }).
void f_uniq_array(int args) {
    array *a;
    get_all_args("uniq", args, "%a", &a);
    mapping *seen = allocate_mapping(a->size);
    *Vesk_sp()++ = svalue{T_MAPPING, 0, {.mapping = seen}};
    array *result = allocate_array(a->size);
    push_array(result);
    int kept = 0;
    for (int i = 0; i < a->size; i++) {
        // The insertion does not report whether the key was new, so growth of the mapping is the
        // test.
        int32_t before = seen->data->size;
        mapping_insert(seen, &a->item[i], &svalue_undefined);
        if (seen->data->size != before) copy_into(&result->item[kept++], &a->item[i]);
    }
    result = array_shrink(result, kept);
    // Shrinking may hand back a different array, so the stack slot has to be updated before the
    // pop below frees what it holds.
    Vesk_sp()[-1].u.array = result;
    if (kept) result->type_field = a->type_field;
    result->refs++;
    pop_n_elems(2);
    return_array(args, result);
}

// Takes one element from each array in turn, up to the length of the shortest: ({ 1, 2, 3 }) and
// ({ 10, 20 }) give ({ 1, 10, 2, 20 }). Without arguments the result is empty.
void f_splice(int args) {
    svalue *base = Vesk_sp() - args;
    INT_TYPE size = 0;
    type_field types = 0;
    for (int i = 0; i < args; i++) {
        if (base[i].type != T_ARRAY) bad_argument("splice", args, i + 1, "array");
        array *a = base[i].u.array;
        if (i == 0 || a->size < size) size = a->size;
        types |= a->type_field;
    }
    array *result = allocate_array(INT_TYPE(args) * size);
    for (INT_TYPE j = 0, k = 0; j < size; j++) {
        for (int i = 0; i < args; i++) copy_into(&result->item[k++], &base[i].u.array->item[j]);
    }
    if (result->size) result->type_field = types;
    return_array(args, result);
}

void f_everynth(int args) {
    check_all_args("everynth", args, BIT_ARRAY, BIT_INT | BIT_VOID, BIT_INT | BIT_VOID, 0);
    svalue *base = Vesk_sp() - args;
    array *a = base[0].u.array;
    INT_TYPE step = args > 1 ? base[1].u.integer : 2, start = args > 2 ? base[2].u.integer : 0;
    if (start < 0) bad_argument_with("everynth", args, 3, "int", "Argument negative.\n");
    if (step <= 0) bad_argument_with("everynth", args, 2, "int", "Argument negative.\n");
    // The division rounds up so that a partial last step still counts: size 5, start 1 and step 2
    // give (5 - 1 + 1) / 2 = 2 elements, at 1 and 3. A start past the end is handled apart because
    // the numerator could turn negative.
    INT_TYPE n = start >= a->size ? 0 : (a->size - start + step - 1) / step;
    array *result = allocate_array(n);
    for (INT_TYPE i = 0; i < n; i++) copy_into(&result->item[i], &a->item[start + i * step]);
    if (n) array_fix_type_field(result);
    return_array(args, result);
}

void f_transpose(int args) {
    if (args < 1) wrong_number_of_args_error("transpose", args, 1);
    svalue *base = Vesk_sp() - args;
    if (base->type != T_ARRAY) bad_argument("transpose", args, 1, "array(array)");
    array *outer = base->u.array;
    if (!outer->size) {
        return_array(args, allocate_array(0));
        return;
    }
    // The type field may list types that are no longer present, so it is recomputed before the
    // argument is refused. From here on the elements can be read as arrays.
    if ((outer->type_field & ~BIT_ARRAY) && (array_fix_type_field(outer) & ~BIT_ARRAY)) {
        bad_argument("transpose", args, 1, "array(array)");
    }
    INT_TYPE inner_size = outer->item[0].u.array->size;
    type_field types = 0;
    for (int k = 0; k < outer->size; k++) {
        array *inner = outer->item[k].u.array;
        if (inner->size != inner_size) {
            Vesk_error("The array given as argument 1 to transpose must contain arrays of the same size.\n");
        }
        types |= inner->type_field;
    }
    array *result = allocate_array(inner_size);
    push_array(result);
    // Column j collects item j of each inner array: ({ ({ 1, 2, 3 }), ({ 4, 5, 6 }) }) becomes ({
    // ({ 1, 4 }), ({ 2, 5 }), ({ 3, 6 }) }).
    for (INT_TYPE j = 0; j < inner_size; j++) {
        array *column = allocate_array(outer->size);
        for (int k = 0; k < outer->size; k++) copy_into(&column->item[k], &outer->item[k].u.array->item[j]);
        column->type_field = types;
        result->item[j] = svalue{T_ARRAY, 0, {.array = column}};
    }
    if (inner_size) result->type_field = BIT_ARRAY;
    // Takes the result off the stack without dropping its reference, which return_array then
    // passes on.
    --Vesk_sp();
    return_array(args, result);
}

void f_permute(int args) {
    if (args != 2) wrong_number_of_args_error("permute", args, 2);
    svalue *base = Vesk_sp() - 2;
    if (base[0].type != T_ARRAY) bad_argument("permute", 2, 1, "array");
    if (base[1].type != T_INT) bad_argument("permute", 2, 2, "int");
    INT_TYPE number = base[1].u.integer;
    if (number < 0) Vesk_error("Only positive permutations are allowed.\n");
    array *result = copy_array(base[0].u.array);
    // Reads the number as digits of shrinking base, each choosing which remaining element moves to
    // place i. For ({ 1, 2, 3 }) and 5: 5 % 3 = 2 swaps places 0 and 2, then 1 % 2 = 1 swaps
    // places 1 and 2, giving ({ 3, 1, 2 }). Number 6 wraps round to the original order.
    for (INT_TYPE remaining = result->size, i = 0; remaining > 0 && number; remaining--, i++) {
        INT_TYPE shift = number % remaining;
        if (shift) {
            svalue t = result->item[i];
            result->item[i] = result->item[i + shift];
            result->item[i + shift] = t;
        }
        number /= remaining;
    }
    return_array(2, result);
}
}
