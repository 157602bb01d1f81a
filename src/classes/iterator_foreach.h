// get_iterator and the stepping of a foreach: the iterator classes are
// stepped through their storage, every other object through the iterator
// protocol (`!, next or `+=, index, value).
#pragma once

struct object;

extern "C" {
// get_iterator(x): an iterator object of its kind for an array, mapping,
// multiset or string; for an object the result of its _get_iterator, or
// the object itself when it has none.
void f_get_iterator(int args);
// Moves the iterator one element on (advance 1) or stays on its current
// element (advance 0) and assigns that element's index and value through
// the two lvalue pairs on top of the stack (index, then value topmost; a
// pair whose first value is the integer tag is left alone). 1 when there
// was an element, 0 at the end.
int foreach_step(object *it, int advance);
}
