// `[], `->, `[]=, `->=, the range operator and sizeof.
#include <algorithm>
#include <cstring>

#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {
constexpr const char *RANGE_FUNCTION = "predef::`[..]";

// A string index's kind: 0 from [], 1 from ->.
void mark_string_index(svalue *index, int kind) {
    if (index->type == T_STRING) index->subtype = uint16_t(kind);
}

// The name of a range by its bound flags.
const char *range_operator_name(int flags) {
    switch (flags) {
    case 0x11: return "arg1[arg2..arg3]";
    case 0x12: return "arg1[arg2..<arg3]";
    case 0x14: return "arg1[arg2..]";
    case 0x21: return "arg1[<arg2..arg3]";
    case 0x22: return "arg1[<arg2..<arg3]";
    case 0x24: return "arg1[<arg2..]";
    case 0x41: return "arg1[..arg2]";
    case 0x42: return "arg1[..<arg2]";
    case 0x44: return "arg1[..]";
    }
    return "Unexpected bound_types";
}

// The slice of a string or an array of length len, as [start, end), in 64
// bits so that no bound overflows.
void range_bounds(INT64 len, int flags, const svalue *low, const svalue *high, INT64 *start, INT64 *end) {
    if (flags & RANGE_LOW_OPEN) {
        *start = 0;
    } else {
        INT64 v = low->u.integer;
        if (flags & RANGE_LOW_FROM_END)
            *start = v >= len ? 0 : v < 0 ? len : len - v - 1;
        else
            *start = v < 0 ? 0 : v > len ? len : v;
    }
    if (flags & RANGE_HIGH_OPEN) {
        *end = len;
    } else {
        INT64 w = high->u.integer;
        if (flags & RANGE_HIGH_FROM_END)
            *end = w > len - *start ? *start : w <= 0 ? len : len - w;
        else
            *end = w < *start ? *start : w >= len ? len : w + 1;
    }
}

svalue slice_of(svalue *x, int flags, const svalue *low, const svalue *high) {
    INT64 len = x->type == T_STRING ? x->u.string->len : x->u.array->size, start, end;
    range_bounds(len, flags, low, high, &start, &end);
    if (x->type == T_ARRAY) return {T_ARRAY, 0, {.array = slice_array(x->u.array, start, end)}};
    if (start == 0 && end == len) {
        add_ref_svalue(x);
        return *x;
    }
    return {T_STRING, 0, {.string = string_slice(x->u.string, start, end - start)}};
}

// The kind (INDEX_FROM_BEG ...) of a bound by the flags.
int low_kind(int flags) {
    return flags & RANGE_LOW_OPEN ? OPEN_BOUND : flags & RANGE_LOW_FROM_END ? INDEX_FROM_END : INDEX_FROM_BEG;
}
int high_kind(int flags) {
    return flags & RANGE_HIGH_OPEN ? OPEN_BOUND : flags & RANGE_HIGH_FROM_END ? INDEX_FROM_END : INDEX_FROM_BEG;
}

// Raises an object range error: as the worker words it ("%s" of the text),
// or as `[..] does, the text after "Bad argument 1 to predef::`[..](). ".
struct range_errors {
    const char *name;
    svalue *args;
    int nargs;
    bool as_function;
    [[noreturn]] void raise(const char *text) const {
        if (!as_function) bad_arg_error(name, args, nargs, 1, "object", args, text);
        // The texts end in a newline, which the format supplies.
        char line[160];
        size_t length = std::min(strlen(text) - 1, sizeof line - 1);
        memcpy(line, text, length);
        line[length] = 0;
        bad_arg_error(name, args, nargs, 1, "object", args, "Bad argument %d to %s(). %s\n", 1, name, line);
    }
};

