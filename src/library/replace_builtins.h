// The script function replace: substitutes values in strings, arrays and
// mappings.
#pragma once

extern "C" {
// replace(subject, from, to) and replace(subject, mapping(string:string)).
// An array or mapping subject is changed in place and returned; a string
// subject gives a new string.
void f_replace(int args);
}
