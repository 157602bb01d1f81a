/*
 * Chunks are single heap blocks, header first and data right behind it, linked newest first so
 * that freeing the arena is one walk.
 */
#include "runtime/chunk_arena.h"

#include <bit>

#include "base/heap.h"
#include "base/vesk_memory.h"

extern "C" {

arena_chunk *arena_alloc_chunk(size_t n) {
    arena_chunk *c = static_cast<arena_chunk *>(debug_xalloc(sizeof(arena_chunk) + n));
    c->next = nullptr;
    c->start = c->position = reinterpret_cast<unsigned char *>(c + 1);
    c->size = n;
    return c;
}

void arena_free_chunk(arena_chunk *c) { dlfree(c); }

arena_chunk *arena_new_chunk(chunk_arena *a, size_t n) {
    size_t size = a->first ? 2 * a->first->size : a->default_size;
    // With a 256-byte first chunk, a request for 600 exceeds the doubled 512 and gets 1024.
    if (n > size) size = std::bit_ceil(n);
    arena_chunk *c = arena_alloc_chunk(size);
    c->next = a->first;
    a->first = c;
    return c;
}

void arena_free(chunk_arena *a) {
    for (arena_chunk *c = a->first, *next; c; c = next) {
        next = c->next;
        arena_free_chunk(c);
    }
    a->first = nullptr;
}
}
