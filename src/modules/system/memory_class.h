// The Memory class of the _system module: one block of raw bytes, from the
// heap or a view of a named shared-memory section, read and written by
// bytes, ranges and runs of 16- and 32-bit values in either byte order.
#pragma once

#include <cstdint>

struct object;
struct program;

// Flags of a memory_storage.
constexpr uint32_t MEMORY_WRITEABLE = 0x02;
constexpr uint32_t MEMORY_FROM_HEAP = 0x10;
constexpr uint32_t MEMORY_SHARED_SECTION = 0x40;

// The storage of a Memory object. With no block, size and flags are 0.
// While borrows is not 0 a borrower (a byte buffer) reads the block in
// place, and nothing releases or replaces it.
struct memory_storage {
    uint8_t *block;
    uint32_t size;
    uint32_t flags;
    int32_t borrows;
};

extern "C" {
extern program *memory_program;

// The storage of a Memory object (or of an object inheriting the class), or
// null for another object or a destructed one.
memory_storage *memory_storage_of_object(object *o);

// Makes the class and adds it to the module under construction as
// "Memory"; the shutdown drops the program.
void init_memory_class(void);
void exit_memory_class(void);
}
