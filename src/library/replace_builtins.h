// The script function replace: substitutes values in strings, arrays and
// mappings.
#pragma once

struct node;

extern "C" {
// replace(subject, from, to) and replace(subject, mapping(string:string)).
// An array or mapping subject is changed in place and returned; a string
// subject gives a new string.
void f_replace(int args);
// The optimiser hook of replace: a call whose subject may be an array or a
// mapping changes it in place, so it is flagged as a side effect and never
// dropped as a statement. It never replaces the call.
node *optimize_replace(node *call);
}
