/*
 * Keeps a doubly linked list of entry numbers for each key, using arrays indexed by entry and a
 * hash from the key to the two ends of its list. chain_entry appends and unchain_last_entry undoes
 * the newest append, so entries behave as a stack across all keys. The links are 16-bit entry
 * numbers, not pointers, so they stay valid when the arrays move to a larger block.
 */
#include "program/entry_chains.h"

#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/pointer_hash_internal.h"

namespace {
constexpr uint16_t NO_ENTRY = 0xffff; // above the area limit of entries

// The ends of one key's chain.
struct chain_ends {
    chain_ends *next;
    void *thing; // the key
    uint16_t first, last;
};

block_allocator chain_ends_allocator = BA_INIT(sizeof(chain_ends), 128);

void *as_thing(uintptr_t key) { return reinterpret_cast<void *>(key); }

} // namespace

struct entry_chains {
    pointer_hash<chain_ends> chains;
    // Per chained entry: its key and its neighbours in its chain, in one
    // block (key_of at its start).
    uintptr_t *key_of;
    uint16_t *next, *previous;
    uint32_t capacity;
    uint32_t count;
};

namespace {
// Moves the per-entry areas into one block of room for capacity entries.
void grow_entries(entry_chains *x, uint32_t capacity) {
    // The keys come first because they need the strictest alignment. With 8-byte keys and capacity
    // 64, next starts at byte 512, previous at 640, and the block ends at 768.
    auto *keys = static_cast<uintptr_t *>(dlmalloc(capacity * (sizeof(uintptr_t) + 2 * sizeof(uint16_t))));
    if (!keys) Vesk_fatal("Out of memory.\n");
    auto *next = reinterpret_cast<uint16_t *>(keys + capacity);
    uint16_t *previous = next + capacity;
    if (x->count) {
        memcpy(keys, x->key_of, x->count * sizeof(uintptr_t));
        memcpy(next, x->next, x->count * sizeof(uint16_t));
        memcpy(previous, x->previous, x->count * sizeof(uint16_t));
    }
    dlfree(x->key_of);
    x->key_of = keys;
    x->next = next;
    x->previous = previous;
    x->capacity = capacity;
}
} // namespace

extern "C" {

entry_chains *make_entry_chains(void) {
    auto *x = static_cast<entry_chains *>(dlcalloc(1, sizeof(entry_chains)));
    if (!x) Vesk_fatal("Out of memory.\n");
    x->chains = {nullptr, 0, 0, &chain_ends_allocator, true};
    x->chains.init(16); // grows with the keys; most programs have few
    return x;
}

void free_entry_chains(entry_chains *x) {
    if (!x) return;
    x->chains.free_all();
    dlfree(x->key_of);
    dlfree(x);
}

uint32_t chained_entries(const entry_chains *x) { return x->count; }

void chain_entry(entry_chains *x, uintptr_t key) {
    if (x->count == x->capacity) grow_entries(x, x->capacity ? x->capacity * 2 : 64);
    // Numbers must stay below NO_ENTRY, or an entry would read as the end of a chain.
    auto entry = uint16_t(x->count++);
    chain_ends *r = x->chains.find(as_thing(key));
    if (!r) {
        r = x->chains.make(as_thing(key));
        r->first = r->last = NO_ENTRY;
    }
    x->key_of[entry] = key;
    x->next[entry] = NO_ENTRY;
    // Chaining keys A, B, A as entries 0, 1, 2 sets previous[2] to 0, next[0] to 2 and A's last to
    // 2.
    x->previous[entry] = r->last;
    if (r->last == NO_ENTRY)
        r->first = entry;
    else
        x->next[r->last] = entry;
    r->last = entry;
}

void unchain_last_entry(entry_chains *x) {
    // The newest entry overall is also the last of its own chain, so only the one before it needs
    // mending. At least one entry must be chained.
    uint32_t entry = --x->count;
    uint16_t before = x->previous[entry];
    if (before == NO_ENTRY) {
        // The ends go with the only entry, so that first_chained_entry gives -1 for the key again.
        x->chains.remove(as_thing(x->key_of[entry]));
        return;
    }
    x->next[before] = NO_ENTRY;
    x->chains.find(as_thing(x->key_of[entry]))->last = before;
}

int first_chained_entry(const entry_chains *x, uintptr_t key) {
    const chain_ends *r = x->chains.find(as_thing(key));
    return r ? r->first : -1;
}

int next_chained_entry(const entry_chains *x, int entry) {
    uint16_t next = x->next[entry];
    return next == NO_ENTRY ? -1 : next;
}
}
