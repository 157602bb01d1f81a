// The markers' hash and the inline marker lookups of the collector's own
// passes (loadable modules use module_find_gc_marker and
// module_get_gc_marker).
#pragma once

#include "base/pointer_hash_internal.h"
#include "gc/gc_markers.h"

extern pointer_hash<gc_marker> gc_marker_hash;

// The thing's marker, or null.
inline gc_marker *find_gc_marker(void *thing) {
    return gc_marker_hash.find(thing);
}
// The thing's marker, made (zeroed) when it has none.
inline gc_marker *get_gc_marker(void *thing) {
    return gc_marker_hash.get(thing);
}
