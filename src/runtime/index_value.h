// Indexing one value by another, over every kind of value: value[index]
// and value->name (an arrow index is a string index of subtype 1, which
// objects resolve through `-> and every other kind reads as a string).
#pragma once

#include "values/svalue.h"

extern "C" {
// Stores what[index] into the slot to, which holds no value yet; the
// caller owns it afterwards. Strings take int indices (negative from the
// end) and give the character code; multisets give 1 for a member, else
// UNDEFINED; arrays, mappings, objects and programs index as their own
// indexing does; an int indexed by a string is indexed as a big integer
// (its methods). Anything else raises "Cannot index %s with ...".
void index_value_no_free(svalue *to, const svalue *what, const svalue *index);
// The two top values (the value, then the index) become value[index].
void o_index(void);
}
