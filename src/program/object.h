// The object record: an instance of a finished program with a block of
// storage for the variables and native data of the program and its inherits;
// cloning with its initialisers, the release of an object whose last
// reference goes, the queue of objects waiting to be destructed, and
// destruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct program;

struct object {
    int32_t refs;
    uint32_t flags;  // OBJECT_CLEAR_ON_EXIT
    program *prog;   // counted; null once destructed
    object *next;    // in the object list or the pending-destruct queue; itself when stand-alone
    object *prev;    // null for the head of the list
    char *storage;   // zero-filled block of the program's storage size, or null for size 0
    uint64_t serial; // creation order: what a script may observe follows it, never the address
};

// Fill the storage with zero bytes when the object is destructed.
constexpr uint32_t OBJECT_CLEAR_ON_EXIT = 0x1;

// Why an object is destructed; passed to destroy.
enum destruct_reason : int {
    DESTRUCT_EXPLICIT = 0,
    DESTRUCT_CLEANUP = 1,
    DESTRUCT_NO_REFS = 2,
    DESTRUCT_GC = 3,
};

// The parent information in the storage of objects whose program uses its parent.
struct parent_info {
    object *parent;          // counted, may be null
    int16_t parent_identifier;
};

extern "C" {
extern object *first_object;
extern object *objects_to_destruct;
// Drains of the queue in progress: while it is above 0, objects taken off
// the queue and not yet destructed are neither listed nor queued.
extern int destructing_queued_objects;

object *low_clone(program *p);
// A new object of the installed big-integer class from those freed and kept
// for reuse, with refs 1 and its native data as the class left it when it
// was kept (no initialiser runs); null when none is kept.
object *reuse_kept_bignum(void);
// Frees the kept objects of the big-integer class: before its class goes.
void free_kept_bignums(void);
// A stand-alone object record of p (not listed: its link points to
// itself) with refs 1 and storage_bytes of zeroed storage; p gains a
// reference. No initialiser runs. The owner drops the program (prog null)
// before the last reference goes, so that the record is freed, not
// destructed.
object *alloc_stand_alone_object(program *p, size_t storage_bytes);
void call_c_initializers(object *o);
void call_prog_event(object *o, int event);
// Calls __INIT, then create with the args values on the stack (popped when
// there is no create).
void run_script_initializers(object *o, int args);
// The full clone, taking the args values from the stack.
object *debug_clone_object(program *p, int args);
object *parent_clone_object(program *p, object *parent, ptrdiff_t parent_identifier, int args);
object *clone_object_from_object(object *o, int args);
// Clone and run only the native initialisers.
object *fast_clone_object(program *p);
object *clone_with_c_initializers(const svalue *value);

void do_free_object(object *o);
void schedule_really_free_object(object *o);
// Queues o, whose last reference is gone, for destruction by the next
// evaluator callback (at once if it has no program), whatever its
// program's flags: for a thread that has no interpreter state to run events.
void queue_object_destruct(object *o);
void low_destruct_objects_to_destruct(void);
void destruct_object(object *o, int reason);
void call_destroy_once(object *o, int reason);
program *get_program_for_object_being_destructed(object *o);

void count_memory_in_objects(size_t *num, size_t *bytes);
void count_memory_in_destroy_called_marks(size_t *num, size_t *bytes);
}

// Drains the pending-destruct queue when it is not empty.
inline void destruct_objects_to_destruct() {
    if (objects_to_destruct) low_destruct_objects_to_destruct();
}
