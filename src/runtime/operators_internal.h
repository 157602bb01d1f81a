// What the operator functions share: operand kinds, the operator methods of
// objects and the calls through them, integer results that may leave 32
// bits, and the errors every family raises alike.
#pragma once

#include <cstdint>

#include "base/global.h"
#include "runtime/bignum.h"
#include "runtime/interpret.h"
#include "values/svalue.h"

// The kinds of operands as a set: bit 1 << (tag & 31).
using kind_set = uint32_t;
constexpr kind_set kind_bit(unsigned tag) { return 1u << (tag & 31); }
inline kind_set kinds_of(const svalue *s, int n) {
    kind_set kinds = 0;
    for (int i = 0; i < n; i++) kinds |= kind_bit(s[i].type);
    return kinds;
}

inline bool fits_int(INT64 i) { return i >= MIN_INT_TYPE && i <= MAX_INT_TYPE; }

// The reference of the operator method lfun in the inherit program that the
// object value names (offset by that inherit's identifier level); -1 for a
// value that is not an object, a destructed object, or no such method.
int operator_method(const svalue *v, int lfun);

// Pushes the integer, as a big integer when it does not fit 32 bits.
void push_int_result(INT64 i);

// The value of an int, or of a big integer of the installed class that fits
// 64 bits.
inline bool small_integer_value(const svalue *s, INT64 *v) {
    if (s->type == T_INT) {
        *v = s->u.integer;
        return true;
    }
    return is_bignum_object_in_svalue(s) && bignum_int64_value(s->u.object, v);
}
// The values of the two operands when one is a big integer of the installed
// class and each is an int or such a big integer that fits 64 bits. The
// operators combine such pairs natively: the big-integer methods would give
// the same value (an int when it fits one), only by way of a result object.
inline bool small_integer_operands(const svalue *s, INT64 *a, INT64 *b) {
    return (s[0].type == T_OBJECT || s[1].type == T_OBJECT) && small_integer_value(&s[0], a) &&
           small_integer_value(&s[1], b);
}
// The same while no trace is on: for the operators whose big-integer
// method calls a trace shows, which keep showing them.
inline bool untraced_small_integer_operands(const svalue *s, INT64 *a, INT64 *b) {
    return !Vesk_interpreter_pointer->trace_level && small_integer_operands(s, a, b);
}
// The value of a big integer of the installed class that fits 64 bits,
// while no trace is on (see untraced_small_integer_operands).
inline bool untraced_small_integer(const svalue *s, INT64 *v) {
    return !Vesk_interpreter_pointer->trace_level && is_bignum_object_in_svalue(s) &&
           bignum_int64_value(s->u.object, v);
}
// Replaces the n (1 or 2) operands at the top of the stack, which
// small_integer_operands or untraced_small_integer accepted, by the 64-bit
// result: an int when it fits, else a big integer, made in the first
// operand's object when the stack holds its only reference (as that
// object's own operator would).
void put_small_integer_result(int n, INT64 r);

// Calls the object's method ref with the topmost args values as arguments;
// the result then replaces the value in self, which must lie below them.
void call_method_into(svalue *self, int ref, int args);

// The forward method lfun of the object in the first of the n topmost
// values, called with the other n - 1: its result replaces all n. A
// destructed object raises "Called in destructed object.\n" and one without
// the method "Operator not in object.\n" (bad argument 1 to name, expecting
// "object").
void call_forward_method(const char *name, int lfun, int n);

// Replaces the value in the slot by the float of the same value: an int
// directly, a big integer through its cast method.
void cast_to_float(svalue *slot);

// Replaces the value in the slot by the object type of the program it
// names (a function or program value); false when it names none.
bool program_to_type(svalue *slot);

// The error for the n topmost operands: "Bad argument %d to %s(). Expected
// %s.\n" naming argument which_arg.
[[noreturn]] void bad_operand(const char *name, int n, int which_arg, const char *expected);
// A new_error naming the operator with the text, over the n topmost values.
[[noreturn]] void operator_error(const char *name, const char *text, int n);

// Replaces the value in the slot (a multiset) by the array of its elements.
void multiset_slot_to_array(svalue *slot);
