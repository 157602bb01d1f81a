/*
 * The functions check the count and type of their arguments, compute from values still on the
 * stack, and then put one result in the arguments' place. String pointers are borrowed from the
 * stack, so a result is finished before the pop that may free its source. The size_shift of a
 * string (0, 1 or 2 for 8, 16 or 32 bits) chooses the whitespace test and the starting width of a
 * builder. Nothing is remembered between calls except the flag that f_string_secure sets on the
 * shared string itself.
 */
#include "library/string_functions.h"

#include "program/lfuns.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"

namespace {

void check_count(const char *name, int args, int expected) {
    if (args != expected) wrong_number_of_args_error(name, args, expected);
}

// The single string argument of name, checked.
vesk_string *string_argument(const char *name, int args) {
    check_count(name, args, 1);
    // The count is known to be 1 here, so the top slot is argument 1. The returned pointer is
    // borrowed from that slot and must not be used after the arguments are popped.
    if (Vesk_sp()[-1].type != T_STRING) bad_argument(name, args, 1, "string");
    return Vesk_sp()[-1].u.string;
}

// Passes the caller's reference to result on to the stack. The result must be complete before the
// call, because the pop can free the string it was made from.
void replace_arguments(int args, vesk_string *result) {
    pop_n_elems(args);
    push_string(result);
}

// An object argument whose _sprintf answers the conversion: true when the
// object's answer replaced the argument.
bool object_answers(int conversion) {
    svalue *value = Vesk_sp() - 1;
    if (value->type != T_OBJECT) return false;
    // A negative reference means the object has no _sprintf; the caller then goes on to its own
    // type check, which raises for an object.
    int ref = object_value_lfun(value, LFUN__SPRINTF);
    if (ref < 0) return false;
    push_int(conversion);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
    // The call takes the conversion and the empty mapping as its two arguments and leaves its
    // answer directly above the object.
    mega_apply(APPLY_LOW, 2, value->u.object, ref);
    if (Vesk_sp()[-1].type != T_STRING) Vesk_error("Non-string returned from _sprintf()\n");
    // The answer is lifted off without being freed, so that pop_stack drops the object beneath it;
    // it then takes the object's slot with the same reference.
    svalue result = *--Vesk_sp();
    pop_stack();
    *Vesk_sp()++ = result;
    return true;
}

bool is_blank(INT_TYPE c) { return c == ' ' || c == '\t'; }

bool is_narrow_white(INT_TYPE c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0;
}

// Adds codes above 0xFF, which an 8-bit string cannot hold, so narrow strings are tested with
// is_narrow_white alone.
bool is_wide_white(INT_TYPE c) {
    return is_narrow_white(c) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The whitespace test of a string's width.
bool (*whitespace_of(const vesk_string *s))(INT_TYPE) { return s->size_shift ? is_wide_white : is_narrow_white; }

// Narrows the range from both ends and slices what is left: two spaces, "ab" and one space give
// start 2 and end 4, a slice of length 2. The second scan stops at start, so a string of nothing
// but whitespace gives length 0.
void trim(int args, const char *name, bool (*white)(INT_TYPE)) {
    vesk_string *s = string_argument(name, args);
    ptrdiff_t start = 0, end = s->len;
    while (start < end && white(index_shared_string(s, start))) start++;
    while (end > start && white(index_shared_string(s, end - 1))) end--;
    replace_arguments(args, string_slice(s, start, end - start));
}

int hex_digit_value(p_wchar0 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any other byte counts as 0 instead of raising, so f_hex2string turns "4g" into the byte
    // 0x40.
    return 0;
}

const char hex_digits[] = "0123456789abcdef";

// Whether ch can be a character of a string of the width.
bool fits_width(INT_TYPE ch, int shift) {
    if (shift == 0) return ch >= 0 && ch <= 0xff;
    if (shift == 1) return ch >= 0 && ch <= 0xffff;
    return true;
}

// Whether ch is among the set's len characters. The bound is the set's
// length: a set may hold no character at all once brought to a width.
bool in_set(const vesk_string *set, INT_TYPE ch) {
    for (ptrdiff_t i = 0; i < set->len; i++)
        if (index_shared_string(set, i) == ch) return true;
    return false;
}

// The characters of set that a string of the width can hold, at that width.
vesk_string *set_at_width(const vesk_string *set, int shift) {
    // Characters that do not fit are dropped, since they could never match in the string being
    // scanned. The result may be empty, and the caller has to free it.
    string_builder sb;
    init_string_builder_alloc(&sb, set->len, shift);
    for (ptrdiff_t i = 0; i < set->len; i++) {
        INT_TYPE ch = index_shared_string(set, i);
        if (fits_width(ch, shift)) string_builder_putchar(&sb, ch);
    }
    return finish_string_builder(&sb);
}

// Collapses whitespace runs of s into replacement; set is null for the
// whitespace class of s's width, which knows no line-break rule.
vesk_string *normalize_space(vesk_string *s, const vesk_string *set, INT_TYPE replacement) {
    bool (*white)(INT_TYPE) = whitespace_of(s);
    string_builder sb;
    init_string_builder_alloc(&sb, s->len, s->size_shift);
    ptrdiff_t i = 0, len = s->len;
    auto is_white = [&](INT_TYPE c) { return set ? in_set(set, c) : white(c); };
    auto skip_white = [&] {
        while (i < len && is_white(index_shared_string(s, i))) i++;
    };
    // Leading whitespace is passed over before the loop, so no replacement can be written at the
    // start.
    skip_white();
    bool replaced = false; // the last appended character is a replacement
    while (i < len) {
        INT_TYPE c = index_shared_string(s, i++);
        // Codes 33 to 132 contain no whitespace of either class (the next code, 133, is 0x85), so
        // they are copied without a test. This holds only without a set, as a set may name any
        // character.
        if (!set && c >= 33 && c <= 132) {
            string_builder_putchar(&sb, c);
            replaced = false;
        } else if (is_white(c)) {
            // Only the first character of a run writes the replacement; the rest find replaced
            // already true.
            if (!replaced) string_builder_putchar(&sb, replacement);
            replaced = true;
        } else if (set && replaced && (c == 10 || c == 13)) {
            // A line break outside the set swallows the whitespace around it: the replacement just
            // written is taken back by shrinking the builder by one, and whitespace after the
            // break is skipped. With a set of one space, "a \n b" becomes "a\nb". A break with no
            // whitespace before it takes the last branch, and blanks after it still collapse to
            // one replacement.
            string_builder_allocate(&sb, -1, 0);
            string_builder_putchar(&sb, c);
            replaced = false;
            skip_white();
        } else {
            string_builder_putchar(&sb, c);
            replaced = false;
        }
    }
    // A run at the end has left a replacement behind, which is removed so that the result does not
    // end in one.
    if (replaced) string_builder_allocate(&sb, -1, 0);
    return finish_string_builder(&sb);
}

} // namespace

extern "C" {

void f_int2char(int args) {
    check_count("int2char", args, 1);
    if (object_answers('c')) return;
    if (Vesk_sp()[-1].type != T_INT) bad_argument("int2char", args, 1, "int");
    INT_TYPE c = Vesk_sp()[-1].u.integer;
    vesk_string *result;
    // The unsigned comparison also sends negative codes to the builder branch.
    if (uint32_t(c) <= 255) {
        p_wchar0 byte = p_wchar0(c);
        result = make_shared_binary_string0(&byte, 1);
    } else {
        string_builder sb;
        // The builder starts at 8 bits and relies on string_builder_putchar to widen it for larger
        // codes.
        init_string_builder(&sb, 0);
        string_builder_putchar(&sb, c);
        result = finish_string_builder(&sb);
    }
    replace_arguments(args, result);
}

void f_int2hex(int args) {
    check_count("int2hex", args, 1);
    if (object_answers('x')) return;
    if (Vesk_sp()[-1].type != T_INT) bad_argument("int2hex", args, 1, "int");
    INT_TYPE value = Vesk_sp()[-1].u.integer;
    // Negating in unsigned arithmetic avoids overflow for the lowest 32-bit value, whose magnitude
    // 0x80000000 has no positive signed counterpart.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    // Counts the sign and the first digit; the loops add the remaining digits, four at a time
    // while more than 16 bits are left. For -255 the length starts at 2 and grows to 3, for "-ff".
    ptrdiff_t len = 1 + (value < 0);
    uint32_t m = magnitude;
    for (; m > 0xffff; m >>= 16) len += 4;
    for (; m > 15; m >>= 4) len++;
    vesk_string *result = begin_shared_string(len);
    p_wchar0 *out = STR0(result);
    if (value < 0) out[0] = '-';
    ptrdiff_t at = len;
    // Digits are written from the end backwards. The body runs at least once, so that 0 still
    // gives "0".
    do {
        out[--at] = p_wchar0(hex_digits[magnitude & 15]);
        magnitude >>= 4;
    } while (magnitude);
    replace_arguments(args, end_shared_string(result));
}

void f_string2hex(int args) {
    vesk_string *s = string_argument("string2hex", args);
    if (s->size_shift) Vesk_error("Bad argument 1 to string2hex(), expected 8-bit string.\n");
    vesk_string *result = begin_shared_string(ptrdiff_t(s->len) * 2);
    for (ptrdiff_t i = 0; i < s->len; i++) {
        // The high half of the byte comes first: 0xa5 gives "a5".
        STR0(result)[2 * i] = p_wchar0(hex_digits[STR0(s)[i] >> 4]);
        STR0(result)[2 * i + 1] = p_wchar0(hex_digits[STR0(s)[i] & 15]);
    }
    replace_arguments(args, end_shared_string(result));
}

void f_hex2string(int args) {
    vesk_string *s = string_argument("hex2string", args);
    // Both checks come before begin_shared_string, so an error leaves no half-built string behind.
    if (s->size_shift) Vesk_error("Only hex digits allowed.\n");
    if (s->len & 1) Vesk_error("Can't have odd number of digits.\n");
    vesk_string *result = begin_shared_string(s->len / 2);
    for (ptrdiff_t i = 0; i < s->len / 2; i++)
        STR0(result)[i] = p_wchar0(hex_digit_value(STR0(s)[2 * i]) << 4 | hex_digit_value(STR0(s)[2 * i + 1]));
    replace_arguments(args, end_shared_string(result));
}

void f_string_range(int args) {
    vesk_string *s = string_argument("range", args);
    INT_TYPE min = 0, max = 0;
    check_string_range(s, 0, &min, &max);
    // The bounds are already in locals, so the string may go before the two integers are pushed
    // and gathered into the array.
    pop_n_elems(args);
    push_int(min);
    push_int(max);
    push_array(aggregate_array(2));
}

void f_string_secure(int args) {
    vesk_string *s = string_argument("string_secure", args);
    // The argument stays on the stack as the result. As the string is shared, the flag applies to
    // every holder of the same string.
    s->flags |= STR_WIPE_ON_FREE;
}

void f_string_count(int args) {
    check_count("count", args, 2);
    for (int which = 1; which <= 2; which++)
        if (Vesk_sp()[which - 3].type != T_STRING) bad_argument("count", args, which, "string");
    vesk_string *haystack = Vesk_sp()[-2].u.string, *needle = Vesk_sp()[-1].u.string;
    INT_TYPE count = 0;
    // An empty needle would never move the search forward, so it is answered by rule: "abc" gives
    // 2, the places between characters, and an empty haystack gives 1.
    if (!needle->len) {
        count = haystack->len ? haystack->len - 1 : 1;
    } else {
        for (ptrdiff_t at = 0; at < haystack->len;) {
            at = string_search(haystack, needle, at);
            if (at < 0) break;
            count++;
            // Stepping over the whole match keeps occurrences from overlapping: "aa" is found once
            // in "aaa" and twice in "aaaa".
            at += needle->len;
        }
    }
    pop_n_elems(args);
    push_int(count);
}

void f_string_width(int args) {
    vesk_string *s = string_argument("width", args);
    INT_TYPE width = 8 << s->size_shift;
    pop_n_elems(args);
    push_int(width);
}

void f_string_trim_whites(int args) { trim(args, "trim_whites", is_blank); }

void f_string_trim_all_whites(int args) {
    // The width can be read only from a real string, so the argument is looked at before trim
    // checks it. In the other cases trim is called just to raise the proper error.
    if (args == 1 && Vesk_sp()[-1].type == T_STRING) {
        trim(args, "trim_all_whites", whitespace_of(Vesk_sp()[-1].u.string));
        return;
    }
    trim(args, "trim_all_whites", is_narrow_white);
}

void f_string_normalize_space(int args) {
    if (args < 1) wrong_number_of_args_error("string_normalize_space", args, 1);
    if (args > 2) wrong_number_of_args_error("string_normalize_space", args, 2);
    svalue *base = Vesk_sp() - args;
    if (base[0].type != T_STRING) bad_argument("normalize_space", args, 1, "string");
    // An integer 0 as second argument counts as no set at all.
    bool with_set = args == 2 && !(base[1].type == T_INT && base[1].u.integer == 0);
    if (with_set && base[1].type != T_STRING) bad_argument("normalize_space", args, 2, "string|void");
    vesk_string *s = base[0].u.string;
    if (!with_set) {
        replace_arguments(args, normalize_space(s, nullptr, ' '));
        return;
    }
    vesk_string *given = base[1].u.string;
    if (!given->len) {
        // The pop inside replace_arguments drops the stack's reference, so the string needs
        // another one to come back as its own result.
        add_ref(s);
        replace_arguments(args, s);
        return;
    }
    vesk_string *set = set_at_width(given, s->size_shift);
    // The replacement is taken from the set as given, because the narrowed copy may have lost its
    // first character or be empty.
    vesk_string *result = normalize_space(s, set, index_shared_string(given, 0));
    free_string(set);
    replace_arguments(args, result);
}

void f_string_status(int args) {
    check_count("status", args, 1);
    if (Vesk_sp()[-1].type != T_INT) bad_argument("status", args, 1, "int");
    INT_TYPE verbose = Vesk_sp()[-1].u.integer;
    replace_arguments(args, dump_string_table_statistics(int(verbose)));
}
}
