/*
 * Looks for a value or an affix in the first argument, choosing the method by that argument's
 * type. Strings and arrays are scanned directly, mappings are handed to their own search, and
 * objects are asked through calls that leave their answers on the stack. The helpers locate the
 * arguments as Vesk_sp() - args, which holds only while nothing lies above them, so temporary
 * values are popped before the arguments are located again.
 */
#include "library/search_builtins.h"

#include <cstring>

#include "runtime/operators.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"

namespace {
// A bad argument error with a message of its own.
[[noreturn]] void bad_argument_with(const char *name, int args, int which, const char *expected, const char *fmt) {
    svalue *base = Vesk_sp() - args;
    bad_arg_error(name, base, args, which, expected, &base[which - 1], fmt, which, name, expected);
}

// The replacement of the arguments by the integer result.
void return_int(int args, INT_TYPE n) {
    pop_n_elems(args);
    push_int(n);
}

// A method of the object seen through its inherit: the reference number to
// call it by on the object, or -1.
struct object_view {
    object *o;
    const inherit *in;
    // find_identifier numbers the method within the inherited program; adding the level of the
    // inherit turns that into a number valid for the whole object. Index 2 in an inherit at level
    // 10 is called as 12.
    int method(const char *name) const {
        int f = find_identifier(name, in->prog);
        return f < 0 ? -1 : f + in->identifier_level;
    }
};

// The subtype of an object value selects the inherit it is seen through. The object must still
// have a program, which search_object checks beforehand.
object_view view_of(const svalue *v) { return {v->u.object, &v->u.object->prog->inherits[v->subtype]}; }

// Reads and checks the third argument, so it may be called only when args is above 2. A negative
// length_limit switches the upper check off. A start equal to the limit is accepted and simply
// finds no character.
INT_TYPE start_of(int args, ptrdiff_t length_limit) {
    svalue *start = Vesk_sp() - args + 2;
    if (start->type != T_INT) bad_argument("search", args, 3, "int");
    if (start->u.integer < 0) {
        bad_argument_with("search", args, 3, "int(0..)", "Start must be greater or equal to zero.\n");
    }
    if (length_limit >= 0 && start->u.integer > length_limit) {
        bad_argument_with("search", args, 3, "int(0..)", "Start must not be greater than the length of the string.\n");
    }
    return start->u.integer;
}

// Longer needles go to string_search, while a one-character string and an integer share the scan
// below. Searching "abcb" for "b" from 2 gives 3.
INT_TYPE search_string(int args, vesk_string *haystack) {
    INT_TYPE start = args > 2 ? start_of(args, haystack->len) : 0;
    svalue *needle = Vesk_sp() - args + 1;
    INT_TYPE ch;
    if (needle->type == T_STRING) {
        vesk_string *n = needle->u.string;
        // An empty needle matches right at the start position, even at the end of the string.
        if (n->len == 0) return start;
        if (n->len > 1) return INT_TYPE(string_search(haystack, n, start));
        ch = index_charspan(string_charspan(n), 0);
    } else if (needle->type == T_INT) {
        ch = needle->u.integer;
    } else {
        bad_argument("search", args, 2, "string | int");
    }
    // A character outside the haystack's range, or wider than its storage, cannot occur in it, so
    // the scan is skipped.
    if (!string_range_contains(haystack, ch) || char_shift(ch) > haystack->size_shift) return -1;
    CHARSPAN chars = string_charspan(haystack);
    for (INT_TYPE i = start; i < haystack->len; i++) {
        if (index_charspan(chars, i) == ch) return i;
    }
    return -1;
}

// The iterator protocol: the index of the first value equal to the needle,
// or UNDEFINED; the result is left on the stack above the arguments.
void search_iterator(int args, object_view view, int value, int next, int index) {
    svalue *base = Vesk_sp() - args;
    if (args > 2) {
        int set_index = view.method("set_index");
        if (set_index < 0) Vesk_error("Cannot call unknown function \"%s\".\n", "set_index");
        // The start and any further arguments are copied for set_index, which consumes the copies;
        // its result is dropped.
        for (int i = 2; i < args; i++) push_svalue(base + i);
        mega_apply(APPLY_LOW, args - 2, view.o, set_index);
        pop_stack();
    }
    for (;;) {
        // The value is read before the first advance, so the element the iterator already stands
        // on is compared too.
        mega_apply(APPLY_LOW, 0, view.o, value);
        int found = is_eq(Vesk_sp() - 1, base + 1);
        pop_stack();
        if (found) {
            // The answer of index stays on the stack as the result of the search.
            mega_apply(APPLY_LOW, 0, view.o, index);
            return;
        }
        mega_apply(APPLY_LOW, 0, view.o, next);
        svalue *more = Vesk_sp() - 1;
        // Integers are tested directly; other types go through the general truth test.
        int go_on = more->type == T_INT ? more->u.integer != 0 : complex_svalue_is_true(more);
        pop_stack();
        if (!go_on) {
            push_undefined();
            return;
        }
    }
}

// True when the object value can be searched; the result is then left on
// the stack above the arguments.
bool search_object(int args, svalue *haystack) {
    // An object without a program has no methods to ask, and f_search then reports a bad argument.
    if (!haystack->u.object->prog) return false;
    object_view view = view_of(haystack);
    // _search is found as every lfun is, protected or not.
    int special = object_value_lfun(haystack, LFUN__SEARCH);
    if (special >= 0) {
        // The haystack itself is left out, since it is the object being called: search(o, x, 3)
        // calls _search(x, 3).
        svalue *base = Vesk_sp() - args;
        for (int i = 1; i < args; i++) push_svalue(base + i);
        mega_apply(APPLY_LOW, args - 1, view.o, special);
        return true;
    }
    // The iterator route needs these three methods; set_index is looked up later, and only when a
    // start is given.
    int value = view.method("value"), next = view.method("next"), index = view.method("index");
    if (value < 0 || next < 0 || index < 0) return false;
    search_iterator(args, view, value, next, index);
    return true;
}

// Whether the characters of affix equal those of s from offset on.
bool matches_at(const vesk_string *s, ptrdiff_t offset, const vesk_string *affix) {
    // With equal widths the bytes can be compared at once. The offset counts characters, so it is
    // scaled: offset 3 at size_shift 1 is byte 6.
    if (s->size_shift == affix->size_shift) {
        return memcmp(s->str + (offset << s->size_shift), affix->str, size_t(affix->len) << affix->size_shift) == 0;
    }
    CHARSPAN a = string_charspan(s), b = string_charspan(affix);
    for (ptrdiff_t i = affix->len - 1; i >= 0; i--) {
        if (index_charspan(a, offset + i) != index_charspan(b, i)) return false;
    }
    return true;
}

// The tests every affix passes first: room, width and character range.
bool may_hold(const vesk_string *s, const vesk_string *affix) {
    return s->len >= affix->len && s->size_shift >= affix->size_shift && string_range_contains_string(s, affix);
}

// Asks the object for its size first, then indexes it character by character and stops at the
// first difference. Results of these calls are popped as soon as they are read.
INT_TYPE object_has_prefix(int args, object *o, vesk_string *prefix) {
    int size = o->prog ? find_identifier("_sizeof", o->prog) : -1;
    if (size < 0) Vesk_error("Object in argument 1 lacks lfun::_sizeof().\n");
    mega_apply(APPLY_LOW, 0, o, size);
    svalue *length = Vesk_sp() - 1;
    // A size that is not an integer counts as too short, so the answer is 0 and not an error.
    bool long_enough = length->type == T_INT && length->u.integer >= prefix->len;
    pop_stack();
    if (!long_enough) return 0;
    CHARSPAN chars = string_charspan(prefix);
    for (ptrdiff_t i = 0; i < prefix->len; i++) {
        // f_index replaces the copied object and the index with the element found. The object is
        // at Vesk_sp() - args again in the next round because that element is popped.
        push_svalue(Vesk_sp() - args);
        push_int(INT_TYPE(i));
        f_index(2);
        svalue *ch = Vesk_sp() - 1;
        if (ch->type != T_INT) Vesk_error("Unexepected value returned from index operator.\n");
        bool same = ch->u.integer == index_charspan(chars, i);
        pop_stack();
        if (!same) return 0;
    }
    return 1;
}
} // namespace

