// The raw memory behind memory-like objects, for native code that reads
// their characters in place instead of copying them out.
#pragma once

#include <cstddef>

struct object;

// What get_memory_object_memory found behind an object.
enum memory_object_kind : int {
    MEMORY_OBJECT_NONE = 0,
    MEMORY_OBJECT_STRING_BUFFER = 2, // the Builtin module's Buffer, or a class that inherits it
};

extern "C" {
// The memory of the object: for a Buffer its characters (an empty text when
// it has none), their count and their width shift. A Buffer of wide
// characters gives MEMORY_OBJECT_NONE when the caller asks for no shift,
// since it could not read them as bytes. Every output is written only
// when its pointer is not null. Any other object, a destructed one or null
// gives MEMORY_OBJECT_NONE; nothing raises.
int get_memory_object_memory(object *o, void **ptr, ptrdiff_t *len, int *shift);
}
