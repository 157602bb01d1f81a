// search, has_prefix and has_suffix: finding a value in a string, array,
// mapping or object, and the affix tests of strings.
#pragma once

extern "C" {
// search(haystack, needle, start?): the first position (or, for a mapping,
// key) of the needle at or after the start; -1, or UNDEFINED for a mapping,
// when there is none. Objects answer through _search or the iterator
// methods value, next, index and set_index.
void f_search(int args);
// has_prefix(string|object, string) and has_suffix(string, string): 1 when
// the string begins (ends) with the other, else 0. An object is read
// through _sizeof and `[].
void f_has_prefix(int args);
void f_has_suffix(int args);
}
