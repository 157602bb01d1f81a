// Call-outs: function calls a backend makes when their time has come. Each
// backend keeps its call-outs in a min-heap ordered by due time and in a
// hash table that finds one by the array identifying it or by its function.
// A call-out's record is the storage of its CallOut object; while the
// call-out is in the heap, the heap holds one reference to that object.
//
// Everything here runs under the interpreter lock.
#pragma once

#include <cstdint>

#include "platform/port.h"
#include "values/svalue.h"

struct array;
struct object;

struct call_out_storage {
    int32_t heap_index;          // place in the heap, -1 when not in it
    uint32_t fun_hash;           // hash_svalue of the function
    vesk_timeval due;            // in the time base of current_time
    call_out_storage *next_fun;  // function chain
    call_out_storage **prev_fun; // the link pointing here; null when unchained
    call_out_storage *next_arr;  // array chain
    call_out_storage **prev_arr;
    array *args;                // the function, then its arguments; empty once spent
    object *self;               // the CallOut object
    struct call_out_heap *heap; // the heap it was added to, or null
};

struct call_out_bucket {
    call_out_storage *arr;
    call_out_storage *fun;
};

struct call_out_heap {
    int count;
    int capacity;
    call_out_storage **heap;
    call_out_bucket *hash;
    int hash_size;
    int hash_order; // index of hash_size in hash_prime_table
};

// Heap capacity at the first call-out, and the hash table's first size index.
constexpr int CALL_OUT_FIRST_CAPACITY = 128;
constexpr int CALL_OUT_FIRST_HASH_ORDER = 5;

extern "C" {
void init_call_out_heap(call_out_heap *h);
// Drops every call-out (index -1, the heap's object reference released)
// and frees the heap and table.
void exit_call_out_heap(call_out_heap *h);

// Puts a fresh record in the heap, due after the delay (an int or a float of
// seconds; negative is in the past). Takes over the reference to args, whose
// first element is the function. The heap takes a reference to co->self.
// Raises "Not enough memory for another call_out\n" when the heap cannot grow.
void add_call_out(call_out_heap *h, call_out_storage *co, array *args, const svalue *delay);
// The call-out identified by the array itself, else the earliest added one
// whose function is equal to the key; null when none.
call_out_storage *find_call_out_record(call_out_heap *h, const svalue *key);
// Takes the call-out out of the heap and both chains (so that no stale link
// outlives a growth of the table), dropping the heap's reference to its
// object (which may destruct it).
void remove_call_out_record(call_out_heap *h, call_out_storage *co);
// Takes the record out of the heap it was added to and out of the chains
// without touching its object: for a CallOut object being destructed.
void unlink_call_out(call_out_storage *co);
// The memory the heap accounts for: 4 bytes per heap entry and 40 per
// call-out.
INT_TYPE call_out_heap_bytes(const call_out_heap *h);
// The whole seconds until the call-out is due (negative when overdue).
INT_TYPE call_out_seconds_left(const call_out_storage *co);
// Calls the due call-outs in due order. Stops after more than one second of
// wall time, or at once when a function returns -1: then the complement of
// the number called before it is returned; otherwise the number called.
// An error from a function leaves the run, the rest staying in the heap.
int run_due_call_outs(call_out_heap *h);
}
