// The raw memory behind memory-like objects, for native code that reads
// their characters in place instead of copying them out.
#pragma once

#include <cstddef>

struct object;

// What get_memory_object_memory found behind an object.
enum memory_object_kind : int {
    MEMORY_OBJECT_NONE = 0,
    MEMORY_OBJECT_MEMORY = 1,        // System.Memory (the _system module's Memory)
    MEMORY_OBJECT_STRING_BUFFER = 2, // String.Buffer
    MEMORY_OBJECT_BYTE_BUFFER = 3,   // Stdio.Buffer (the _Stdio module's Buffer): its unread bytes
};

extern "C" {
// The memory of the object: for a Memory its block (null when it holds
// none), its size in bytes and width shift 0; for a _Stdio Buffer its
// unread bytes (width shift 0); for a String.Buffer its characters (an
// empty text when it has none), their count and their width shift. A
// String.Buffer of wide
// characters gives MEMORY_OBJECT_NONE when the caller asks for no shift,
// since it could not read them as bytes. Every output is written only
// when its pointer is not null. Any other object, a destructed one or null
// gives MEMORY_OBJECT_NONE; nothing raises.
// The three classes are what the master's resolv gives for
// "String.Buffer", "Stdio.Buffer" and "System.Memory", each asked once and
// kept while it is a program (an error in resolv is reported and, like any
// other value, makes the next call ask again); an object of a class
// inheriting one counts. Without a master it is the fatal "Couldn't load
// master object.\n".
int get_memory_object_memory(object *o, void **ptr, ptrdiff_t *len, int *shift);
// Releases the kept classes; at exit.
void exit_memory_object_classes(void);

// A borrower that reads a Memory object's block in place (a byte buffer)
// counts itself while it does: as long as one does, the object's free,
// allocate, shmat and create without arguments raise instead of releasing
// the block. Each borrow is matched by one return; other objects are left
// alone.
void borrow_memory_object_memory(object *o);
void return_memory_object_memory(object *o);
}
