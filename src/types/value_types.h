// The types of values: the exact type the compiler gives a constant or a
// literal, and the looser type of a program's constants.
#pragma once

struct svalue;
struct vesk_type;

extern "C" {
// The exact type of a value (new reference): int(v..v) for a non-zero
// integer and zero for 0, string(int(smallest..largest)) of a string's
// characters (string(zero) when empty), type(T) for a type value, the leaf
// type of the kind otherwise.
vesk_type *type_of_svalue(const svalue *value);
// As type_of_svalue, but a non-zero integer gives int and a string gives
// string.
vesk_type *lax_type_of_svalue(const svalue *value);
}
