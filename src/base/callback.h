// Callback lists: registered (function, argument) records run as a whole.
// Unlocked: used under the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct callback;

// Called as (record, the record's argument, the data of the run); a free
// function gets 0 as data.
typedef void callback_func(callback *record, void *arg, void *data);

struct callback {
    callback *next;
    callback_func *call; // null once removed
    callback_func *free_func;
    void *arg;
};

// A zero-initialised list is empty.
struct callback_list {
    callback *callbacks;
    uint32_t num_calls; // runs started; a change during a call ends the run
};

extern "C" {
// Links a new record at the head of the list and returns it. Raises the
// heap's out-of-memory error.
callback *debug_add_to_callback(callback_list *lst, callback_func *call, void *arg,
                                callback_func *free_func);
// Clears the record's call and free function, so that the next run of its
// list unlinks and frees it without calling either; returns its argument.
void *remove_callback(callback *record);
// Calls every record of the list with data, from the head. Records added
// during the run are not called by it; removed records are unlinked, their
// free function called and the record freed. When a call runs or frees the
// list again, this run stops once that call returns.
void low_call_callback(callback_list *lst, void *data);
// Unlinks and frees every record, calling its free function (when set) first.
void free_callback_list(callback_list *lst);
// Callback records in use and the bytes their allocator holds.
void count_memory_in_callbacks(size_t *num, size_t *size);
}
