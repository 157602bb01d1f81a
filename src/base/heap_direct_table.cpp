// The table of direct chunks in use: an open-addressed set of chunk
// addresses with linear probing, its slots in memory of its own from the
// system (never from the heap, nor from a test's region source), grown to
// twice its size when half full. A removal shifts the entries that follow
// back, so that no probe sequence is broken and no tombstones build up.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "base/heap_internal.h"

namespace heap_internal {

namespace {

constexpr size_t first_capacity = 64;

struct direct_table {
    const chunk **slots;
    size_t capacity; // a power of two, or 0 before the first entry
    size_t count;
};
constinit direct_table table{};

inline size_t home_slot(const chunk *p, size_t capacity) {
    uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & (capacity - 1);
}

const chunk **table_memory(size_t capacity) {
    void *m = mmap(nullptr, capacity * sizeof(const chunk *), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<const chunk **>(m);
}

void insert_slot(const chunk **slots, size_t capacity, const chunk *p) {
    size_t i = home_slot(p, capacity);
    while (slots[i]) i = (i + 1) & (capacity - 1);
    slots[i] = p;
}

bool grow() {
    size_t capacity = table.capacity ? table.capacity * 2 : first_capacity;
    const chunk **slots = table_memory(capacity); // comes cleared
    if (!slots) return false;
    for (size_t i = 0; i < table.capacity; i++)
        if (table.slots[i]) insert_slot(slots, capacity, table.slots[i]);
    if (table.slots) munmap(table.slots, table.capacity * sizeof(const chunk *));
    table.slots = slots;
    table.capacity = capacity;
    return true;
}

} // namespace

bool add_direct_chunk(const chunk *p) {
    if (2 * (table.count + 1) > table.capacity && !grow()) return false;
    insert_slot(table.slots, table.capacity, p);
    table.count++;
    return true;
}

bool is_direct_chunk(const chunk *p) {
    if (!table.count) return false;
    for (size_t i = home_slot(p, table.capacity); table.slots[i];
         i = (i + 1) & (table.capacity - 1))
        if (table.slots[i] == p) return true;
    return false;
}

void remove_direct_chunk(const chunk *p) {
    size_t mask = table.capacity - 1;
    size_t i = home_slot(p, table.capacity);
    while (table.slots[i] != p) {
        if (!table.slots[i]) return;
        i = (i + 1) & mask;
    }
    // Moves back each following entry whose home slot does not lie
    // (cyclically) after the hole.
    for (size_t j = (i + 1) & mask; table.slots[j]; j = (j + 1) & mask) {
        size_t home = home_slot(table.slots[j], table.capacity);
        if (((j - home) & mask) >= ((j - i) & mask)) {
            table.slots[i] = table.slots[j];
            i = j;
        }
    }
    table.slots[i] = nullptr;
    table.count--;
}

} // namespace heap_internal
