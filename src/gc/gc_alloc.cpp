/*
 * Keeps the running totals of collectable things and queues a collector run when allocations reach
 * the threshold.
 */
#include "gc/gc_alloc.h"

#include "gc/gc_markers.h"
#include "gc/gc_run.h"

extern "C" {

int32_t num_objects = 2;
int64_t num_allocs;
int64_t alloc_threshold = GC_MIN_THRESHOLD;

void count_collectable_allocation(void *thing) {
    drop_gc_marker(thing);
    num_objects++;
    if (++num_allocs >= alloc_threshold) queue_collector_run();
}
}
