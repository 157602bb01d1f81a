// The lvalue protocol through which compiled code reads and assigns indexed
// places. An lvalue is a pair of values: a container (an array, mapping or
// object), or a T_SVALUE_PTR to a variable with an unused second value, or
// a T_LVALUE_LIST with an array of such pairs as its second value. Indexing
// anything else raises "Indexing the NULL value.\n" or "Indexing a basic
// type.\n".
#pragma once

#include "values/svalue.h"

extern "C" {
// Reads the place's value into to, with a new reference; a list of places
// reads as an array of their values.
void lvalue_to_svalue_no_free(svalue *to, const svalue *lval);
// Assigns the value to the place; a list of places takes an array of
// exactly as many values, assigned in order.
void assign_lvalue(svalue *lval, svalue *from);
// Assigns the value in the slot right above the pair.
void assign_lvalue_from_top(svalue *lval);
// The payload address of the place's value when that value has the tag, or
// null (always for a list of places and for places behind indexing methods).
short_svalue *get_pointer_if_this_type(svalue *lval, int tag);
}
