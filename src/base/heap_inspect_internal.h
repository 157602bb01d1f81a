// Inspection of the general heap, for tests and diagnostics. Not part of
// the interface that loadable modules link against.
//
// With VESK_SYSTEM_HEAP (the entry points forward to the C library) the
// heap's own records do not exist: heap_is_own() is false, the walk and the
// statistics are all zero, and a block's figures come from the C library.
#pragma once

#include <cstddef>

// What heap_check found, walking every segment and every bin.
struct heap_walk {
    size_t segments;      // segments (each one region, or a run of adjacent regions)
    size_t segment_bytes; // their bytes
    size_t used_chunks;   // ordinary chunks in use (segment records not counted)
    size_t used_bytes;    // their chunk sizes
    size_t free_chunks;   // free chunks: the bins and the remainder chunk, not the top
    size_t free_bytes;
    size_t largest_free; // the largest of them
    size_t top_size;
};

// The heap's state and parameters.
struct heap_statistics {
    size_t system_bytes;
    size_t max_system_bytes;
    const void *top_chunk; // the top chunk's address (its header)
    size_t top_size;
    size_t remainder_size;
    size_t trim_trigger;
    unsigned heap_flags;
    size_t page_size;
    size_t granularity;
};

// A block handed out by the heap.
struct heap_block_info {
    size_t chunk_size;  // the chunk's size
    size_t usable_size; // bytes the caller may use
    bool direct;        // in a direct region of its own
    size_t region_size; // that region's bytes (0 when not direct)
};

// True when the heap's own allocator serves the entry points.
bool heap_is_own();
// Walks the heap under its lock, checking every boundary tag, bin list, tree
// and map bit; any inconsistency ends the process (Vesk_fatal).
heap_walk heap_check();
heap_statistics heap_stats();
heap_block_info heap_block(const void *p);
// Gives the calling thread's cached chunks back to the heap, as the end of
// the thread does (nothing with VESK_SYSTEM_HEAP).
void heap_flush_thread_cache();

// For tests: where the heap's regions come from. obtain returns size bytes,
// page aligned, writable and cleared (as mmap gives them), or null; release gives back a run of
// whole regions (adjacent regions may have been joined into one segment) and says whether it did.
// Both are called under the heap's lock and must not use the heap. The default (all null) is mmap
// and munmap.
struct heap_region_source {
    void *(*obtain)(size_t size);
    bool (*release)(void *base, size_t size);
};
// Sets the source (null: the default) and returns the previous one.
// Without the heap's own allocator it has no effect.
heap_region_source heap_set_region_source(const heap_region_source *source);
