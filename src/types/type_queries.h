// One-pass questions about a type for the interpreter, the casts, the
// optimiser and the code generator.
#pragma once

struct vesk_type;

extern "C" {
// The value tag (0 to 15) that every value of the type has, or 251 (mixed)
// when they may differ.
int basic_type_tag(const vesk_type *t);
// Whether a value of the type may have the overloadable method of that
// number.
int type_has_lfun(const vesk_type *t, int lfun);
// 1 when no value of the type can be an object or a function, else 0.
int type_excludes_objects(const vesk_type *t);
// The number of arrays around the attribute of that name in t, looking
// through arrays, names and other attributes; -1 when t does not carry it.
int attribute_array_depth(vesk_type *t, const char *name);
}
