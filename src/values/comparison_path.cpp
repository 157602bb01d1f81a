/*
 * Keeps the pairs of containers that a nested comparison has open, one level per depth, so that a
 * pair met again is recognised quickly. Levels live in fixed blocks reached by depth, and the same
 * levels are threaded through a hash table searched by pair. Setting a level first makes missing
 * memory, then moves the level to its new bucket.
 */
#include "values/comparison_path_internal.h"

#include <cstring>

#include "base/heap.h"
#include "base/vesk_memory.h"

namespace {

constexpr uint32_t PATH_LEVELS_PER_BLOCK = 64;

// Only b is multiplied before the mixing, so the order of the pair matters. The mask works because
// the table size is a power of two.
uint32_t pair_bucket(const comparison_path *path, const void *a, const void *b) {
    uint64_t h = (uint64_t(uintptr_t(a)) ^ uint64_t(uintptr_t(b)) * 0x9e3779b97f4a7c15u) * 0xbf58476d1ce4e5b9u;
    return uint32_t(h >> 32) & path->mask;
}

// Depth 70 is slot 6 of block 1. The depth must be below path->levels; nothing here checks it.
path_level *level_at(const comparison_path *path, uint32_t depth) {
    return &path->blocks[depth / PATH_LEVELS_PER_BLOCK][depth % PATH_LEVELS_PER_BLOCK];
}

void link_level(comparison_path *path, path_level *level) {
    path_level **head = &path->buckets[pair_bucket(path, level->a, level->b)];
    level->same_bucket = *head;
    *head = level;
    level->indexed = true;
}

// The level must be linked, with a and b unchanged since then: they choose the chain to search,
// and the loop has no test for its end.
void unlink_level(comparison_path *path, path_level *level) {
    path_level **link = &path->buckets[pair_bucket(path, level->a, level->b)];
    while (*link != level) link = &(*link)->same_bucket;
    *link = level->same_bucket;
    level->indexed = false;
}

// A table of twice as many buckets over the indexed levels, at most one per
// bucket on average.
void grow_table(comparison_path *path) {
    uint32_t buckets = path->buckets ? 2 * (path->mask + 1) : 2 * PATH_LEVELS_PER_BLOCK;
    auto **table = static_cast<path_level **>(debug_xcalloc(buckets, sizeof(path_level *)));
    dlfree(path->buckets);
    path->buckets = table;
    path->mask = buckets - 1;
    for (uint32_t d = 0; d < path->levels; d++)
        if (path_level *level = level_at(path, d); level->indexed) link_level(path, level);
}

// Makes the levels up to depth. Memory comes before it is counted, so that
// the path stays whole when the heap is out.
void make_levels(comparison_path *path, uint32_t depth) {
    while (path->levels <= depth) {
        uint32_t block = path->levels / PATH_LEVELS_PER_BLOCK;
        if (block == path->block_capacity) {
            uint32_t capacity = path->block_capacity ? 2 * path->block_capacity : 16;
            auto **blocks = static_cast<path_level **>(debug_xcalloc(capacity, sizeof(path_level *)));
            if (path->blocks) memcpy(blocks, path->blocks, path->block_capacity * sizeof(path_level *));
            dlfree(path->blocks);
            path->blocks = blocks;
            path->block_capacity = capacity;
        }
        // With 128 buckets the second block still fits (64 + 64); the third would make 192 levels,
        // so the table doubles to 256.
        if (path->levels + PATH_LEVELS_PER_BLOCK > path->mask + 1) grow_table(path);
        // Zeroed memory leaves indexed false, so a new level is not unlinked on its first use.
        auto *levels = static_cast<path_level *>(debug_xcalloc(PATH_LEVELS_PER_BLOCK, sizeof(path_level)));
        path->blocks[block] = levels;
        for (uint32_t i = 0; i < PATH_LEVELS_PER_BLOCK; i++) {
            levels[i].chain = {nullptr, &path_level_tag, nullptr};
            levels[i].path = path;
            levels[i].depth = path->levels + i;
        }
        path->levels += PATH_LEVELS_PER_BLOCK;
    }
}

} // namespace

const char path_level_tag = 0;

void init_comparison_path(comparison_path *path) { *path = {nullptr, 0, 0, nullptr, 0}; }

void free_comparison_path(comparison_path *path) {
    for (uint32_t b = 0; b < path->levels / PATH_LEVELS_PER_BLOCK; b++) dlfree(path->blocks[b]);
    dlfree(path->blocks);
    dlfree(path->buckets);
    init_comparison_path(path);
}

bool comparison_path_holds(const comparison_path *path, uint32_t depth, const void *a, const void *b) {
    if (!path->buckets) return false;
    // After a return from depth 70 to 66, levels 66 to 70 are still linked, so a matching pair
    // counts only at a smaller depth.
    for (const path_level *l = path->buckets[pair_bucket(path, a, b)]; l; l = l->same_bucket)
        if (l->a == a && l->b == b && l->depth < depth) return true;
    return false;
}

const path_level *set_comparison_path_level(comparison_path *path, uint32_t depth, const void *a, const void *b) {
    make_levels(path, depth);
    path_level *level = level_at(path, depth);
    // The old pair names the bucket the level is in, so unlinking comes before a and b change.
    if (level->indexed) unlink_level(path, level);
    level->a = a;
    level->b = b;
    link_level(path, level);
    return level;
}
