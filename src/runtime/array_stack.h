// Arrays to and from the value stack in bulk: spreading an array onto the
// stack, building one from the top values, calling an array of functions
// as one call, automap assignment (a[*] = ...) and the += operator on a
// variable that holds an array, which appends to an unshared array in place.
#pragma once

#include <cstdint>

#include "values/svalue.h"

extern "C" {
// Pushes the elements (the caller's reference to the array is consumed):
// moved when the array is unshared, else copied. Raises the value-stack
// overflow error, pushing nothing, when they do not fit.
void push_array_items(array *a);
// A new array of the top n values, which move into it (the stack drops them
// without releasing them); the shared empty array for n = 0.
array *aggregate_array(INT_TYPE n);
// The unshared array with the (cleaned) value appended; may be another
// record.
array *append_array(array *a, svalue *value);
// Calls every element with the args arguments on the stack and replaces
// them by the array of the results. With reuse set, an unshared array holds
// the results itself. A call that comes back to the same array with the
// same arguments gets the result array being built.
void apply_array(array *a, INT_TYPE args, int reuse);
// Every destination element becomes a copy of the source element; with
// levels of 2 or more, the elements are arrays assigned with levels - 1.
// Raises "Source and destination differs in size in automap?!\n",
// "Too many automap levels.\n" and "Not enough levels of mapping in RHS\n";
// elements assigned before an error keep their new values.
void automap_assign_array(array *destination, array *source, INT_TYPE levels);
// Every element becomes the value; with levels of 2 or more, the elements
// are arrays assigned with levels - 1 ("Too many automap levels.\n").
void automap_assign_value(array *destination, const svalue *value, INT_TYPE levels);
// The += of the n stack entries at the top: an lvalue pair, a slot, and
// n - 3 values to append. The entries are replaced by the lvalue's new value.
void append_to_array_operator(INT_TYPE n);
}
