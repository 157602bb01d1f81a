// The collector's accounting of collectable things (arrays, mappings,
// multisets, objects, programs). Every allocator of one calls
// count_collectable_allocation with the new thing and every final release
// count_collectable_release. Allocations since the last run are counted
// against alloc_threshold: reaching it queues one automatic run.
#pragma once

#include <cstdint>

extern "C" {
// Collectable things in existence; the two shared empty arrays count from
// the start.
extern int32_t num_objects;
// Allocations of collectable things since the last run.
extern int64_t num_allocs;
// The allocations after which a run is queued; its largest value keeps
// automatic runs off.
extern int64_t alloc_threshold;

// Counts the new thing. During a run it also drops the marker that a freed
// thing at the same address left; once num_allocs reaches alloc_threshold a
// run is queued on evaluator_callbacks unless one is queued already.
void count_collectable_allocation(void *thing);
}

inline void count_collectable_release() {
    num_objects--;
}