extern "C" {

void f_search(int args) {
    if (args < 2) wrong_number_of_args_error("search", args, 2);
    svalue *haystack = Vesk_sp() - args;
    switch (haystack->type) {
        case T_ARRAY: {
            // The limit -1 lets an array search start beyond the end.
            INT_TYPE start = args > 2 ? start_of(args, -1) : 0;
            return_int(args, array_search(haystack->u.array, haystack + 1, start));
            return;
        }
        case T_MAPPING: {
            svalue result;
            mapping_search_no_free(&result, haystack->u.mapping, haystack + 1, args > 2 ? haystack + 2 : nullptr);
            pop_n_elems(args);
            move_svalue_to_stack(&result);
            return;
        }
        case T_OBJECT:
            if (search_object(args, haystack)) {
                // The result is lifted off without dropping its reference, so that the arguments
                // beneath it can be popped first.
                svalue result = *--Vesk_sp();
                pop_n_elems(args);
                move_svalue_to_stack(&result);
                return;
            }
            break;
        case T_STRING: return_int(args, search_string(args, haystack->u.string)); return;
        default: break;
    }
    bad_argument("search", args, 1, "string|array|mapping|object");
}

void f_has_prefix(int args) {
    if (args < 2) wrong_number_of_args_error("has_prefix", args, 2);
    svalue *s = Vesk_sp() - args;
    if (s->type != T_STRING && s->type != T_OBJECT) {
        bad_argument("has_prefix", args, 1, "string|object");
    }
    if (s[1].type != T_STRING) bad_argument("has_prefix", args, 2, "string");
    vesk_string *prefix = s[1].u.string;
    if (s->type == T_OBJECT) {
        return_int(args, object_has_prefix(args, s->u.object, prefix));
        return;
    }
    vesk_string *text = s->u.string;
    // The room check in may_hold must come first, since matches_at reads prefix->len characters
    // unchecked. Identical strings need no comparison.
    return_int(args, may_hold(text, prefix) && (text == prefix || matches_at(text, 0, prefix)));
}

void f_has_suffix(int args) {
    if (args < 2) wrong_number_of_args_error("has_suffix", args, 2);
    svalue *s = Vesk_sp() - args;
    if (s->type != T_STRING) bad_argument("has_suffix", args, 1, "string");
    if (s[1].type != T_STRING) bad_argument("has_suffix", args, 2, "string");
    vesk_string *text = s->u.string, *suffix = s[1].u.string;
    // may_hold also keeps the offset from going negative: "hello" and "lo" compare from 5 - 2 = 3.
    return_int(args,
               may_hold(text, suffix) && (text == suffix || matches_at(text, text->len - suffix->len, suffix)));
}
}
