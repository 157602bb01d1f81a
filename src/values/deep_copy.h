// Deep copies of values, behind the script function copy_value: arrays,
// mappings and multisets are copied with their contents copied in turn; every other value
// (objects, programs, functions, strings) is shared. A container met again,
// also through a cycle, gives the copy made of it the first time, so that
// the copy has the shape of the original.
//
// The seen mapping (done) maps each container already copied to its copy;
// the copiers add to it before they copy the contents. Null means none yet.
#pragma once

#include <cstddef>

#include "values/svalue.h"

struct array;
struct mapping;

extern "C" {
// Fills the n slots at to, which hold no values, with deep copies of the
// values at from. Without a seen mapping one is made here when a container
// whose kinds can form cycles comes, and freed at the end.
void copy_svalues_recursively_no_free(svalue *to, const svalue *from, size_t n, mapping *done);
// A deep copy of the array with its flags (less ARRAY_FLAG_LVALUES) and
// type_field; an empty array gives the shared empty array of its weak flag.
array *copy_array_recursively(array *a, mapping *done);
// A deep copy of the mapping with its block's flags; a mapping whose keys
// and values hold nothing that can contain references gives a mapping
// sharing its block.
mapping *copy_mapping_recursively(mapping *m, mapping *done);
}