// The range of an object without `[..] through its `[] with a start and an
// inclusive end, translated through _sizeof for bounds from the end. The
// result replaces x and the values above it.
void range_object_by_index(svalue *x, int flags, const svalue *low, const svalue *high,
                           const range_errors &errors) {
    const char *destructed = "Cannot call `[..] in destructed object.\n";
    if (!x->u.object->prog) errors.raise(destructed);
    int index = operator_method(x, LFUN_INDEX);
    if (index < 0) errors.raise("Object got neither `[..] nor `[].\n");
    bool from_end = (flags & (RANGE_LOW_FROM_END | RANGE_HIGH_FROM_END)) != 0;
    // The last index stays on the stack while the bounds are computed.
    svalue *last = Vesk_sp();
    if (from_end) {
        int size_ref = operator_method(x, LFUN__SIZEOF);
        if (size_ref < 0)
            errors.raise("Object got no `[..] and there is no _sizeof to translate the from-the-end "
                         "index to use `[].\n");
        mega_apply(APPLY_LOW, 0, x->u.object, size_ref);
        push_int(1);
        o_subtract();
    }
    auto push_bound = [&](const svalue *v, bool open, bool end_relative, INT_TYPE open_value) {
        if (open) {
            push_int(open_value);
        } else if (end_relative) {
            push_svalue(last);
            push_svalue(v);
            o_subtract();
        } else {
            push_svalue(v);
        }
    };
    push_bound(low, flags & RANGE_LOW_OPEN, flags & RANGE_LOW_FROM_END, 0);
    push_bound(high, flags & RANGE_HIGH_OPEN, flags & RANGE_HIGH_FROM_END, MAX_INT_TYPE);
    if (!x->u.object->prog) errors.raise(destructed);
    mega_apply(APPLY_LOW, 2, x->u.object, index);
    svalue result = *--Vesk_sp();
    pop_n_elems(Vesk_sp() - (x + 1));
    free_svalue(x);
    *x = result;
}

// The range of the value x with bounds as the flags say, which replaces
// x and the n - 1 values above it.
void range_of(svalue *x, int n, int flags, const svalue *low, const svalue *high, const range_errors &errors) {
    if (x->type == T_STRING || x->type == T_ARRAY) {
        svalue r = slice_of(x, flags, low, high);
        pop_n_elems(Vesk_sp() - x);
        *Vesk_sp()++ = r;
        return;
    }
    if (x->type == T_OBJECT) {
        range_object_by_index(x, flags, low, high, errors);
        return;
    }
    bad_arg_error(errors.name, x, n, 1, "string|array|object", x,
                  "Cannot use [..] on a %s. Expected string, array or object.\n", get_name_of_type(x->type));
}

// Calls the object's `[..] with low, its kind, high and its kind; the
// result replaces x and the values above it.
void call_range_method(svalue *x, int ref) {
    mega_apply(APPLY_LOW, 4, x->u.object, ref);
    svalue result = *--Vesk_sp();
    pop_n_elems(Vesk_sp() - (x + 1));
    free_svalue(x);
    *x = result;
}

// The bound kind given to `[..] as argument which, checked: an int of 0,
// 1 or 2.
int checked_bound_kind(svalue *s, int which) {
    svalue *kind = &s[which - 1];
    if (kind->type != T_INT) bad_operand(RANGE_FUNCTION, 5, which, "int");
    if (kind->u.integer < 0 || kind->u.integer > 2)
        bad_arg_error(RANGE_FUNCTION, s, 5, which, nullptr, kind, "Bad argument %d to %s(). %s\n", which,
                      RANGE_FUNCTION, "Unrecognized bound type.");
    return int(kind->u.integer);
}

void assign_through(int args, const char *name, int kind) {
    if (args != 3) operator_error(name, args < 3 ? "Too few arguments.\n" : "Too many arguments.\n", args);
    svalue *s = Vesk_sp() - 3;
    mark_string_index(&s[1], kind);
    assign_lvalue(&s[0], &s[2]);
    svalue value = s[2];
    Vesk_sp() -= 1;
    pop_n_elems(2);
    *Vesk_sp()++ = value;
}
} // namespace

