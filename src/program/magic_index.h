// The classes behind the `::` forms of compiled code (::`->, ::`->=,
// ::_indices, ::_values and ::_types): an instance holds an object and the
// inherit of its program to look in, and its `() reads, writes or lists
// the identifiers of that inherit, protected ones included on request.
#pragma once

#include <cstdint>

struct inherit;
struct object;
struct program;

// The storage of a magic index object.
struct magic_index_storage {
    inherit *context; // the inherit of obj's program to look in
    object *obj;      // the script variable __obj: the object indexed (counted)
};

extern "C" {
extern program *magic_index_program;
extern program *magic_set_index_program;
extern program *magic_indices_program;
extern program *magic_values_program;
extern program *magic_types_program;

// Registers the five classes inside a compiler (after the program support
// and the compiler classes have started).
void init_magic_index_programs(void);
// Releases them.
void exit_magic_index_programs(void);

// Pushes a new instance of the magic program p for the running frame: its
// object `depth` lexical levels out, seen as the inherit `inherit_offset`
// past the frame's context there. Raises "Illegal magic index call.\n"
// without a current object and "Cannot index in destructed parent
// object.\n" when the object reached is destructed.
void make_magic_index_object(program *p, int inherit_offset, int depth);

// The routines of the magic index instructions (levels out, inherit
// offset): each pushes an instance of its class.
void instr_magic_index(int32_t depth, int32_t inherit);
void instr_magic_set_index(int32_t depth, int32_t inherit);
void instr_magic_indices(int32_t depth, int32_t inherit);
void instr_magic_values(int32_t depth, int32_t inherit);
void instr_magic_types(int32_t depth, int32_t inherit);
}
