// Soft casts and checks of values against types. A soft cast makes the
// compiler treat an expression as of type T where that is possible, without
// converting the value: the type after it is the part of the expression's
// type that T allows. Beside it, the run-time test whether a value belongs
// to a type, and the remainder of a function type after an actual argument
// value (which picks the variant of an overloaded function).
#pragma once

struct svalue;
struct vesk_type;

// Flag of soft_cast_type: widen instead of narrowing. It is toggled for the
// argument types of functions and the index types of mappings, where values
// flow the other way.
constexpr int SOFT_CAST_WIDEN = 1;
// Flag of value_matches_type and check_call_with_values: the answer is
// inverted (toggled by each negation).
constexpr int VALUE_MATCH_INVERTED = 0x40;

extern "C" {
// The type of the source after a cast to the target (a new reference), or
// null when the two have nothing in common. Callers pass flags 0.
vesk_type *soft_cast_type(vesk_type *target, vesk_type *source, int flags);
// 1 when the value belongs to the type, else 0.
int value_matches_type(vesk_type *t, int flags, const svalue *value);
// What remains of the function type after the value as its next argument
// (a new reference), or null when the value does not fit.
vesk_type *check_call_with_values(vesk_type *fun, int flags, const svalue *value);
}
