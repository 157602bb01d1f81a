/*
 * Tears down object support, destructing queued objects while the magic index and memory classes
 * are still there.
 */
#include "program/object_support.h"

#include "library/memory_object.h"
#include "main/master_loading.h"
#include "program/magic_index.h"
#include "program/object.h"

extern "C" {

void exit_object_support(void) {
    exit_master();
    destruct_objects_to_destruct();
    exit_magic_index_programs();
    exit_memory_object_classes();
}
}