extern "C" {

void f_index(int args) {
    svalue *s = Vesk_sp() - args;
    if (args == 2) {
        mark_string_index(&s[1], 0);
        o_index();
    } else if (args == 3) {
        o_range2(RANGE_LOW_FROM_BEG | RANGE_HIGH_FROM_BEG);
    } else {
        wrong_number_of_args_error("predef::`[]", args, args < 2 ? 2 : 3);
    }
}

void f_arrow(int args) {
    if (args != 2) operator_error("`->", args < 2 ? "Too few arguments.\n" : "Too many arguments.\n", args);
    mark_string_index(Vesk_sp() - 1, 1);
    o_index();
}

void f_index_assign(int args) { assign_through(args, "`[]=", 0); }
void f_arrow_assign(int args) { assign_through(args, "`->=", 1); }

void o_range2(int bound_flags) {
    int bounds = !(bound_flags & RANGE_LOW_OPEN) + !(bound_flags & RANGE_HIGH_OPEN);
    svalue *x = Vesk_sp() - 1 - bounds;
    svalue *low = bound_flags & RANGE_LOW_OPEN ? nullptr : x + 1;
    svalue *high = bound_flags & RANGE_HIGH_OPEN ? nullptr : x + 1 + (low ? 1 : 0);
    const char *name = range_operator_name(bound_flags);
    int n = bounds + 1;
    if (x->type == T_STRING || x->type == T_ARRAY) {
        if (low && low->type != T_INT)
            bad_arg_error(name, x, n, 2, "int", low, "Bad lower bound. Expected int, got %s.\n",
                          get_name_of_type(low->type));
        if (high && high->type != T_INT)
            bad_arg_error(name, x, n, int(high - x) + 1, "int", high, "Bad upper bound. Expected int, got %s.\n",
                          get_name_of_type(high->type));
    } else if (x->type == T_OBJECT && x->u.object->prog) {
        int ref = operator_method(x, LFUN_RANGE);
        if (ref >= 0) {
            // low, its kind, high, its kind; an open bound passes 0.
            svalue l = low ? *low : svalue_int_zero, h = high ? *high : svalue_int_zero;
            Vesk_sp() = x + 1;
            *Vesk_sp()++ = l;
            push_int(low_kind(bound_flags));
            *Vesk_sp()++ = h;
            push_int(high_kind(bound_flags));
            call_range_method(x, ref);
            return;
        }
    }
    range_of(x, n, bound_flags, low, high, {name, x, n, false});
}

void f_range(int args) {
    if (args != 5) wrong_number_of_args_error(RANGE_FUNCTION, args, 5);
    svalue *s = Vesk_sp() - 5;
    if (s[0].type == T_OBJECT && s[0].u.object->prog) {
        int ref = operator_method(&s[0], LFUN_RANGE);
        if (ref >= 0) {
            call_range_method(&s[0], ref);
            return;
        }
    } else if (s[0].type != T_STRING && s[0].type != T_ARRAY && s[0].type != T_OBJECT) {
        bad_operand(RANGE_FUNCTION, 5, 1, "string|array|object");
    }
    static const int low_flags[] = {RANGE_LOW_FROM_BEG, RANGE_LOW_FROM_END, RANGE_LOW_OPEN};
    static const int high_flags[] = {RANGE_HIGH_FROM_BEG, RANGE_HIGH_FROM_END, RANGE_HIGH_OPEN};
    int flags = low_flags[checked_bound_kind(s, 3)] | high_flags[checked_bound_kind(s, 5)];
    const svalue *low = flags & RANGE_LOW_OPEN ? nullptr : &s[1];
    const svalue *high = flags & RANGE_HIGH_OPEN ? nullptr : &s[3];
    if (s[0].type != T_OBJECT) {
        if (low && low->type != T_INT) bad_operand(RANGE_FUNCTION, 5, 2, "int");
        if (high && high->type != T_INT) bad_operand(RANGE_FUNCTION, 5, 4, "int");
    }
    range_of(&s[0], 5, flags, low, high, {RANGE_FUNCTION, s, 5, true});
}

void f_sizeof(int args) {
    if (args < 1) operator_error("sizeof", "Too few arguments.\n", args);
    INT_TYPE size = vesk_sizeof(Vesk_sp() - args);
    pop_n_elems(args);
    push_int(size);
}
}
