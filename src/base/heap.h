// The general heap: every allocation of the system goes through
// these entry points, which loadable modules link against. They are safe to
// call from any thread without the interpreter lock: the heap has its own
// spin lock, and each thread keeps a small cache of its freed small blocks
// in front of it (they count as in use until the thread reuses them or ends).
//
// With VESK_SYSTEM_HEAP (set by VESK_SANITIZE) they forward to the C
// library's allocator, so that sanitizers and valgrind see every block.
//
// Note: this header defines `struct mallinfo` with size_t fields, so it
// cannot be included together with the C library's <malloc.h>.
#pragma once

#include <cstddef>

// The heap's statistics, filled by dlmallinfo. Byte counts, in this order.
struct mallinfo {
    size_t arena;    // bytes in regions holding ordinary chunks (top and its reserve included)
    size_t ordblks;  // free chunks, the top chunk counted as one
    size_t smblks;   // 0
    size_t hblks;    // 0
    size_t hblkhd;   // bytes in direct regions
    size_t usmblks;  // the most bytes ever obtained from the system
    size_t fsmblks;  // 0
    size_t uordblks; // bytes in use
    size_t fordblks; // free bytes, the top chunk and its reserve included
    size_t keepcost; // size of the top chunk
};

extern "C" {
// At least n bytes aligned to 16, or null when the heap is out (or n is too
// large); n = 0 gives a minimum chunk.
void *dlmalloc(size_t n);
// Null does nothing. A pointer the heap did not hand out, or one freed
// already, ends the process (Vesk_fatal).
void dlfree(void *p);
// count * size cleared bytes; null when the product overflows.
void *dlcalloc(size_t count, size_t size);
// Null p: dlmalloc. Else resizes in place when it can, or allocates, copies
// and frees (a block in a region of its own is remapped: moved without a
// copy); on failure p is untouched and null is returned. n = 0 shrinks
// the block to a minimum chunk (it does not free).
void *dlrealloc(void *p, size_t n);
// The bytes of a block from this heap that the caller may use: at least
// those asked for; null gives 0.
size_t dlmalloc_usable_size(void *p);
// n bytes aligned to alignment (raised to a power of two).
void *dlmemalign(size_t alignment, size_t n);
// dlmemalign with the page size; dlpvalloc also rounds n up to whole pages.
void *dlvalloc(size_t n);
void *dlpvalloc(size_t n);
// Fills *out and returns it; all zero before the heap is first used.
// (Without a region for ordinary chunks yet, only direct regions count.)
struct mallinfo *dlmallinfo(struct mallinfo *out);
}
