#include "base/mexec.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

using namespace mexec;

namespace {
struct hunk;

// Every block records its hunk and, in granules, its own size and the size
// of the block right below it (0 for a hunk's first block), so that a
// release merges with free neighbours without a search. A free block also
// links into the list of its size class.
struct block {
    hunk *owner;
    uint32_t units;      // size in granules, header included; free_flag while free
    uint32_t prev_units; // the block below, 0 when there is none
};
constexpr uint32_t free_flag = uint32_t{1} << 31;
// The largest block: its granule count keeps clear of free_flag.
constexpr size_t most_units = free_flag - 1;

struct free_block : block {
    free_block *next_free, *prev_free;
};
static_assert(sizeof(free_block) <= block_granule);

struct hunk {
    hunk *next;   // the list is sorted by descending address
    size_t size;  // bytes, header included
    char *bump;   // start of the part never handed out
    block *last;  // the block ending at bump, or null
};

static_assert(sizeof(block) == block_header_size);
static_assert(sizeof(hunk) == hunk_header_size);

hunk *hunks = nullptr;

// The free lists: one per size below exact_classes granules, then one per
// power of two; a bit per list says it is not empty.
constexpr unsigned exact_classes = 64;
constexpr unsigned size_classes = 128;
free_block *free_lists[size_classes];
uint64_t nonempty[size_classes / 64];

char *start_of(hunk *h) { return reinterpret_cast<char *>(h); }
char *end_of(hunk *h) { return start_of(h) + h->size; }
size_t size_of(const block *b) { return size_t(b->units & ~free_flag) * block_granule; }
bool is_free(const block *b) { return b->units & free_flag; }
char *end_of(block *b) { return reinterpret_cast<char *>(b) + size_of(b); }
block *block_at(char *p) { return reinterpret_cast<block *>(p); }
block *block_of(void *p) { return block_at(static_cast<char *>(p) - block_header_size); }
void *payload_of(block *b) { return reinterpret_cast<char *>(b) + block_header_size; }
uint32_t units_of(size_t s) { return uint32_t(s / block_granule); }

// The block above b, or null when b ends at its hunk's bump.
block *above(block *b) {
    char *end = end_of(b);
    return end == b->owner->bump ? nullptr : block_at(end);
}

unsigned class_of(uint32_t units) {
    if (units < exact_classes) return units;
    return exact_classes + unsigned(31 - __builtin_clz(units)) - 6;
}

void list_free(block *b) {
    free_block *f = static_cast<free_block *>(b);
    b->units |= free_flag;
    unsigned c = class_of(b->units & ~free_flag);
    f->prev_free = nullptr;
    f->next_free = free_lists[c];
    if (f->next_free) f->next_free->prev_free = f;
    free_lists[c] = f;
    nonempty[c / 64] |= uint64_t{1} << (c % 64);
}

void unlist_free(block *b) {
    free_block *f = static_cast<free_block *>(b);
    unsigned c = class_of(b->units & ~free_flag);
    if (f->prev_free)
        f->prev_free->next_free = f->next_free;
    else if (!(free_lists[c] = f->next_free))
        nonempty[c / 64] &= ~(uint64_t{1} << (c % 64));
    if (f->next_free) f->next_free->prev_free = f->prev_free;
    b->units &= ~free_flag;
}

// The first non-empty list of class c or above, or size_classes.
unsigned nonempty_from(unsigned c) {
    for (unsigned w = c / 64; w < size_classes / 64; w++) {
        uint64_t bits = nonempty[w] & (w == c / 64 ? ~uint64_t{0} << (c % 64) : ~uint64_t{0});
        if (bits) return w * 64 + unsigned(__builtin_ctzll(bits));
    }
    return size_classes;
}

// A free block of at least the given granules: any of an exact class at or
// above the size's, else the first that fits in the size's power-of-two
// class, else any of a higher class; null when there is none.
block *free_block_for(uint32_t units) {
    unsigned c = class_of(units);
    if (c >= exact_classes) {
        for (free_block *f = free_lists[c]; f; f = f->next_free)
            if ((f->units & ~free_flag) >= units) return f;
        c++;
    }
    c = nonempty_from(c);
    return c < size_classes ? free_lists[c] : nullptr;
}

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

// Takes s bytes from the start of the free block b; the rest, when it is a
// block, stays free.
block *take_free(block *b, size_t s) {
    unlist_free(b);
    size_t rest_size = size_of(b) - s;
    if (rest_size >= block_granule) {
        block *rest = block_at(reinterpret_cast<char *>(b) + s);
        rest->owner = b->owner;
        rest->units = units_of(rest_size);
        rest->prev_units = units_of(s);
        b->units = units_of(s);
        // A free block never ends at the bump, so a block lies above.
        above(rest)->prev_units = rest->units;
        list_free(rest);
    }
    return b;
}

// A block of s bytes from the bump part of h, or null when it has no room.
block *take_bump(hunk *h, size_t s) {
    if (size_t(end_of(h) - h->bump) < s) return nullptr;
    block *b = block_at(h->bump);
    h->bump += s;
    b->owner = h;
    b->units = units_of(s);
    b->prev_units = h->last ? h->last->units : 0; // the last block is never free
    h->last = b;
    return b;
}

// A block of s bytes: a free one, else from the bump part of a hunk; null
// when no hunk has room.
block *serve_anywhere(size_t s) {
    if (block *b = free_block_for(units_of(s))) return take_free(b, s);
    for (hunk *h = hunks; h; h = h->next)
        if (block *b = take_bump(h, s)) return b;
    return nullptr;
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
    h->last = nullptr;
    h->next = *link;
    *link = h;
    return h;
}

void *move_block(block *old, block *fresh) {
    memcpy(payload_of(fresh), payload_of(old), size_of(old) - block_header_size);
    mexec_free(payload_of(old));
    return payload_of(fresh);
}
} // namespace

