/*
 * Turns a type graph into text by walking it recursively and appending each piece to the global
 * string buffer, so the order of the calls is the order of the output. The central switch writes
 * short kinds itself and hands strings, functions and objects to helpers, which call back into it
 * for the types nested inside. Default forms are shortened to a bare word, such as "mapping" when
 * index and value are both mixed. Only the function that returns a string brackets the walk with
 * buffer setup and collection; the other two entries append to whatever the buffer already holds.
 */
#include "types/type_printing.h"

#include <climits>
#include <cstdio>

#include "base/dynamic_buffer.h"
#include "strings/string_ops.h"
#include "strings/stralloc.h"
#include "types/vesk_types.h"

namespace {
// The format must carry exactly one %ld. With a 64-bit long the longest use, "..%ld)" with a
// 20-character negative number, takes 23 characters and the terminator, which fills the array
// exactly.
void put_number(const char *format, long n) {
    char text[24];
    snprintf(text, sizeof text, format, n);
    my_strcat(text);
}

// Writes a single character, so n must be 0 to 9 to come out as a digit.
void put_digit(intptr_t n) { my_putchar(int('0' + n)); }

// N when the range is 0 .. 2^N - 1 with a positive maximum other than
// MAX_INT_TYPE (a maximum of -1 passes the power test but is no such range).
int bit_width(const vesk_type *t) {
    intptr_t min = t->car.number, max = t->cdr.number;
    // max & (max + 1) is zero only when all bits below the top one are set: 255 & 256 is 0, so
    // 0..255 has a width of 8, while 254 & 255 is 254 and gives 0, meaning no short form.
    if (min != 0 || max <= 0 || max == MAX_INT_TYPE || (max & (max + 1))) return 0;
    int bits = 0;
    for (; max; max >>= 1) bits++;
    return bits;
}

void describe(const vesk_type *t);

void describe_in_parentheses_if(bool wrap, const vesk_type *t) {
    if (wrap) my_putchar('(');
    describe(t);
    if (wrap) my_putchar(')');
}

bool is_or(const vesk_type *t) { return t->kind == T_OR; }

// One alternative of a string's character range: an int range in the short
// form "8bit", "min..max" (open ends left out), anything else in full.
void describe_character_range(const vesk_type *t) {
    while (t->kind == T_ASSIGN) t = t->cdr.type;
    // Assignment markers around the alternative have been stripped by now, so they do not show in
    // the text of a string.
    if (t->kind != T_INT) {
        describe(t);
        return;
    }
    if (int bits = bit_width(t)) {
        put_number("%ldbit", bits);
        return;
    }
    // A range of 0..1000 gives "0..1000"; one that starts at MIN_INT_TYPE and ends at 5 gives
    // "..5".
    if (t->car.number != MIN_INT_TYPE) put_number("%ld", long(t->car.number));
    my_strcat("..");
    if (t->cdr.number != MAX_INT_TYPE) put_number("%ld", long(t->cdr.number));
}

void describe_string(const vesk_type *t) {
    my_strcat("string");
    const vesk_type *range = t->car.type;
    if (range->kind == T_ZERO) {
        my_strcat("(zero)");
        return;
    }
    // A full character range says nothing, so the bare word stands for it.
    if (is_full_int(range)) return;
    my_putchar('(');
    // A union leans to the right: car is one alternative and cdr the rest. The loop leaves the
    // last alternative to the call after it, so 0..255 or'ed with 1000..2000 gives "string(8bit |
    // 1000..2000)".
    for (; is_or(range); range = range->cdr.type) {
        describe_character_range(range->car.type);
        my_strcat(" | ");
    }
    describe_character_range(range);
    my_putchar(')');
}

// Accepts the two kinds in either order, so callers need not know how the union sorts them.
bool is_or_of(const vesk_type *t, type_kind a, type_kind b) {
    return is_or(t) && ((t->car.type->kind == a && t->cdr.type->kind == b) ||
                        (t->car.type->kind == b && t->cdr.type->kind == a));
}

void describe_function(const vesk_type *t) {
    my_strcat("function");
    // The bare word is used only when there are no fixed arguments, the result is mixed or void,
    // and the remaining arguments are zero, with or without void.
    if (t->kind == T_MANY && is_or_of(t->cdr.type, T_MIXED, T_VOID) &&
        (t->car.type->kind == T_ZERO || is_or_of(t->car.type, T_ZERO, T_VOID)))
        return;
    my_putchar('(');
    bool arguments = false;
    // Each T_FUNCTION node holds one argument in car and the rest of the function in cdr. The
    // chain must end in a T_MANY node, whose car is the type of further arguments and whose cdr is
    // the result.
    for (; t->kind == T_FUNCTION; arguments = true) {
        if (arguments) my_strcat(", ");
        describe(t->car.type);
        // Assignments found here wrap the rest of the function, but are written behind the
        // argument just printed: an int followed by marker 0 gives "int0=".
        for (t = t->cdr.type; t->kind == T_ASSIGN; t = t->cdr.type) {
            put_digit(t->car.number);
            my_putchar('=');
        }
    }
    // Void here means that no further arguments are taken. Without fixed arguments either, a
    // function returning int reads "function( : int)".
    if (t->car.type->kind != T_VOID) {
        if (arguments) my_strcat(", ");
        describe(t->car.type);
        my_strcat(" ...");
    }
    my_strcat(" : ");
    describe(t->cdr.type);
    my_putchar(')');
}

void describe_object(const vesk_type *t) {
    my_strcat("object");
    // A program id of 0 is the general object type, so there is no id to show.
    if (!t->cdr.number) return;
    my_strcat(t->car.number ? "(is " : "(implements ");
    // No program can be looked up by id yet, so the id stands for it.
    put_number("%ld)", long(t->cdr.number));
}

void describe(const vesk_type *t) {
    // Marker kinds are printed as the character that the kind's own value encodes, and have no
    // operands to visit.
    if (is_marker_kind(t->kind)) {
        my_putchar(t->kind);
        return;
    }
    switch (t->kind) {
    case T_INT:
        my_strcat("int");
        if (is_full_int(t)) return;
        if (int bits = bit_width(t)) {
            put_number("(%ldbit)", bits);
            return;
        }
        // Unlike a string's range, both bounds are written even when one is open. A range of -1..5
        // gives "int(-1..5)".
        put_number("(%ld", long(t->car.number));
        put_number("..%ld)", long(t->cdr.number));
        return;
    case T_FLOAT: my_strcat("float"); return;
    case T_ZERO: my_strcat("zero"); return;
    case T_VOID: my_strcat("void"); return;
    case T_MIXED: my_strcat("mixed"); return;
    case T_UNKNOWN: my_strcat("unknown"); return;
    case T_ARRAY: case T_MULTISET:
        my_strcat(t->kind == T_ARRAY ? "array" : "multiset");
        if (t->car.type->kind != T_MIXED) describe_in_parentheses_if(true, t->car.type);
        return;
    case T_MAPPING:
        my_strcat("mapping");
        if (t->car.type->kind == T_MIXED && t->cdr.type->kind == T_MIXED) return;
        my_putchar('(');
        describe(t->car.type);
        my_putchar(':');
        describe(t->cdr.type);
        my_putchar(')');
        return;
    case T_OBJECT: describe_object(t); return;
    case T_PROGRAM:
        my_strcat("program");
        // A program whose object has id 0 can be any program, so the operand is dropped.
        if (t->car.type->kind == T_OBJECT && !t->car.type->cdr.number) return;
        describe_in_parentheses_if(true, t->car.type);
        return;
    case T_TYPE:
        my_strcat("type");
        describe_in_parentheses_if(true, t->car.type);
        return;
    case T_STRING: describe_string(t); return;
    case T_FUNCTION: case T_MANY: describe_function(t); return;
    case T_ATTRIBUTE: {
        const vesk_string *name = t->car.name;
        // The name is appended byte by byte, which suits only strings with a size_shift of 0. For
        // others the name is left out and the marked type is printed alone.
        if (name->size_shift) {
            describe(t->cdr.type);
        } else if (c_compare_string(name, "deprecated", 10)) {
            my_strcat("__deprecated__");
            describe_in_parentheses_if(true, t->cdr.type);
        } else {
            my_strcat("__attribute__(\"");
            my_binary_strcat(name->str, size_t(name->len));
            my_strcat("\", ");
            describe(t->cdr.type);
            my_putchar(')');
        }
        return;
    }
    case T_NAME: {
        const vesk_string *name = t->car.name;
        if (name->size_shift) {
            describe(t->cdr.type);
            return;
        }
        my_strcat("{ ");
        my_binary_strcat(name->str, size_t(name->len));
        my_strcat(" = ");
        describe(t->cdr.type);
        my_strcat(" }");
        return;
    }
    case T_SCOPE:
        my_strcat("scope(");
        put_digit(t->car.number);
        my_putchar(',');
        describe(t->cdr.type);
        my_putchar(')');
        return;
    case T_TUPLE:
        my_putchar('[');
        describe(t->car.type);
        my_putchar(',');
        describe(t->cdr.type);
        my_putchar(']');
        return;
    case T_ASSIGN:
        my_putchar('(');
        put_digit(t->car.number);
        my_putchar('=');
        describe(t->cdr.type);
        my_putchar(')');
        return;
    case T_RING:
        my_putchar('(');
        describe(t->car.type);
        // The length is passed explicitly: a closing parenthesis, the single byte 0xb0 and an
        // opening parenthesis.
        my_binary_strcat(")\xb0(", 3);
        describe(t->cdr.type);
        my_putchar(')');
        return;
    case T_NOT:
        my_putchar('!');
        // "!" binds tightest, then "&", then "|". Parentheses go only where an operand binds more
        // loosely, as in "!(int | float)"; the T_OR case therefore needs none, and a chain of
        // unions prints flat.
        describe_in_parentheses_if(t->car.type->kind == T_AND || is_or(t->car.type), t->car.type);
        return;
    case T_AND:
        describe_in_parentheses_if(is_or(t->car.type), t->car.type);
        my_strcat(" & ");
        describe_in_parentheses_if(is_or(t->cdr.type), t->cdr.type);
        return;
    case T_OR:
        describe(t->car.type);
        my_strcat(" | ");
        describe(t->cdr.type);
        return;
    }
    // Every case above returns, so only a kind without a case gets here.
    put_number("unknown code(%ld)", long(t->kind));
}
} // namespace

extern "C" {

void describe_type_into_buffer(const vesk_type *type) { describe(type); }

void describe_type(const vesk_type *type) { describe(type); }

vesk_string *describe_type_string(const vesk_type *type) {
    // Null has to be caught first, since the walk reads the kind at once.
    if (!type) return make_shared_string("mixed");
    dynamic_buffer saved;
    init_buf(&saved);
    describe(type);
    return debug_free_buf(&saved);
}
}
