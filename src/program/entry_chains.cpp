#include "program/entry_chains.h"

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

template <class T> void grow_to(T *&area, uint32_t capacity) {
    void *grown = dlrealloc(area, capacity * sizeof(T));
    if (!grown) Vesk_fatal("Out of memory.\n");
    area = static_cast<T *>(grown);
}
} // namespace

struct entry_chains {
    pointer_hash<chain_ends> chains;
    // Per chained entry: its neighbours in its chain and its key.
    uint16_t *next, *previous;
    uintptr_t *key_of;
    uint32_t capacity;
    uint32_t count;
};

extern "C" {

entry_chains *make_entry_chains(void) {
    auto *x = static_cast<entry_chains *>(dlcalloc(1, sizeof(entry_chains)));
    if (!x) Vesk_fatal("Out of memory.\n");
    x->chains = {nullptr, 0, 0, &chain_ends_allocator, true};
    x->chains.init(64);
    return x;
}

void free_entry_chains(entry_chains *x) {
    if (!x) return;
    x->chains.free_all();
    dlfree(x->next);
    dlfree(x->previous);
    dlfree(x->key_of);
    dlfree(x);
}

uint32_t chained_entries(const entry_chains *x) { return x->count; }

void chain_entry(entry_chains *x, uintptr_t key) {
    if (x->count == x->capacity) {
        uint32_t capacity = x->capacity ? x->capacity * 2 : 64;
        grow_to(x->next, capacity);
        grow_to(x->previous, capacity);
        grow_to(x->key_of, capacity);
        x->capacity = capacity;
    }
    auto entry = uint16_t(x->count++);
    chain_ends *r = x->chains.find(as_thing(key));
    if (!r) {
        r = x->chains.make(as_thing(key));
        r->first = r->last = NO_ENTRY;
    }
    x->key_of[entry] = key;
    x->next[entry] = NO_ENTRY;
    x->previous[entry] = r->last;
    if (r->last == NO_ENTRY)
        r->first = entry;
    else
        x->next[r->last] = entry;
    r->last = entry;
}

void unchain_last_entry(entry_chains *x) {
    uint32_t entry = --x->count;
    uint16_t before = x->previous[entry];
    if (before == NO_ENTRY) {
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
