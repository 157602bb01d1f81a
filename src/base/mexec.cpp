#include "base/mexec.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

using namespace mexec;

namespace {
struct hunk;

// While allocated, link is the owning hunk; while free, the next free block.
struct block {
    void *link;
    size_t size; // bytes, header included
};

struct hunk {
    hunk *next;       // the list is sorted by descending address
    size_t size;      // bytes, header included
    char *bump;       // start of the part never handed out
    block *free_head; // free blocks, sorted by descending address
};

static_assert(sizeof(block) == block_header_size);
static_assert(sizeof(hunk) == hunk_header_size);

hunk *hunks = nullptr;

char *start_of(hunk *h) { return reinterpret_cast<char *>(h); }
char *end_of(hunk *h) { return start_of(h) + h->size; }
char *end_of(block *b) { return reinterpret_cast<char *>(b) + b->size; }
block *next_free(block *b) { return static_cast<block *>(b->link); }
block *block_of(void *p) { return reinterpret_cast<block *>(static_cast<char *>(p) - block_header_size); }
void *payload_of(block *b) { return reinterpret_cast<char *>(b) + block_header_size; }
hunk *hunk_of(block *b) { return static_cast<hunk *>(b->link); }

// Generated code calls routines of the executable with 32-bit relative
// calls, so hunks are wanted within reach of its code.
constexpr uintptr_t reach = uintptr_t{1} << 31;

void *map_at(void *wish, size_t size) {
    void *p = mmap(wish, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | (wish ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (wish && p != wish) { // a kernel that took the wish as a mere hint
        munmap(p, size);
        return nullptr;
    }
    return p;
}

// Memory near the executable's code: first right above or below a hunk in
// reach, so that hunks pack together instead of each taking a step of the
// search, then searched downwards from below the code.
void *map_near_code(size_t size) {
    constexpr uintptr_t step = uintptr_t{64} << 20;
    uintptr_t code = reinterpret_cast<uintptr_t>(&mexec_alloc) & ~(hunk_granule - 1);
    auto try_at = [&](uintptr_t at) -> void * {
        if (at + size > code || code - at >= reach) return nullptr;
        return map_at(reinterpret_cast<void *>(at), size);
    };
    for (hunk *h = hunks; h; h = h->next) {
        if (void *p = try_at(reinterpret_cast<uintptr_t>(end_of(h)))) return p;
        uintptr_t start = reinterpret_cast<uintptr_t>(start_of(h));
        if (start >= size)
            if (void *p = try_at(start - size)) return p;
    }
    for (uintptr_t distance = step; distance + size < reach; distance += step) {
        if (code < distance + size) break;
        if (void *p = map_at(reinterpret_cast<void *>(code - distance - size), size)) return p;
    }
    return nullptr;
}

void *map_hunk(void *wish, size_t size) {
    void *p = wish ? map_at(wish, size) : nullptr;
    if (!p) p = map_near_code(size);
    if (!p) p = map_at(nullptr, size);
    if (!p) fprintf(stderr, "mmap of %zu bytes failed. Error code: %d\n", size, errno);
    return p;
}

// Serves a block of s bytes from a hunk: first fit in its free list, else
// from the bump part; null when the hunk cannot.
block *serve(hunk *h, size_t s) {
    for (block **link = &h->free_head; *link; link = reinterpret_cast<block **>(&(*link)->link)) {
        block *b = *link;
        if (b->size < s) continue;
        if (b->size > s + block_header_size) {
            block *rest = reinterpret_cast<block *>(reinterpret_cast<char *>(b) + s);
            rest->size = b->size - s;
            rest->link = b->link;
            *link = rest;
            b->size = s;
        } else {
            *link = next_free(b);
        }
        b->link = h;
        return b;
    }
    if (size_t(end_of(h) - h->bump) < s) return nullptr;
    block *b = reinterpret_cast<block *>(h->bump);
    h->bump += s;
    b->size = s;
    b->link = h;
    return b;
}

// Adds a hunk able to serve s bytes, wished right after `after` when given;
// returns the hunk that gained the memory (`after` itself when it grew), or
// null when the system had none.
hunk *add_hunk(size_t s, hunk *after) {
    size_t size = (s + hunk_header_size + hunk_granule - 1) & ~(hunk_granule - 1);
    char *p = static_cast<char *>(map_hunk(after ? end_of(after) : nullptr, size));
    if (!p) return nullptr;
    if (after && p == end_of(after)) {
        after->size += size;
        return after;
    }
    for (hunk *h = hunks; h; h = h->next) {
        if (end_of(h) == p) {
            h->size += size;
            return h;
        }
    }
    hunk **link = &hunks;
    while (*link && start_of(*link) > p) link = &(*link)->next;
    hunk *h = reinterpret_cast<hunk *>(p);
    h->size = size;
    h->bump = p + hunk_header_size;
    h->free_head = nullptr;
    h->next = *link;
    *link = h;
    return h;
}

block *serve_anywhere(size_t s) {
    for (hunk *h = hunks; h; h = h->next)
        if (block *b = serve(h, s)) return b;
    return nullptr;
}

void *move_block(block *old, block *fresh) {
    memcpy(payload_of(fresh), payload_of(old), old->size - block_header_size);
    mexec_free(payload_of(old));
    return payload_of(fresh);
}
} // namespace

extern "C" {

void *mexec_alloc(size_t n) {
    if (!n) return nullptr;
    size_t s = block_size_for(n);
    block *b = serve_anywhere(s);
    if (!b) {
        hunk *h = add_hunk(s, nullptr);
        if (!h) return nullptr;
        b = serve(h, s);
    }
    return payload_of(b);
}

void mexec_free(void *p) {
    if (!p) return;
    block *b = block_of(p);
    hunk *h = hunk_of(b);

    block **above_link = nullptr, **link = &h->free_head;
    while (*link && *link > b) {
        above_link = link;
        link = reinterpret_cast<block **>(&(*link)->link);
    }
    block *above = above_link ? *above_link : nullptr;
    block *lower = *link;
    if (lower && end_of(lower) == reinterpret_cast<char *>(b)) {
        lower->size += b->size;
        b = lower;
    } else {
        b->link = lower;
        *link = b;
    }
    // b is now listed at *link.
    if (above && end_of(b) == reinterpret_cast<char *>(above)) {
        b->size += above->size;
        *above_link = b;
    } else if (!above && end_of(b) == h->bump) {
        h->bump = reinterpret_cast<char *>(b);
        *link = next_free(b);
    }
}

void *mexec_realloc(void *p, size_t n) {
    if (!n) return nullptr;
    if (!p) return mexec_alloc(n);
    size_t s = block_size_for(n);
    block *b = block_of(p);
    if (b->size >= s) return p;
    hunk *h = hunk_of(b);
    char *start = reinterpret_cast<char *>(b);
    bool at_bump = end_of(b) == h->bump;

    if (at_bump && size_t(end_of(h) - start) >= s) {
        h->bump = start + s;
        b->size = s;
        return p;
    }
    if (!at_bump) {
        if (block *fresh = serve(h, s)) return move_block(b, fresh);
    }
    if (block *fresh = serve_anywhere(s)) return move_block(b, fresh);

    hunk *grown = add_hunk(s, h);
    if (!grown) return nullptr;
    if (grown == h && at_bump) {
        h->bump = start + s;
        b->size = s;
        return p;
    }
    return move_block(b, serve(grown, s));
}
}
