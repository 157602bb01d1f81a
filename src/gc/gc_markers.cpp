/*
 * Owns the marker hash and its allocator and wraps them for callers elsewhere; init_gc_markers
 * must run before markers are used, and free_all_gc_markers ends their life.
 */
#include "gc/gc_markers.h"

#include "gc/gc.h"
#include "gc/gc_markers_internal.h"

namespace {
block_allocator gc_marker_allocator = BA_INIT(sizeof(gc_marker), GC_MARKERS_PER_PAGE);
} // namespace

// Starts without buckets, as markers are needed only during a run.
pointer_hash<gc_marker> gc_marker_hash = {nullptr, 0, 0, &gc_marker_allocator, false};

extern "C" {

void init_gc_markers(size_t n) {
    gc_marker_hash.init(n);
}

void free_all_gc_markers(void) {
    gc_marker_hash.free_all();
}

void drop_gc_marker(void *thing) {
    if (Vesk_in_gc > 0) gc_marker_hash.remove(thing);
}

void move_gc_marker(void *from, void *to) {
    gc_marker_hash.move(from, to);
}

gc_marker *module_find_gc_marker(void *thing) {
    return find_gc_marker(thing);
}
gc_marker *module_get_gc_marker(void *thing) {
    return get_gc_marker(thing);
}

void count_memory_in_markers(size_t *num, size_t *bytes) {
    ba_count_all(&gc_marker_allocator, num, bytes);
}
}
