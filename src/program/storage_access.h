// Where native code finds its data inside an object: the storage block of
// an object holds the storage of every inherited program at a fixed offset,
// found by program and cached by program ids.
#pragma once

#include <cstddef>

struct object;
struct program;

// Entries of the storage offset cache.
constexpr int STORAGE_OFFSET_CACHE_SIZE = 1024;

extern "C" {
// The storage of program q inside the object, or null when the object is
// destructed or does not inherit q.
void *get_storage(object *o, program *q);
// The storage offset of q inside p's objects: that of the first inherit of
// p whose program is q; -1 when p is null or does not inherit q.
ptrdiff_t low_get_storage(program *p, program *q);
// The storage of inherit number i of the object's program; null for a null
// or destructed object.
void *get_inherit_storage(object *o, int i);
// The storage of inherit number i of the current frame's context program
// inside the current object.
void *get_inherited_storage(int i);
// The storage of program q in the object levels lexical levels out from the
// current frame: among the inherits of the inherit the walk reaches (that
// one included), the first whose program is q, else the reached inherit's
// own. Raises "Cannot access storage of destructed parent object.\n".
void *parent_storage(int levels, program *q);
}
