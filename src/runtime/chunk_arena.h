// An arena of chunks for many small allocations freed together: each new
// chunk is at least twice the size of the one before, and the arena is
// released as a whole. The user takes bytes from the first chunk by
// advancing its position.
#pragma once

#include <cstddef>

struct arena_chunk {
    arena_chunk *next;      // the chunk made before this one, or null
    unsigned char *position; // the first free byte
    unsigned char *start;   // the first byte of the data, right after the header
    size_t size;            // bytes of data
};

struct chunk_arena {
    arena_chunk *first;  // the newest chunk, or null
    size_t default_size; // the size of a first chunk
};

extern "C" {
// Adds a chunk of at least n bytes as the arena's first and returns it: twice
// the current first chunk's size (the default size for the first), or n
// rounded up to a power of two when that is larger. Raises when the heap is
// out.
arena_chunk *arena_new_chunk(chunk_arena *a, size_t n);
// A chunk of exactly n bytes outside any arena; released with arena_free_chunk.
arena_chunk *arena_alloc_chunk(size_t n);
void arena_free_chunk(arena_chunk *c);
// Releases every chunk and empties the arena.
void arena_free(chunk_arena *a);
}