extern "C" {

void *mexec_alloc(size_t n) {
    if (!n || n > most_units * block_granule - block_header_size) return nullptr;
    size_t s = block_size_for(n);
    block *b = serve_anywhere(s);
    if (!b) {
        hunk *h = add_hunk(s, nullptr);
        if (!h) return nullptr;
        b = take_bump(h, s);
    }
    return payload_of(b);
}

void mexec_free(void *p) {
    if (!p) return;
    block *b = block_of(p);
    hunk *h = b->owner;
    if (block *up = above(b); up && is_free(up)) {
        unlist_free(up);
        b->units += up->units;
    }
    if (b->prev_units) {
        block *below = block_at(reinterpret_cast<char *>(b) - size_t(b->prev_units) * block_granule);
        if (is_free(below)) {
            unlist_free(below);
            below->units += b->units;
            b = below;
        }
    }
    if (block *up = above(b)) {
        up->prev_units = b->units;
        list_free(b);
        return;
    }
    // The block ends at the bump: the bump part takes it back.
    h->bump = reinterpret_cast<char *>(b);
    h->last = b->prev_units ? block_at(h->bump - size_t(b->prev_units) * block_granule) : nullptr;
}

void *mexec_realloc(void *p, size_t n) {
    if (!n) return nullptr;
    if (!p) return mexec_alloc(n);
    if (n > most_units * block_granule - block_header_size) return nullptr;
    size_t s = block_size_for(n);
    block *b = block_of(p);
    if (size_of(b) >= s) return p;
    hunk *h = b->owner;
    char *start = reinterpret_cast<char *>(b);
    bool at_bump = h->last == b;

    if (at_bump && size_t(end_of(h) - start) >= s) {
        h->bump = start + s;
        b->units = units_of(s);
        return p;
    }
    if (block *fresh = serve_anywhere(s)) return move_block(b, fresh);

    hunk *grown = add_hunk(s, h);
    if (!grown) return nullptr;
    if (grown == h && at_bump) {
        h->bump = start + s;
        b->units = units_of(s);
        return p;
    }
    return move_block(b, take_bump(grown, s));
}
}
