// Whether values are constant for the compiler: a value is constant unless
// it is, or holds, a stand-alone object (the compiler's placeholder objects,
// whose list link points to themselves). Containers are searched through;
// one already under examination counts as constant, so cycles end.
#pragma once

#include <cstddef>

#include "values/svalue.h"

struct array;
struct mapping;
struct multiset;

// The containers under examination, innermost first; records live on
// their owners' stacks.
struct constant_chain {
    const constant_chain *next;
    const void *container;
};

extern "C" {
// The n values at s, whose kinds are within kinds: 1 when constant. A run of
// integers, floats and strings only is constant at once.
int values_are_constant(const svalue *s, size_t n, ::type_field kinds, const constant_chain *chain);
// The elements, after their type_field is recomputed.
int array_is_constant(array *a, const constant_chain *chain);
// The keys and values.
int mapping_is_constant(mapping *m, const constant_chain *chain);
// The elements.
int multiset_values_are_constant(multiset *m, const constant_chain *chain);
}
