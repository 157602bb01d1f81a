// The path of a deep-equality walk, from the depth on where searching the
// container comparisons' own chain would cost too much. Level d holds the
// pair of containers under comparison at nesting d, and its chain record is
// the whole chain the container comparison at that level gets: one record,
// found at once, which leads the comparisons of the contents back to the
// path. No level keeps more than its container comparison's own native
// frame, and whether a pair lies on the path costs O(1): a hash table
// indexes the levels (by the pairs' addresses, which orders nothing a script
// sees). The levels and the table are heap memory that lives as long as the
// path.
#pragma once

#include <cstdint>

#include "values/svalue_compare.h"

struct comparison_path;

struct path_level {
    comparison_chain chain; // no next; a is &path_level_tag, no container's address
    comparison_path *path;
    const void *a;
    const void *b;
    path_level *same_bucket; // the next level in its bucket of the table
    uint32_t depth;
    bool indexed;
};

struct comparison_path {
    path_level **blocks;     // PATH_LEVELS_PER_BLOCK levels each
    uint32_t block_capacity; // of blocks
    uint32_t levels;         // levels made, from depth 0
    path_level **buckets;
    uint32_t mask;           // buckets less one
};

// An empty path, without memory; frees a path's memory.
void init_comparison_path(comparison_path *path);
void free_comparison_path(comparison_path *path);
// The level whose chain record this is, or null.
extern const char path_level_tag;
inline const path_level *path_level_of(const comparison_chain *record) {
    // The chain record is the level's first member.
    return record->a == &path_level_tag ? reinterpret_cast<const path_level *>(record) : nullptr;
}
// Whether a level below depth holds the pair (a, b). The levels from depth
// up belong to comparisons that have ended.
bool comparison_path_holds(const comparison_path *path, uint32_t depth, const void *a, const void *b);
// Level depth, made to hold the pair (a, b); the levels below it stand.
const path_level *set_comparison_path_level(comparison_path *path, uint32_t depth, const void *a, const void *b);
